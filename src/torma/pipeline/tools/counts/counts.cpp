// Counting tools: records, missing values, values by value, distinct values, and what is read
// off value-count maps.
#include "torma/common/functions_enum.h"
#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using common::SQLFunctions;
using vex::SettingFamily;
using vex::SettingName;

// The number of rows of each group.
class RecordCountAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.verbose_name = gettext_noop("Record count");
    a.short_description = gettext_noop("Number of records within the feature derivation window");
    return a;
  }
  // Built by candidate generation for one column of each table, never offered.
  static bool validate(const TableInterface&, const Column&, const std::string&) { return false; }
  std::string dtype(const Column&) const override { return str(QVTormaType::RECORD_COUNTS); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_table_name(), str(common::AggregatorOperations::ROW_COUNT));
  }
  std::string sql(const Columns&, const Names&) const override { return "count(1)"; }
};

// NULL (and for numbers NaN) values of each group.
class MissingCountAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.valid_input_types = types({QVTormaType::SCALAR_VALUE_TYPES});
    a.verbose_name = gettext_noop("Missing count");
    a.short_description = gettext_noop("Number of missing values within the feature derivation window");
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::MISSING_RECORD_COUNTS); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), str(common::AggregatorOperations::MISSING_COUNT));
  }
  // Raw values only (has_aggregated_input): counts further up a chain are sums of these.
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup& tables) const override {
    if (has_aggregated_input(columns, tables)) return {};
    return BaseAggregator::_get_columns(table, columns, tables);
  }
  std::string sql(const Columns& columns, const Names& names) const override {
    const std::string& x = names.at(0);
    if (QVTormaType::NUMERIC_INPUT_TYPES.contains(columns.at(0)->dtype)) {
      return "sum(CASE WHEN " + x + " IS NULL OR isnan(" + x + ") THEN 1 ELSE 0 END)";
    }
    return "sum(CASE WHEN " + x + " IS NULL THEN 1 ELSE 0 END)";
  }
};

// A map from each value (as text) to its number of rows; maps of lower tables are merged.
class ValueCountsAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.valid_input_types = types({QVTormaType::VALUE_COUNTS_INPUT_TYPES});
    a.verbose_name = gettext_noop("Value counts");
    a.short_description = gettext_noop("Number of records of each value within the feature derivation window");
    return a;
  }
  std::string dtype(const Column& column) const override {
    return str(column.dtype == QVTormaType::TOKEN_COUNTS ? QVTormaType::TOKEN_COUNTS : QVTormaType::LEVEL_COUNTS);
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "value counts");
  }
  // The categories of the input travel with the map, so a looked-up map can be unrolled.
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup& tables) const override {
    Columns out = BaseAggregator::_get_columns(table, columns, tables);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto it = columns[i]->metadata->find("unique_list");
      if (it != columns[i]->metadata->end()) (*out[i]->metadata)["unique_list"] = *it;
    }
    return out;
  }
  std::string sql(const Columns& columns, const Names& names) const override {
    const bool is_map = QVTormaType::COUNT_MAP_TYPES.contains(columns.at(0)->dtype);
    return str(is_map ? SQLFunctions::MERGE_COUNTS : SQLFunctions::VALUE_COUNTS) + "(" + names.at(0) + ")";
  }
};

class CountDistinctAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.valid_input_types = types({}, {QVTormaType::CATEGORICAL, QVTormaType::LOW_CARD_INTEGER, QVTormaType::KEY});
    a.verbose_name = gettext_noop("Unique count");
    a.short_description = gettext_noop("Number of distinct values within the feature derivation window");
    a.settings = num_unique_switch();
    return a;
  }
  static ToolSettings num_unique_switch() {
    return one_switch(SettingName::ENABLE_CATEGORICAL_NUM_UNIQUE, gettext_noop("Unique count"),
                      gettext_noop("Enable number of unique categorical values"), SettingFamily::CATEGORICAL, true,
                      true);
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::INTEGER); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "num unique");
  }
  std::string sql(const Columns&, const Names& names) const override { return "count(DISTINCT " + names.at(0) + ")"; }
};

// The map as a JSON object text.
class ValueCounts2TextTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BasePostTransformer::attributes();
    a.valid_input_types = types({QVTormaType::COUNT_MAP_TYPES});
    a.verbose_name = gettext_noop("Summarized counts");
    a.short_description = gettext_noop("Counts of each value as a JSON object");
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::JSON_MAP_OF_DOUBLE); }
  std::string get_column_name(const Column& column) const override { return column_name(column.safe_name, "summary"); }
  std::string sql(const Columns&, const Names& names) const override { return "to_json(" + names.at(0) + ")"; }
};

