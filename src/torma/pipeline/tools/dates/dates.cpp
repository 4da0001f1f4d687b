// Date tools: parts of a date as categories, and time differences in days.
#include "torma/vex/relational_schema/table/table.h"
#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using common::QVTormaSpecial;
using vex::SettingFamily;
using vex::SettingName;

// Days from the first date to the second: (unix_timestamp(second) - unix_timestamp(first)).
std::string days_between(const std::string& first, const std::string& second) {
  return "(unix_timestamp(" + second + ") - unix_timestamp(" + first + ")) / 86400";
}

// The time since the group's previous event, read on its last row.
class DaysSincePreviousEventAggregator : public BaseRollingAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseRollingAggregator::attributes();
    a.valid_input_types = types({}, {QVTormaType::DATETIME});
    a.is_identity = true;  // its window clause is its own
    a.verbose_name = gettext_noop("Days since previous event");
    a.short_description = gettext_noop("Days between the two most recent events");
    a.settings = one_switch(SettingName::ENABLE_DAYS_SINCE_PREVIOUS_EVENT, gettext_noop("Days since previous event"),
                            gettext_noop("Enable days between the two most recent events"), SettingFamily::DATE);
    return a;
  }
  // Only over the table's own time index, which orders the events.
  static bool validate(const TableInterface& table, const Column& column, const std::string& cutoff) {
    if (!BaseRollingAggregator::validate(table, column, cutoff) || !column.is_original()) return false;
    const auto it = column.metadata->find("time_index");
    return it != column.metadata->end() && it->is_boolean() && it->get<bool>();
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::NUMERIC); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "days since previous event");
  }
  std::string sql(const Columns&, const Names& names) const override {
    return "(unix_timestamp(" + names.at(0) + ") - unix_timestamp(lag(" + names.at(0) + ", 1) OVER asc_order)) / 86400";
  }
};

// A part of a date as a category with its fixed list of values.
class DatePartTransformer : public BaseTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BaseTransformer::attributes();
    a.valid_input_types = types({}, {QVTormaType::DATETIME});
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::CATEGORICAL); }

 protected:
  Columns with_values(Columns out, int first, int last) const {
    common::Json values = common::Json::array();
    for (int v = first; v <= last; ++v) values.push_back(std::to_string(v));
    for (const auto& c : out) {
      (*c->metadata)["nunique"] = last - first + 1;
      (*c->metadata)["unique_list"] = values;
    }
    return out;
  }
};

class HourTransformer : public DatePartTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = DatePartTransformer::attributes();
    a.verbose_name = gettext_noop("Hour");
    a.short_description = gettext_noop("Hour of day of the date");
    a.settings = one_switch(SettingName::ENABLE_HOUR, gettext_noop("Hour"), gettext_noop("Enable hour of day"),
                            SettingFamily::DATE);
    return a;
  }
  Columns _get_columns(const TableInterface& t, const Columns& c, const TablesLookup& tables) const override {
    return with_values(DatePartTransformer::_get_columns(t, c, tables), 0, 23);
  }
  std::string get_column_name(const Column& column) const override { return column_name(column.safe_fullname(), "hour"); }
  std::string sql(const Columns&, const Names& names) const override {
    return "CAST(hour(" + names.at(0) + ") AS STRING)";
  }
};

class DayTransformer : public DatePartTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = DatePartTransformer::attributes();
    a.verbose_name = gettext_noop("Day");
    a.short_description = gettext_noop("Day of month of the date");
    a.settings = one_switch(SettingName::ENABLE_DAY, gettext_noop("Day"), gettext_noop("Enable day of month"),
                            SettingFamily::DATE);
    return a;
  }
  Columns _get_columns(const TableInterface& t, const Columns& c, const TablesLookup& tables) const override {
    return with_values(DatePartTransformer::_get_columns(t, c, tables), 1, 31);
  }
  std::string get_column_name(const Column& column) const override { return column_name(column.safe_fullname(), "day"); }
  std::string sql(const Columns&, const Names& names) const override {
    return "CAST(dayofmonth(" + names.at(0) + ") AS STRING)";
  }
};

