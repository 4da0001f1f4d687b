// Lookups: a column of another table copied into a table through a join.
#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using common::Json;

// A column copied through a left join of its table; never offered, built by candidate
// generation with the join's keys.
class Mapper : public Tool {
 public:
  static ToolAttributes attributes() {
    auto a = Tool::attributes();
    a.catalog = Catalog{{Key("left_by").optional(), List(String())},
                        {Key("right_by").optional(), List(String())},
                        {Key("alias").optional(), String() | Null()},
                        {Key("add_latest_suffix").optional(), Bool()}};
    a.verbose_name = gettext_noop("Lookup");
    a.short_description = gettext_noop("Value of a related record");
    return a;
  }
  static bool validate(const TableInterface&, const Column&, const std::string&) { return false; }

  // One column per input, named as the input (plus " (latest)" when asked): relationships that
  // would clash get their suffix where the column is added to its table.
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    Columns out;
    for (const auto& c : columns) {
      vex::ColumnArgs args;
      args.dtype = c->dtype;
      args.table_name = table.table_name();
      args.raw_table_name = table.table_raw_table_name();
      args.name = c->safe_fullname() + (flag("add_latest_suffix") ? " (latest)" : "");
      args.fdw = c->fdw;
      args.bhg = c->bhg;
      auto metadata = std::make_shared<Json>(*c->metadata);
      if (QVTormaType::COUNT_TYPES.contains(c->dtype)) (*metadata)["post_merge_null_replacement"] = 0;
      args.metadata = metadata;
      auto join = std::make_shared<vex::Join>(c->table_name, texts("left_by"), texts("right_by"), std::string("left"),
                                              alias());
      args.definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{c->table_name, c->name()}}, std::nullopt,
                                                                parameters(), join);
      out.push_back(Column::create(std::move(args)));
    }
    return out;
  }
  std::string sql(const Columns&, const Names& names) const override { return names.at(0); }

 private:
  const Json* json(const char* key) const {
    const auto* value = parameters()->find(key);
    return value ? std::get_if<Json>(value) : nullptr;
  }
  bool flag(const char* key) const {
    const Json* j = json(key);
    return j && j->is_boolean() && j->get<bool>();
  }
  std::vector<std::string> texts(const char* key) const {
    const Json* j = json(key);
    if (!j || !j->is_array()) return {};
    return j->get<std::vector<std::string>>();
  }
  std::optional<std::string> alias() const {
    const Json* j = json("alias");
    if (!j || !j->is_string()) return std::nullopt;
    return j->get<std::string>();
  }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  registrar.add<torma::pipeline::tools::Mapper>("Mapper");
}
