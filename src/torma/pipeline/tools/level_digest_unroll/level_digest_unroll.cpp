#include "torma/pipeline/tools/level_digest_unroll/level_digest_unroll.h"

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/strings.h"
#include "torma/common/utils.h"
#include "torma/common/utils_text.h"
#include "torma/pipeline/tool/summarized.h"
#include "torma/vex/relational_schema/records/column_definition.h"

namespace torma::pipeline::tools::level_digest_unroll {

using common::gettext_noop;
using common::Json;
using common::QVTormaType;

ToolAttributes LevelDigestUnrollTransformer::attributes() {
  auto a = BasePostTransformer::attributes();
  a.valid_input_types.clear();
  for (const auto type : QVTormaType::LOW_CARD_SUMMARIZED_CATEGORICAL_TYPES) a.valid_input_types.emplace(type);
  a.short_description = gettext_noop("Extract summarized categorical values to separate columns");
  a.verbose_name = gettext_noop("Extract value for each category");
  a.catalog.add(Key("category").optional().with_default(Json("default")), String());
  return a;
}

std::vector<ColumnPtr> LevelDigestUnrollTransformer::_get_columns(const TableInterface& table,
                                                                  const std::vector<ColumnPtr>& columns,
                                                                  const TablesLookup& tables) const {
  if (columns.size() != 1) throw common::AssertionFailure("");
  const Column& c = *columns.front();
  const auto [qualifies, categories] = check_low_card_summarized_categorical(c, tables);
  if (!qualifies) return {};
  std::vector<ColumnPtr> out;
  for (const auto& category : categories) {
    auto arguments = std::make_shared<ToolArguments>(*parameters());
    arguments->set("category", Json(category));
    vex::ColumnArgs args;
    args.dtype = dtype(c);
    args.table_name = table.table_name();
    args.raw_table_name = table.table_raw_table_name();
    args.name = get_column_name(c, category, categories);
    args.fdw = c.fdw;
    args.bhg = c.bhg;
    args.definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{c.table_name, c.name()}},
                                                              get_class_name(), std::move(arguments));
    out.push_back(Column::create(std::move(args)));
  }
  return out;
}

std::string LevelDigestUnrollTransformer::get_column_name(const Column& column, const std::string& category,
                                                          const std::vector<std::string>& categories) const {
  return common::replace_all(
      column.safe_name, "value counts)",
      "count of " + common::hex_encode_value_name(common::category_name_text(category, categories)) + ")");
}

std::string LevelDigestUnrollTransformer::dtype(const Column&) const {
  return std::string(QVTormaType::FLATTEN_SUMMARIZED_CATEGORICAL);
}

std::string LevelDigestUnrollTransformer::sql(const std::vector<ColumnPtr>&,
                                              const std::vector<std::string>& column_names) const {
  if (column_names.empty()) throw common::IndexError("list index out of range");
  const auto* value = parameters()->find("category");
  if (!value) throw common::KeyError("'category'");
  const auto* category = std::get_if<Json>(value);
  if (!category || !category->is_string()) throw common::TypeError("category must be a string");
  return "coalesce(element_at(" + column_names.front() + ", " +
         common::spark_string_literal(category->get<std::string>()) + "), 0)";
}

}  // namespace torma::pipeline::tools::level_digest_unroll

extern "C" __attribute__((visibility("default"))) void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  registrar.add<torma::pipeline::tools::level_digest_unroll::LevelDigestUnrollTransformer>(
      "LevelDigestUnrollTransformer");
}