// 1 is Sunday.
class DayOfWeekTransformer : public DatePartTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = DatePartTransformer::attributes();
    a.verbose_name = gettext_noop("Day of week");
    a.short_description = gettext_noop("Day of week of the date");
    a.settings = one_switch(SettingName::ENABLE_DAY_OF_WEEK, gettext_noop("Day of week"),
                            gettext_noop("Enable day of week"), SettingFamily::DATE);
    return a;
  }
  Columns _get_columns(const TableInterface& t, const Columns& c, const TablesLookup& tables) const override {
    return with_values(DatePartTransformer::_get_columns(t, c, tables), 1, 7);
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "day of week");
  }
  std::string sql(const Columns&, const Names& names) const override {
    return "CAST(dayofweek(" + names.at(0) + ") AS STRING)";
  }
};

// The one derived column over [date, other] of the date's table.
ColumnPtr date_difference(const Tool& tool, const TableInterface& table, const ColumnPtr& date, const ColumnPtr& other,
                          const std::string& name) {
  return combined_column(tool, table, {date, other}, *date, str(QVTormaType::NUMERIC), name);
}

// Days from the date to the row's prediction point.
class DaysFromPredictionPointTransformer : public BaseTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BaseTransformer::attributes();
    a.valid_input_types = types({}, {QVTormaType::DATETIME});
    a.verbose_name = gettext_noop("Days from prediction point");
    a.short_description = gettext_noop("Days between the date and the prediction point");
    a.settings = one_switch(SettingName::ENABLE_DAYS_FROM_PREDICTION_POINT, gettext_noop("Days from prediction point"),
                            gettext_noop("Enable days between a date and the prediction point"), SettingFamily::DATE);
    return a;
  }
  static bool validate(const TableInterface& table, const Column& column, const std::string& cutoff) {
    return BaseTransformer::validate(table, column, cutoff) && !cutoff.empty() &&
           table.find_column(str(QVTormaSpecial::TORMA_CUTOFF)) != nullptr;
  }
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    const ColumnPtr cutoff = table.column_at(str(QVTormaSpecial::TORMA_CUTOFF));
    Columns out;
    for (const auto& c : columns) {
      out.push_back(date_difference(*this, table, c, cutoff, column_name(c->safe_fullname(), "days from prediction point")));
    }
    return out;
  }
  std::string sql(const Columns&, const Names& names) const override { return days_between(names.at(0), names.at(1)); }
};

// Days from the date to each later date of its table (by their medians).
class PairwiseTimeDifferenceTransformer : public BaseTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BaseTransformer::attributes();
    a.valid_input_types = types({}, {QVTormaType::DATETIME});
    a.verbose_name = gettext_noop("Pairwise time difference");
    a.short_description = gettext_noop("Days between pairs of dates");
    a.settings = one_switch(SettingName::ENABLE_PAIRWISE_TIME_DIFFERENCE, gettext_noop("Pairwise time difference"),
                            gettext_noop("Enable days between pairs of dates"), SettingFamily::DATE, false);
    return a;
  }
  Columns _get_columns(const TableInterface& table, const Columns& columns, const TablesLookup&) const override {
    const auto* schema_table = dynamic_cast<const vex::Table*>(&table);
    if (!schema_table) throw common::TypeError("PairwiseTimeDifferenceTransformer needs a Table");
    const auto& pairs = schema_table->get_duration_pairs();
    Columns out;
    for (const auto& c : columns) {
      if (!pairs.contains(c->name())) continue;
      for (const auto& later : pairs.at(c->name())) {
        out.push_back(date_difference(*this, table, c, later, column_name(c->safe_fullname(), "days to " + later->safe_name)));
      }
    }
    return out;
  }
  std::string sql(const Columns&, const Names& names) const override { return days_between(names.at(0), names.at(1)); }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools;
  registrar.add<DaysSincePreviousEventAggregator>("DaysSincePreviousEventAggregator");
  registrar.add<HourTransformer>("HourTransformer");
  registrar.add<DayTransformer>("DayTransformer");
  registrar.add<DayOfWeekTransformer>("DayOfWeekTransformer");
  registrar.add<DaysFromPredictionPointTransformer>("DaysFromPredictionPointTransformer");
  registrar.add<PairwiseTimeDifferenceTransformer>("PairwiseTimeDifferenceTransformer");
}
