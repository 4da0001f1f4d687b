#include "torma/vex/relational_schema/records/time_naming.h"

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/strings.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {

std::string rounded_cutoff_column_name(const Duration& cutoff_rounding) {
  return std::string(common::QVTormaSpecial::TORMA_CUTOFF) + "_" +
         std::to_string(cutoff_rounding.duration()) + "_" + cutoff_rounding.time_unit();
}

std::string format_duration_string(long long value, std::string_view unit) {
  return std::to_string(value) + " " + common::ascii_lower(unit) + (value > 1 ? "s" : "");
}

std::pair<std::string, std::string> get_bhg_fdw_suffixes(const std::optional<Duration>& bhg,
                                                         const std::optional<Duration>& fdw) {
  std::string bhg_suffix;
  std::string fdw_suffix;
  if (bhg) bhg_suffix = " (BHG " + format_duration_string(bhg->duration(), bhg->time_unit()) + ")";
  if (fdw) fdw_suffix = " (" + format_duration_string(fdw->duration(), fdw->time_unit()) + ")";
  return {bhg_suffix, fdw_suffix};
}

std::string convert_time_units_to_days(long long qty, std::string_view time_unit) {
  static constexpr std::pair<std::string_view, long long> DAY_FACTORS[] = {
      {"YEAR", 366}, {"QUARTER", 92}, {"MONTH", 31}, {"WEEK", 7}};
  std::string_view unit = time_unit;
  for (const auto& [name, factor] : DAY_FACTORS) {
    if (time_unit == name) {
      qty *= factor;
      unit = common::TimeUnit::DAY;
      break;
    }
  }
  return std::to_string(qty) + " " + std::string(timeunit_to_sql(unit));
}

namespace {
// Milliseconds of the longest calendar span of one unit.
long long longest_unit_milliseconds(std::string_view unit) {
  constexpr long long DAY_MS = 86'400'000;
  if (unit == common::TimeUnit::MONTH) return 31 * DAY_MS;
  if (unit == common::TimeUnit::QUARTER) return 92 * DAY_MS;
  if (unit == common::TimeUnit::YEAR) return 366 * DAY_MS;
  return common::TimeUnitInSeconds::milliseconds(unit);
}

long long longest_milliseconds(const Duration& d) {
  long long total;
  if (__builtin_mul_overflow(d.duration(), longest_unit_milliseconds(d.time_unit()), &total))
    throw common::ValueError("Duration is out of range: " + d.formatted_string());
  return total;
}
}  // namespace

std::string bucket_width(const std::optional<Duration>& gap, const Duration& window) {
  long long total = longest_milliseconds(window);
  if (gap && __builtin_add_overflow(total, longest_milliseconds(*gap), &total))
    throw common::ValueError("Combined duration is out of range");
  for (std::string_view unit : {common::TimeUnit::DAY, common::TimeUnit::HOUR, common::TimeUnit::MINUTE,
                                common::TimeUnit::SECOND}) {
    const long long unit_ms = common::TimeUnitInSeconds::milliseconds(unit);
    if (total % unit_ms == 0) return std::to_string(total / unit_ms) + " " + std::string(timeunit_to_sql(unit));
  }
  return std::to_string(total) + " " + std::string(timeunit_to_sql(common::TimeUnit::MILLISECOND));
}

std::string get_time_interval_expr(long long qty, std::string_view time_unit) {
  std::string_view unit = time_unit;
  if (time_unit == common::TimeUnit::QUARTER) {
    qty *= 3;
    unit = common::TimeUnit::MONTH;
  }
  return std::to_string(qty) + " " + std::string(timeunit_to_sql(unit));
}

}  // namespace torma::vex