// A statistic of a value-counts map, named after the map with its operation in place of
// "value counts".
class CountsMapTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BasePostTransformer::attributes();
    a.valid_input_types = types({}, {QVTormaType::LEVEL_COUNTS});
    return a;
  }

 protected:
  std::string named(const Column& column, const char* operation) const {
    return replace_last_value_counts(column.safe_name, operation);
  }
};

class ValueCountsEntropyTransformer : public CountsMapTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = CountsMapTransformer::attributes();
    a.verbose_name = gettext_noop("Entropy");
    a.short_description = gettext_noop("Entropy of the categorical values");
    a.settings = one_switch(SettingName::ENABLE_ENTROPY, gettext_noop("Entropy"),
                            gettext_noop("Enable entropy of categorical values"), SettingFamily::CATEGORICAL);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::NUMERIC); }
  std::string get_column_name(const Column& column) const override { return named(column, "entropy"); }
  std::string sql(const Columns&, const Names& names) const override {
    return str(SQLFunctions::COUNTS_ENTROPY) + "(" + names.at(0) + ")";
  }
};

class ValueCountsMostFrequentTransformer : public CountsMapTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = CountsMapTransformer::attributes();
    a.verbose_name = gettext_noop("Most frequent");
    a.short_description = gettext_noop("Most frequent categorical value");
    a.settings = one_switch(SettingName::ENABLE_MOST_FREQUENT, gettext_noop("Most frequent"),
                            gettext_noop("Enable most frequent categorical value"), SettingFamily::CATEGORICAL);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::CATEGORICAL); }
  std::string get_column_name(const Column& column) const override { return named(column, "most frequent"); }
  std::string sql(const Columns&, const Names& names) const override {
    return str(SQLFunctions::COUNTS_MODE) + "(" + names.at(0) + ")";
  }
};

class ValueCountsNumUniqueTransformer : public CountsMapTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = CountsMapTransformer::attributes();
    a.verbose_name = gettext_noop("Unique count");
    a.short_description = gettext_noop("Number of distinct categorical values");
    a.settings = CountDistinctAggregator::num_unique_switch();
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::INTEGER); }
  std::string get_column_name(const Column& column) const override { return named(column, "num unique"); }
  std::string sql(const Columns&, const Names& names) const override {
    return str(SQLFunctions::COUNTS_NUM_UNIQUE) + "(" + names.at(0) + ")";
  }
};

// Records of a lower table per record of the table between: [lower count, middle count].
class CountAverageTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BasePostTransformer::attributes();
    a.catalog = Catalog{{Key("table_name"), String(true)}};
    a.valid_input_types = types({QVTormaType::RECORD_COUNT_TYPES});
    a.verbose_name = gettext_noop("Count average");
    a.short_description = gettext_noop("Average number of records per record of the table in between");
    return a;
  }
  static bool validate(const TableInterface&, const Column&, const std::string&) { return false; }
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    if (columns.size() != 2) throw common::ValueError("CountAverageTransformer takes two record counts");
    return {combined_column(*this, table, columns, *columns[0], str(QVTormaType::NUMERIC),
                            columns[0]->safe_name + " (average per " + per_table() + ")")};
  }
  std::string sql(const Columns&, const Names& names) const override {
    return "CASE WHEN " + names.at(1) + " > 0 THEN CAST(" + names.at(0) + " AS DOUBLE) / " + names.at(1) + " END";
  }

 private:
  // The table name without parentheses, so the name's last act stays well formed.
  std::string per_table() const {
    std::string name;
    if (const auto* value = parameters()->find("table_name")) {
      if (const auto* json = std::get_if<common::Json>(value); json && json->is_string()) name = json->get<std::string>();
    }
    std::string out;
    for (char ch : name)
      if (ch != '(' && ch != ')') out += ch;
    return out;
  }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools;
  registrar.add<RecordCountAggregator>("RecordCountAggregator");
  registrar.add<MissingCountAggregator>("MissingCountAggregator");
  registrar.add<ValueCountsAggregator>("ValueCountsAggregator");
  registrar.add<CountDistinctAggregator>("CountDistinctAggregator");
  registrar.add<ValueCounts2TextTransformer>("ValueCounts2TextTransformer");
  registrar.add<ValueCountsEntropyTransformer>("ValueCountsEntropyTransformer");
  registrar.add<ValueCountsMostFrequentTransformer>("ValueCountsMostFrequentTransformer");
  registrar.add<ValueCountsNumUniqueTransformer>("ValueCountsNumUniqueTransformer");
  registrar.add<CountAverageTransformer>("CountAverageTransformer");
}
