#include "torma/pipeline/tools/level_metrics/level_metrics.h"

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/functions_enum.h"
#include "torma/common/i18n.h"
#include "torma/common/strings.h"
#include "torma/common/utf8.h"
#include "torma/common/utils.h"
#include "torma/common/utils_text.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::pipeline::tools::level_metrics {

using common::gettext_noop;
using common::Json;
using common::QVTormaType;

namespace {

constexpr const char* CAT_STATS_DESCRIPTION =
    "\n"
    "        Calculates the statistics (sum, min, max, count, average) of a numeric feature\n"
    "        within the feature derivation window conditioned on a categorical feature.\n"
    "        The whole dataset is in use when time aware feature engineering is disabled.\n"
    "        Example:\n"
    "                Input:\n"
    "                |+----+------+-----+\n"
    "                |user|cat   |val   |\n"
    "                +----+------+------+\n"
    "                |1   |credit|3.0   |\n"
    "                |1   |credit|20.0  |\n"
    "                |4   |debit |20.0  |\n"
    "                |1   |credit|3.0   |\n"
    "                |4   |credit|10.0  |\n"
    "                |5   |credit|5.0   |\n"
    "                +----+------+------+\n"
    "\n"
    "                Output:\n"
    "                +----+-----------------------------------------------------------------------------+\n"
    "                |user|conditional_stats(cat, val):                                                 |\n"
    "                |    |cat -> [sum(val), min(val), max(val), cnt(val), avg(val)]                    |\n"
    "                +----+-----------------------------------------------------------------------------+\n"
    "                |1   |[credit -> [26.0, 3.0, 20.0, 3, 8.66]]                                       |\n"
    "                |5   |[credit -> [5.0, 5.0, 5.0, 1, 5.0]]                                          |\n"
    "                |4   |[credit -> [10.0, 10.0, 10.0, 1, 10.0], debit -> [20.0, 20.0, 20.0, 1, 20.0]]|\n"
    "                +----+-----------------------------------------------------------------------------+\n"
    "        ";

constexpr const char* MERGE_MAP_DESCRIPTION =
    "\n"
    "        Merges the statistics (sum, min, max, count, average) of a numeric feature\n"
    "        within the feature derivation window conditioned on a categorical feature.\n"
    "        The whole dataset is in use when time aware feature engineering is disabled.\n"
    "        Example:\n"
    "            Input:\n"
    "            +----+---------------------------------------------------------------------------------+\n"
    "            |user|conditional_stats(cat, val):                                                     |\n"
    "            |    |cat -> [sum(val), min(val), max(val), cnt(val), avg(val)]                        |\n"
    "            +----+---------------------------------------------------------------------------------+\n"
    "            |1   |[credit -> [36.0, 3.0, 20.0, 2.0, 30.0]]                                         |\n"
    "            |2   |[credit -> [5.0, 5.0, 5.0, 4.0, 5.0]]                                            |\n"
    "            |1   |[credit -> [10.0, 10.0, 10.0, 4.0, 10.0], debit -> [20.0, 20.0, 20.0, 1.0, 20.0]]|\n"
    "            +----+---------------------------------------------------------------------------------+\n"
    "\n"
    "            Output:\n"
    "            +----+--------------------------------------------------------------------------------+\n"
    "            |user|combined conditional_stats(cat, value)                                      |\n"
    "            +----+--------------------------------------------------------------------------------+\n"
    "            |1   |[debit -> [20.0, 20.0, 20.0, 1.0, 20.0], credit -> [46.0, 3.0, 20.0, 6.0, 7.67]]|\n"
    "            |2   |[credit -> [5.0, 5.0, 5.0, 4.0, 5.0]]                                           |\n"
    "            +----+--------------------------------------------------------------------------------+\n"
    "        ";

const vex::Table& as_table(const TableInterface& table, const char* tool) {
  const auto* t = dynamic_cast<const vex::Table*>(&table);
  if (!t) throw common::TypeError(std::string(tool) + " needs a Table");
  return *t;
}

// A new metadata mapping: every entry of `from`, with "unique_list" carried on (null when it
// has none).
std::shared_ptr<Json> carried_metadata(const Column& from) {
  auto metadata = std::make_shared<Json>(*from.metadata);
  const auto it = from.metadata->find("unique_list");
  (*metadata)["unique_list"] = it == from.metadata->end() ? Json(nullptr) : *it;
  return metadata;
}

const std::string& first_name(const std::vector<std::string>& column_names) {
  if (column_names.empty()) throw common::IndexError("list index out of range");
  return column_names.front();
}

// The category argument of a per-category tool.
std::string category_of(const ToolArguments& parameters) {
  const auto* value = parameters.find("category");
  if (!value) throw common::KeyError("'category'");
  const auto* json = std::get_if<Json>(value);
  if (!json || !json->is_string()) throw common::TypeError("category must be a string");
  return json->get<std::string>();
}

// The text without its last code point.
std::string without_last_character(const std::string& text) {
  std::size_t start = 0, last = 0;
  for (std::size_t i = 0; i < text.size();) {
    last = start = i;
    common::decode_utf8(text, i);
  }
  return text.substr(0, text.empty() ? 0 : last);
}

}  // namespace

