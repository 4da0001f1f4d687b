#pragma once
// Text forms of dates and times shared by the frame's own sources (cell text, CSV
// output and the engine-result conversion).
#include <cstdint>
#include <string>

namespace torma::engine {

struct Civil {
  int64_t year;
  int month;
  int day;
};
// The proleptic Gregorian date of a day count since 1970-01-01, and back.
Civil civil_from_days(int64_t days);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// "YYYY-MM-DD".
std::string date_text(int64_t days);

// "YYYY-MM-DD HH:MM:SS" with a fraction of `fraction_digits` digits (0, 3, 6 or 9); -1 gives
// pandas' Timestamp form: no fraction at whole seconds, 6 digits for microseconds, 9 when
// nanoseconds are present.
std::string timestamp_text(int64_t ns, int fraction_digits = -1);

}  // namespace torma::engine
