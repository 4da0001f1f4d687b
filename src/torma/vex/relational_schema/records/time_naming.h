#pragma once
// Texts made from prediction-point roundings, windows and gaps.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torma/vex/duration/duration.h"

namespace torma::vex {

// TORMA_CUTOFF "_" duration "_" time_unit.
std::string rounded_cutoff_column_name(const Duration& cutoff_rounding);
// "{value} {unit}{s}": unit in lower case, "s" when value > 1.
std::string format_duration_string(long long value, std::string_view unit);
// (" (BHG <gap>)" or "", " (<window>)" or "").
std::pair<std::string, std::string> get_bhg_fdw_suffixes(const std::optional<Duration>& bhg,
                                                         const std::optional<Duration>& fdw);
// Years, quarters, months and weeks as days (366, 92, 31, 7 days each): "-366 days".
std::string convert_time_units_to_days(long long qty, std::string_view time_unit);
// The width of the time buckets that pair rows with prediction points: the longest calendar
// span of the gap (when given) and the window end to end, a month counting 31 days, a quarter
// 92 and a year 366, written in the coarsest of days, hours, minutes, seconds and milliseconds
// that holds it exactly ("32 days" for 1 MONTH and 1 DAY; "62 days 12 hours" is "1500 hours").
// No two rows that the exact window predicates keep for one prediction point can then lie
// more than one bucket apart.
std::string bucket_width(const std::optional<Duration>& gap, const Duration& window);
// Quarters as months, other units kept: "-6 months".
std::string get_time_interval_expr(long long qty, std::string_view time_unit);

}  // namespace torma::vex