// ---- CatStatsAggregator -------------------------------------------------------------------

ToolAttributes CatStatsAggregator::attributes() {
  auto a = BaseAggregator::attributes();
  a.short_description = gettext_noop(CAT_STATS_DESCRIPTION);
  a.verbose_name = gettext_noop("Conditional statistics");
  a.complexity = std::string(common::FeatureComplexity::MODERATE);
  a.valid_input_types = {std::string(QVTormaType::CATEGORICAL)};
  static const ToolSettings settings{vex::make_switch({
      .name = std::string(vex::SettingName::ENABLE_LEVEL_METRICS),
      .user_facing_name = gettext_noop("Level metrics"),
      .user_facing_description = gettext_noop("Enable level metrics features"),
      .family = std::string(vex::SettingFamily::LEVEL_METRICS),
      .default_mode_value = false,
  })};
  a.settings = settings;
  return a;
}

bool CatStatsAggregator::validate(const TableInterface& table, const Column& column, const std::string&) {
  if (!column.is_original()) return false;
  if (!table.has_group_by()) return false;
  const auto& windows = as_table(table, "CatStatsAggregator").fdw_windows;
  return !windows || windows->empty() || windows->front().is_original();
}

std::vector<ColumnPtr> CatStatsAggregator::_get_columns(const TableInterface& table,
                                                        const std::vector<ColumnPtr>& columns,
                                                        const TablesLookup& tables) const {
  if (columns.empty()) throw common::IndexError("list index out of range");
  const ColumnPtr& categorical = columns.front();
  const vex::Table& source = as_table(tables.at(categorical->table_name), "CatStatsAggregator");
  const auto& paired = source.cat_columns_for_categorical_stats();
  if (std::find(paired.begin(), paired.end(), categorical) == paired.end()) return {};

  std::vector<ColumnPtr> out;
  for (const auto& [numeric, category] : source.columns_for_categorical_stats()) {
    vex::ColumnArgs args;
    args.dtype = dtype(*category);
    args.table_name = table.table_name();
    args.raw_table_name = table.table_raw_table_name();
    args.name = get_column_name(*numeric, *category);
    if (const auto* fdw = duration_parameter("fdw_meta")) args.fdw = *fdw;
    args.bhg = category->bhg;
    args.definition = std::make_shared<vex::ColumnDefinition>(
        vex::Inputs{{category->table_name, category->name()}, {category->table_name, numeric->name()}},
        get_class_name(), parameters());
    args.metadata = carried_metadata(*category);
    out.push_back(Column::create(std::move(args)));
  }
  return out;
}

std::string CatStatsAggregator::get_column_name(const Column& numeric, const Column& categorical) const {
  return column_name(numeric.safe_fullname(), "stats by " + categorical.safe_name);
}

std::string CatStatsAggregator::dtype(const Column&) const { return std::string(QVTormaType::CATEGORICAL_STATS); }

std::string CatStatsAggregator::sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& column_names) const {
  if (column_names.size() < 2) throw common::IndexError("list index out of range");
  return fmt::format("{}({}, {})", common::SQLFunctions::CATEGORICAL_STATS, column_names[0], column_names[1]);
}

// ---- CatStatsMergeMapAggregator -----------------------------------------------------------

ToolAttributes CatStatsMergeMapAggregator::attributes() {
  auto a = BaseAggregator::attributes();
  a.short_description = gettext_noop(MERGE_MAP_DESCRIPTION);
  a.verbose_name = gettext_noop("Combined conditional statistics");
  a.valid_input_types = {std::string(QVTormaType::CATEGORICAL_STATS)};
  return a;
}

bool CatStatsMergeMapAggregator::validate(const TableInterface&, const Column&, const std::string&) { return true; }

std::string CatStatsMergeMapAggregator::get_column_name(const Column& column) const { return column.safe_name; }

std::vector<ColumnPtr> CatStatsMergeMapAggregator::_get_columns(const TableInterface& table,
                                                                const std::vector<ColumnPtr>& columns,
                                                                const TablesLookup&) const {
  std::vector<ColumnPtr> out;
  for (const auto& c : columns) {
    vex::ColumnArgs args;
    args.dtype = dtype(*c);
    args.table_name = table.table_name();
    args.raw_table_name = table.table_raw_table_name();
    args.name = get_column_name(*c);
    args.fdw = c->fdw;
    args.bhg = c->bhg;
    args.definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{c->table_name, c->name()}},
                                                              get_class_name(), parameters());
    args.metadata = carried_metadata(*c);
    out.push_back(Column::create(std::move(args)));
  }
  return out;
}

std::string CatStatsMergeMapAggregator::dtype(const Column&) const {
  return std::string(QVTormaType::CATEGORICAL_STATS);
}

std::string CatStatsMergeMapAggregator::sql(const std::vector<ColumnPtr>&,
                                            const std::vector<std::string>& column_names) const {
  return fmt::format("{}({})", common::SQLFunctions::CATEGORICAL_STATS_MERGE_MAP, first_name(column_names));
}

// ---- CatStatsToSeparateColumnTransformer --------------------------------------------------

