#include "torma/vex/duration/duration.h"

#include <cmath>
#include <limits>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/strings.h"

namespace torma::vex {

using common::Json;
using common::TimeUnit;
using common::TimeUnitInSeconds;

namespace {

std::int64_t magnitude(std::int64_t quantity, const char* what) {
  if (quantity == std::numeric_limits<std::int64_t>::min())
    throw common::ValueError(std::string(what) + " is out of range");
  return quantity < 0 ? -quantity : quantity;
}

std::string checked_unit(std::string_view unit) {
  if (!TimeUnit::values().contains(unit))
    throw common::ValueError("Invalid time unit: '" + std::string(unit) + "'");
  return std::string(unit);
}

// A whole number held as JSON: an integer, or a float with no fractional part.
std::int64_t whole_number(const Json& value, const char* what) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw common::ValueError(std::string(what) + " is out of range: " + value.dump());
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
      return static_cast<std::int64_t>(d);
  }
  throw common::ValueError(std::string(what) + " must be a whole number, got: " + value.dump());
}

// Lower-case English unit word, plural unless the count is 1.
std::string unit_word(const std::string& unit, std::int64_t count) {
  return common::ascii_lower(unit) + (count != 1 ? "s" : "");
}

}  // namespace

Duration Duration::create(const DurationPair& pair, bool is_original) {
  return Duration(magnitude(pair.quantity, "Duration quantity"), checked_unit(pair.time_unit),
                  is_original);
}

Duration Duration::create_from_json(const Json& value, bool is_original) {
  if (value.is_object()) return from_dict(value);
  if (value.is_array() && value.size() == 2 && value[1].is_string())
    return create(DurationPair{whole_number(value[0], "Duration quantity"),
                               value[1].get<std::string>()},
                  is_original);
  throw common::ValueError("A duration must be a [quantity, time unit] pair, got: " + value.dump());
}

Duration Duration::from_dict(const Json& data) {
  if (!data.is_object())
    throw common::TypeError("A duration dict form must be a mapping, got: " + data.dump());
  for (const char* key : {"duration", "time_unit"})
    if (!data.contains(key)) throw common::KeyError(std::string("'") + key + "'");
  const Json& unit = data.at("time_unit");
  if (!unit.is_string())
    throw common::ValueError("Duration time_unit must be a text, got: " + unit.dump());
  bool original = false;
  if (auto flag = data.find("is_original"); flag != data.end() && !flag->is_null()) {
    if (!flag->is_boolean())
      throw common::ValueError("Duration is_original must be a flag, got: " + flag->dump());
    original = flag->get<bool>();
  }
  return create(DurationPair{whole_number(data.at("duration"), "Duration duration"),
                             unit.get<std::string>()},
                original);
}

Json Duration::to_dict() const {
  Json out = Json::object();
  out["duration"] = duration_;
  out["time_unit"] = time_unit_;
  out["is_original"] = is_original_;
  return out;
}

void Duration::set_duration(std::int64_t quantity) {
  duration_ = magnitude(quantity, "Duration quantity");
}

double Duration::duration_in_seconds() const {
  return static_cast<double>(duration_) * TimeUnitInSeconds::value(time_unit_);
}

std::string Duration::formatted_string() const {
  return std::to_string(duration_) + " " + unit_word(time_unit_, duration_);
}

Duration Duration::combine(const Duration& other) const {
  const long long a = TimeUnitInSeconds::milliseconds(time_unit_);
  const long long b = TimeUnitInSeconds::milliseconds(other.time_unit_);
  // Exact integer arithmetic in milliseconds; overflow is refused rather than wrapped.
  long long total_a, total_b, total;
  if (__builtin_mul_overflow(duration_, a, &total_a) ||
      __builtin_mul_overflow(other.duration_, b, &total_b) ||
      __builtin_add_overflow(total_a, total_b, &total))
    throw common::ValueError("Combined duration is out of range");
  const auto units = TimeUnit::values();
  for (std::size_t i = units.size(); i-- > 0;) {
    const long long unit_ms = TimeUnitInSeconds::milliseconds(units[i]);
    if (total_a % unit_ms == 0 && total_b % unit_ms == 0)
      return Duration(total / unit_ms, std::string(units[i]), false);
  }
  return Duration(total, std::string(TimeUnit::MILLISECOND), false);  // unreachable: 1 ms divides all
}

std::size_t Duration::hash() const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(duration_);
  h ^= std::hash<std::string>{}(time_unit_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<bool>{}(is_original_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

FdwRange get_fdw_range(const Duration& fdw, const Duration& bhg) {
  long long window_ms, gap_ms, span_ms;
  if (__builtin_mul_overflow(fdw.duration(), TimeUnitInSeconds::milliseconds(fdw.time_unit()), &window_ms) ||
      __builtin_mul_overflow(bhg.duration(), TimeUnitInSeconds::milliseconds(bhg.time_unit()), &gap_ms) ||
      __builtin_add_overflow(window_ms, gap_ms, &span_ms))
    throw common::ValueError("Combined duration is out of range");
  // Both ends are written in one unit, so the gap's count stays as the user gave it unless the
  // window is no whole number of the gap's unit (12 hours before a 1-day gap: 36 to 24 hours).
  const long long gap_unit_ms = TimeUnitInSeconds::milliseconds(bhg.time_unit());
  const auto units = TimeUnit::values();
  for (std::size_t i = units.size(); i-- > 0;) {
    const long long unit_ms = TimeUnitInSeconds::milliseconds(units[i]);
    if (unit_ms > gap_unit_ms || window_ms % unit_ms != 0 || gap_ms % unit_ms != 0) continue;
    return FdwRange{span_ms / unit_ms, gap_ms / unit_ms, std::string(units[i])};
  }
  return FdwRange{span_ms, gap_ms, std::string(TimeUnit::MILLISECOND)};  // unreachable: 1 ms divides all
}

std::string get_fdw_string(const Duration& fdw, const std::optional<Duration>& bhg) {
  if (!bhg || bhg->is_zero()) return fdw.formatted_string();
  const FdwRange range = get_fdw_range(fdw, *bhg);
  return std::to_string(range.start) + " to " + std::to_string(range.end) + " " + unit_word(range.time_unit, range.end);
}

const Duration& get_largest_fdw(const std::vector<Duration>& fdws) {
  if (fdws.empty()) throw common::ValueError("max() arg is an empty sequence");
  const Duration* largest = &fdws.front();
  for (const auto& fdw : fdws)
    if (fdw.duration_in_seconds() > largest->duration_in_seconds()) largest = &fdw;
  return *largest;
}

}  // namespace torma::vex
