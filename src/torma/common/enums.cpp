#include "torma/common/enums.h"

#include <string>

#include "torma/common/error.h"

namespace torma::common {

namespace {

struct UnitLength {
  std::string_view name;
  long long milliseconds;
};

constexpr long long kDayMs = 86400LL * 1000;
constexpr UnitLength kUnitLengths[] = {
    {TimeUnit::MILLISECOND, 1},      {TimeUnit::SECOND, 1000},    {TimeUnit::MINUTE, 60 * 1000},
    {TimeUnit::HOUR, 3600 * 1000},   {TimeUnit::DAY, kDayMs},     {TimeUnit::WEEK, 7 * kDayMs},
    {TimeUnit::MONTH, 30 * kDayMs},  {TimeUnit::QUARTER, 90 * kDayMs}, {TimeUnit::YEAR, 365 * kDayMs},
};

static_assert(TimeUnitInSeconds::WEEK == 7 * 86400 && TimeUnitInSeconds::YEAR == 365 * 86400);

}  // namespace

long long TimeUnitInSeconds::milliseconds(std::string_view time_unit) {
  for (const auto& unit : kUnitLengths)
    if (unit.name == time_unit) return unit.milliseconds;
  throw KeyError("'" + std::string(time_unit) + "'");
}

double TimeUnitInSeconds::value(std::string_view time_unit) {
  return static_cast<double>(milliseconds(time_unit)) / 1000.0;
}

}  // namespace torma::common