ToolAttributes CatStatsToSeparateColumnTransformer::attributes() {
  auto a = BasePostTransformer::attributes();
  a.short_description = gettext_noop("Extract statistic for each category to separate column");
  a.verbose_name = gettext_noop("Conditional statistics by category");
  a.valid_input_types = {std::string(QVTormaType::CATEGORICAL_STATS)};
  a.catalog.add(Key("category").optional().with_default(Json("default")), String());
  return a;
}

std::vector<ColumnPtr> CatStatsToSeparateColumnTransformer::_get_columns(const TableInterface& table,
                                                                         const std::vector<ColumnPtr>& columns,
                                                                         const TablesLookup&) const {
  if (columns.empty()) throw common::IndexError("list index out of range");
  const Column& first = *columns.front();
  // Without a list (the categorical column had more values than profiling keeps) there is no
  // category to split by.
  const auto found = first.metadata->find("unique_list");
  if (found == first.metadata->end() || found->is_null()) return {};
  if (!found->is_array()) throw common::TypeError("unique_list must be a list");
  std::vector<std::string> categories;
  for (const Json& value : *found) {
    if (!value.is_string()) throw common::TypeError("a category of unique_list must be a string");
    categories.push_back(value.get<std::string>());
  }

  std::vector<ColumnPtr> out;
  for (const auto& c : columns) {
    for (const std::string& category : categories) {
      auto arguments = std::make_shared<ToolArguments>(*parameters());
      arguments->set("category", Json(category));
      vex::ColumnArgs args;
      args.dtype = dtype(*c);
      args.table_name = table.table_name();
      args.raw_table_name = table.table_raw_table_name();
      args.name = get_column_name(*c, category, categories);
      args.fdw = c->fdw;
      args.bhg = c->bhg;
      args.definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{first.table_name, c->name()}},
                                                                get_class_name(), std::move(arguments));
      out.push_back(Column::create(std::move(args)));
    }
  }
  return out;
}

std::string CatStatsToSeparateColumnTransformer::get_column_name(const Column& column, const std::string& category,
                                                                 const std::vector<std::string>& categories) const {
  return without_last_character(column.safe_fullname()) + "=" +
         common::hex_encode_value_name(common::category_name_text(category, categories)) + ")";
}

std::string CatStatsToSeparateColumnTransformer::dtype(const Column&) const {
  return std::string(QVTormaType::CATEGORICAL_STATS_BY_CATEGORY);
}

std::string CatStatsToSeparateColumnTransformer::sql(const std::vector<ColumnPtr>&,
                                                     const std::vector<std::string>& column_names) const {
  return "element_at(" + first_name(column_names) + ", " + common::spark_string_literal(category_of(*parameters())) +
         ")";
}

// ---- Per-statistic transformers -----------------------------------------------------------

ToolAttributes CatStatsToSeparateColByOperationTransformer::attributes() {
  auto a = BasePostTransformer::attributes();
  a.valid_input_types = {std::string(QVTormaType::CATEGORICAL_STATS_BY_CATEGORY)};
  return a;
}

bool CatStatsToSeparateColByOperationTransformer::validate(const TableInterface&, const Column&,
                                                           const std::string&) {
  return false;
}

std::string CatStatsToSeparateColByOperationTransformer::get_column_name(const Column& column) const {
  return common::replace_all(column.safe_name, "stats ", std::string(operation()) + " ");
}

std::string CatStatsToSeparateColByOperationTransformer::dtype(const Column&) const {
  return std::string(QVTormaType::CATEGORICAL_STATS_BY_OPERATION);
}

std::string CatStatsToSeparateColByOperationTransformer::sql(const std::vector<ColumnPtr>&,
                                                             const std::vector<std::string>& column_names) const {
  return first_name(column_names) + "." + operation();
}

std::string CatStatsToSeparateColByOperationTransformer::short_description_of(const char* operation_name) {
  return common::replace_all(common::gettext(gettext_noop("Extract {} to separate column")), "{}", operation_name);
}

std::string CatStatsToSeparateColByOperationTransformer::verbose_name_of(const char* operation_name) {
  return common::replace_all(common::gettext(gettext_noop("{} for specific category")), "{}", operation_name);
}

}  // namespace torma::pipeline::tools::level_metrics

extern "C" __attribute__((visibility("default"))) void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools::level_metrics;
  registrar.add<CatStatsAggregator>("CatStatsAggregator");
  registrar.add<CatStatsMergeMapAggregator>("CatStatsMergeMapAggregator");
  registrar.add<CatStatsToSeparateColumnTransformer>("CatStatsToSeparateColumnTransformer");
  registrar.add<CatStatsFlattenSumTransformerTransformer>("CatStatsFlattenSumTransformerTransformer");
  registrar.add<CatStatsFlattenMaxTransformerTransformer>("CatStatsFlattenMaxTransformerTransformer");
  registrar.add<CatStatsFlattenMinTransformerTransformer>("CatStatsFlattenMinTransformerTransformer");
  registrar.add<CatStatsFlattenAvgTransformerTransformer>("CatStatsFlattenAvgTransformerTransformer");
}
