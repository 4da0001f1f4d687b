#include "torma/vex/derivation_forge/forge_services.h"

#include "torma/common/enums.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/schema_editor/schema_editor.h"

namespace torma::vex::forge {

using common::Json;

namespace {

// Two columns of one table with equal definitions (tool, arguments, inputs, join), type,
// window and gap compute the same SQL, so a column equal to the one holding its name is the
// same feature. Candidate generation meets this often (transformers run on a table in both
// passes); the test spares the editor its comparison of whole plans.
bool same_definition(const Column& a, const Column& b) {
  if (a.dtype != b.dtype || a.fdw != b.fdw || a.bhg != b.bhg) return false;
  if (!a.definition || !b.definition) return a.definition == b.definition;
  const auto& x = *a.definition;
  const auto& y = *b.definition;
  if (x.inputs != y.inputs || x.classname != y.classname || !(*x.arguments == *y.arguments)) return false;
  if (!x.join || !y.join) return x.join == y.join;
  return *x.join == *y.join;
}

}  // namespace

void enter_column(Tables& tables, const TablePtr& table, const ColumnPtr& column,
                  const Json* logging_extras) {
  if (auto it = table->columns->find(column->name());
      it != table->columns->end() && same_definition(*it->second, *column)) {
    return;
  }
  // The editor may note its state in the extras it is given; the run's own extras stay as
  // they are.
  Json extras = logging_extras ? *logging_extras : Json::object();
  add_column_to_table(tables, *table, column, &extras);
}

ToolClassList offered_transformers(const Armory& armory, const std::string& dtype) {
  return armory.get_transformers(dtype);
}

ToolClassList offered_aggregators(const Armory& armory, const std::string& dtype) {
  return armory.get_aggregators(dtype);
}

pipeline::ToolClassInfoPtr named_tool_class(const std::string& pipeline_class_name) {
  return pipeline::ToolModules::import_tool_class(pipeline_class_name);
}

pipeline::ToolInstancePtr build_tool(const std::string& pipeline_class_name, ToolArguments arguments) {
  return named_tool_class(pipeline_class_name)->create(std::move(arguments));
}

std::shared_ptr<const QuarnSettings> effective_settings(
    const std::shared_ptr<const QuarnSettings>& quarn_settings) {
  if (quarn_settings) return quarn_settings;
  // Runs without settings (assessments, settings switched off) use every setting at its
  // default, so a tool that is off by default stays off there too.
  return std::make_shared<const QuarnSettings>(Json::array(), get_settings_registry());
}

std::unique_ptr<Armory> make_armory(const std::vector<std::string>& feature_complexity,
                                    const std::shared_ptr<const QuarnSettings>& quarn_settings) {
  return std::make_unique<Armory>(feature_complexity, effective_settings(quarn_settings));
}

bool numeric_average_enabled(const QuarnSettings* quarn_settings) {
  const std::string name(SettingName::ENABLE_NUMERIC_AVERAGE);
  if (quarn_settings) return json_truth(quarn_settings->get_effective_setting_value(name));
  return json_truth(effective_settings(nullptr)->get_effective_setting_value(name));
}

const Json& metadata_at(const Json& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) throw common::KeyError(key_error_text(key));
  return *it;
}

double metadata_number(const Json& metadata, const std::string& key, double fallback) {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw common::TypeError("metadata entry '" + key + "' is not a number");
  return it->get<double>();
}

long long feature_depth(const Column& column) {
  auto it = column.metadata->find("feature_depth");
  if (it == column.metadata->end() || !it->is_number()) return 0;
  return it->get<long long>();
}

void set_feature_depth(Column& column, long long depth) { (*column.metadata)["feature_depth"] = depth; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return join_texts(items, separator);
}

std::string quoted_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> quoted;
  for (const auto& k : keys) quoted.push_back("\"" + k + "\"");
  return join_texts(quoted, ",");
}

std::vector<std::string> with_cutoff_key(const std::vector<std::string>& keys) {
  std::vector<std::string> out = keys;
  if (std::find(out.begin(), out.end(), CUTOFF) == out.end()) out.push_back(CUTOFF);
  return out;
}

void log_once(common::QuarnJournal& journal, const common::Template& event, const common::Json& fields) {
  common::Json shown = common::Json::object();
  for (const auto& [key, value] : fields.items()) shown[key] = journal._sanitize_argument(value);
  for (const auto& [logged, values] : journal.events()) {
    if (logged.template_() == event.template_() && values == shown) return;
  }
  journal.log(event, fields);
}

void log_column_taken_for_key(common::QuarnJournal* journal, const Column& column) {
  if (!journal || column.dtype == common::QVTormaType::KEY || !column.definition || !column.is_original()) return;
  static const common::Template event(
      common::Json("Column {column_name} of dataset {dataset_name} gives no feature: its {num_values} values are all "
                   "distinct, so it is taken for a key"),
      0);
  const auto nunique = column.metadata->find("nunique");
  log_once(*journal, event,
           {{"column_name", column.name()},
            {"dataset_name", column.original_table_name()},
            {"num_values", nunique != column.metadata->end() ? *nunique : common::Json("")}});
}

}  // namespace torma::vex::forge
