// Numeric statistics: sums (which also carry partial aggregates up a chain of relationships),
// sums of squares, extremes, median and moments, and the average and standard deviation made
// from partial aggregates.
#include <algorithm>

#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using common::AggregatorOperations;
using vex::SettingFamily;
using vex::SettingName;

// An aggregator of one plain numeric input.
class NumericAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.valid_input_types = types({QVTormaType::NUMERIC_INPUT_TYPES});
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::NUMERIC); }
};

// Sums and sums of squares: raw values or partial aggregates only (has_aggregated_input).
template <class Base>
class PartialAggregator : public Base {
 public:
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup& tables) const override {
    if (has_aggregated_input(columns, tables)) return {};
    return Base::_get_columns(table, columns, tables);
  }
};

class NumericSumAggregator : public PartialAggregator<NumericAggregator> {
 public:
  static ToolAttributes attributes() {
    auto a = NumericAggregator::attributes();
    a.valid_input_types = types({QVTormaType::NUMERIC_INPUT_TYPES, QVTormaType::PARTIAL_AGGREGATE_TYPES},
                                {QVTormaType::INTERNAL_DUMMY});
    a.verbose_name = gettext_noop("Sum");
    a.short_description = gettext_noop("Sum of the values within the feature derivation window");
    return a;
  }
  std::string dtype(const Column& column) const override {
    if (QVTormaType::RECORD_COUNT_TYPES.contains(column.dtype)) return str(QVTormaType::RECORD_COUNTS_SUM);
    if (column.dtype == QVTormaType::MISSING_RECORD_COUNTS || column.dtype == QVTormaType::SUM_OF_SQUARES) {
      return column.dtype;
    }
    return str(QVTormaType::NUMERIC_SUM);
  }
  // Sums of counts keep the count's word, so they stay counts to every name test.
  std::string get_column_name(const Column& column) const override {
    std::string_view op = AggregatorOperations::SUM;
    if (QVTormaType::RECORD_COUNT_TYPES.contains(column.dtype)) op = AggregatorOperations::ROW_COUNT;
    if (column.dtype == QVTormaType::MISSING_RECORD_COUNTS) op = AggregatorOperations::MISSING_COUNT;
    if (column.dtype == QVTormaType::SUM_OF_SQUARES) op = "sum of squares";
    return column_name(column.safe_fullname(), str(op));
  }
  std::string sql(const Columns&, const Names& names) const override { return "sum(" + names.at(0) + ")"; }
};

class NumericSumOfSquaresAggregator : public PartialAggregator<NumericAggregator> {
 public:
  static ToolAttributes attributes() {
    auto a = NumericAggregator::attributes();
    a.verbose_name = gettext_noop("Standard deviation");
    a.short_description = gettext_noop("Sum of the squared values, for the standard deviation");
    // Without the sum of squares there is no standard deviation.
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_STANDARD_DEVIATION, gettext_noop("Standard deviation"),
                            gettext_noop("Enable numeric standard deviation aggregator"), SettingFamily::NUMERIC);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::SUM_OF_SQUARES); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "sum of squares");
  }
  std::string sql(const Columns&, const Names& names) const override {
    const std::string x = "CAST(" + names.at(0) + " AS DOUBLE)";
    return "sum(" + x + " * " + x + ")";
  }
};

// min and max keep the integer family's type.
class NumericExtremeAggregator : public NumericAggregator {
 public:
  std::string dtype(const Column& column) const override {
    return str(QVTormaType::INTEGER_FAMILY_TYPES.contains(column.dtype) ? QVTormaType::INTEGER : QVTormaType::NUMERIC);
  }
};

class NumericMinAggregator : public NumericExtremeAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = NumericExtremeAggregator::attributes();
    a.verbose_name = gettext_noop("Minimum");
    a.short_description = gettext_noop("Smallest value within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_MINIMUM, gettext_noop("Minimum"),
                            gettext_noop("Enable numeric minimum aggregator"), SettingFamily::NUMERIC);
    return a;
  }
  std::string get_column_name(const Column& column) const override { return column_name(column.safe_fullname(), "min"); }
  std::string sql(const Columns&, const Names& names) const override { return "min(" + names.at(0) + ")"; }
};

class NumericMaxAggregator : public NumericExtremeAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = NumericExtremeAggregator::attributes();
    a.verbose_name = gettext_noop("Maximum");
    a.short_description = gettext_noop("Largest value within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_MAXIMUM, gettext_noop("Maximum"),
                            gettext_noop("Enable numeric maximum aggregator"), SettingFamily::NUMERIC);
    return a;
  }
  std::string get_column_name(const Column& column) const override { return column_name(column.safe_fullname(), "max"); }
  std::string sql(const Columns&, const Names& names) const override { return "max(" + names.at(0) + ")"; }
};

class NumericMedianAggregator : public NumericAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = NumericAggregator::attributes();
    a.verbose_name = gettext_noop("Median");
    a.short_description = gettext_noop("Median of the values within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_MEDIAN, gettext_noop("Median"),
                            gettext_noop("Enable numeric median aggregator"), SettingFamily::NUMERIC);
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "median");
  }
  std::string sql(const Columns&, const Names& names) const override { return "percentile(" + names.at(0) + ", 0.5)"; }
};

class NumericSkewnessAggregator : public NumericAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = NumericAggregator::attributes();
    a.verbose_name = gettext_noop("Skewness");
    a.short_description = gettext_noop("Skewness of the values within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_SKEWNESS, gettext_noop("Skewness"),
                            gettext_noop("Enable numeric skewness aggregator"), SettingFamily::NUMERIC, false);
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "skewness");
  }
  std::string sql(const Columns&, const Names& names) const override {
    return "skewness(CAST(" + names.at(0) + " AS DOUBLE))";
  }
};

class NumericKurtosisAggregator : public NumericAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = NumericAggregator::attributes();
    a.verbose_name = gettext_noop("Kurtosis");
    a.short_description = gettext_noop("Kurtosis of the values within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_NUMERIC_KURTOSIS, gettext_noop("Kurtosis"),
                            gettext_noop("Enable numeric kurtosis aggregator"), SettingFamily::NUMERIC, false);
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "kurtosis");
  }
  std::string sql(const Columns&, const Names& names) const override {
    return "kurtosis(CAST(" + names.at(0) + " AS DOUBLE))";
  }
};

// A statistic of the primary table made from partial aggregates of one input, built by
// candidate generation (never offered). The first input is the sum; the column is named after
// it with every sum replaced by the statistic.
class PartialsTransformer : public BasePostTransformer {
 public:
  static bool validate(const TableInterface&, const Column&, const std::string&) { return false; }

 protected:
  Columns one_column(const TableInterface& table, const Columns& columns, std::size_t count,
                     const std::string& operation) const {
    if (columns.size() != count) {
      throw common::ValueError(tool_class().class_name() + " takes " + std::to_string(count) + " inputs");
    }
    const auto sum = std::find_if(columns.begin(), columns.end(),
                                  [](const ColumnPtr& c) { return c->dtype == QVTormaType::NUMERIC_SUM; });
    const Column& window_of = sum == columns.end() ? *columns[0] : **sum;
    return {combined_column(*this, table, columns, window_of, str(QVTormaType::NUMERIC),
                            replace_sums(window_of.safe_name, operation))};
  }
};

// [sum, record count, missing count].
class NumericAverageTransformer : public PartialsTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = PartialsTransformer::attributes();
    a.valid_input_types = types({QVTormaType::RECORD_COUNT_TYPES},
                                {QVTormaType::NUMERIC_SUM, QVTormaType::MISSING_RECORD_COUNTS});
    a.verbose_name = gettext_noop("Average");
    a.short_description = gettext_noop("Average of the values within the feature derivation window");
    return a;
  }
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    return one_column(table, columns, 3, str(AggregatorOperations::AVERAGE));
  }
  std::string sql(const Columns&, const Names& n) const override {
    const std::string count = "(" + n.at(1) + " - " + n.at(2) + ")";
    return "CASE WHEN " + count + " > 0 THEN " + n.at(0) + " / " + count + " END";
  }
};

// [sum of squares, sum, record count, missing count]: the sample standard deviation.
class NumericStandardDevTransformer3 : public PartialsTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = PartialsTransformer::attributes();
    a.valid_input_types = types({QVTormaType::RECORD_COUNT_TYPES},
                                {QVTormaType::NUMERIC_SUM, QVTormaType::MISSING_RECORD_COUNTS,
                                 QVTormaType::SUM_OF_SQUARES});
    a.verbose_name = gettext_noop("Standard deviation");
    a.short_description = gettext_noop("Standard deviation of the values within the feature derivation window");
    return a;
  }
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    return one_column(table, columns, 4, str(AggregatorOperations::STANDARD_DEVIATION));
  }
  std::string sql(const Columns&, const Names& n) const override {
    const std::string count = "(" + n.at(2) + " - " + n.at(3) + ")";
    return "CASE WHEN " + count + " > 1 THEN sqrt(greatest((" + n.at(0) + " - " + n.at(1) + " * " + n.at(1) + " / " +
           count + ") / (" + n.at(2) + " - " + n.at(3) + " - 1), 0)) END";
  }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools;
  registrar.add<NumericSumAggregator>("NumericSumAggregator");
  registrar.add<NumericSumOfSquaresAggregator>("NumericSumOfSquaresAggregator");
  registrar.add<NumericMinAggregator>("NumericMinAggregator");
  registrar.add<NumericMaxAggregator>("NumericMaxAggregator");
  registrar.add<NumericMedianAggregator>("NumericMedianAggregator");
  registrar.add<NumericSkewnessAggregator>("NumericSkewnessAggregator");
  registrar.add<NumericKurtosisAggregator>("NumericKurtosisAggregator");
  registrar.add<NumericAverageTransformer>("NumericAverageTransformer");
  registrar.add<NumericStandardDevTransformer3>("NumericStandardDevTransformer3");
}
