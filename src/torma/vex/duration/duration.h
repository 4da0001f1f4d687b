#pragma once
// A window, gap or prediction-point rounding: a quantity of a time unit.
//
// Windows and gaps lie before the prediction point, so users give them as negative quantities
// ([-30, "DAY"]); a Duration keeps the magnitude: `Duration::create({-30, "DAY"}).duration()` is
// 30, and every text, SQL interval and stored form built from it uses that magnitude. Input
// validation looks at the user's signed values before they are turned into Durations.
//
// A Duration is a plain value: copies are independent (deep) copies.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"

namespace torma::vex {

// A (quantity, unit) pair as callers write it: {-30, "DAY"}.
struct DurationPair {
  std::int64_t quantity;
  std::string time_unit;
};

class Duration {
 public:
  // From a pair; the unit must be a `TimeUnit` name (upper case exactly), else ValueError.
  // Without a flag the duration is an original one: the windows, gaps and roundings that a run
  // is given are created so, and the system marks the windows it adds itself as not original.
  static Duration create(const DurationPair& pair, bool is_original = true);
  // An existing Duration, unchanged.
  static Duration create(const Duration& duration) { return duration; }
  // From a JSON value: a [quantity, unit] array (the quantity an integer, or a float with no
  // fractional part), or a Duration dict form (read as `from_dict`, keeping its own flag).
  // Raises ValueError for any other value.
  template <class J>
    requires std::same_as<J, common::Json>
  static Duration create(const J& value, bool is_original = true) {
    return create_from_json(value, is_original);
  }
  static Duration create_from_json(const common::Json& value, bool is_original = true);

  // From the dict form {"duration", "time_unit", "is_original"}. "duration" and "time_unit"
  // are required (KeyError naming the key); a missing or null "is_original" reads as false.
  // TypeError when `data` is not a mapping, ValueError for a value of the wrong kind.
  static Duration from_dict(const common::Json& data);
  // {"duration": magnitude, "time_unit": unit, "is_original": flag}, in this order.
  common::Json to_dict() const;

  // The magnitude of the quantity.
  std::int64_t duration() const noexcept { return duration_; }
  // Replaces the quantity (its magnitude is kept).
  void set_duration(std::int64_t quantity);
  const std::string& time_unit() const noexcept { return time_unit_; }
  // True for a window or gap the user gave, false for one the system added.
  bool is_original() const noexcept { return is_original_; }
  void set_is_original(bool value) noexcept { is_original_ = value; }

  // The length in seconds, never negative.
  double duration_in_seconds() const;
  // Zero quantity. A zero gap counts as no gap in window texts.
  bool is_zero() const noexcept { return duration_ == 0; }

  // The English text: the count and the unit word in lower case, plural unless the count is 1:
  // "30 days", "1 week", "0 hours".
  std::string formatted_string() const;

  // One Duration spanning this one and `other` end to end (a gap combined with its window):
  // the sum of both lengths, in the coarsest unit that expresses both exactly (7 DAY with
  // 30 DAY is 37 DAY; 1 WEEK with 30 DAY is 37 DAY; 1 WEEK with 2 WEEK is 3 WEEK). The result
  // is not an original duration.
  Duration combine(const Duration& other) const;

  // Equality over quantity, unit and flag, as the dict forms compare; 1 DAY differs from 24 HOUR.
  friend bool operator==(const Duration& a, const Duration& b) = default;
  std::size_t hash() const noexcept;

 private:
  Duration(std::int64_t duration, std::string time_unit, bool is_original)
      : duration_(duration), time_unit_(std::move(time_unit)), is_original_(is_original) {}

  std::int64_t duration_;
  std::string time_unit_;
  bool is_original_;
};

// A window with its gap as one range back from the prediction point, both ends counted in one
// unit: the gap's own unit when the window is a whole number of it, else the coarsest unit that
// counts both exactly. A window of 1 week before a gap of 7 days is 14 to 7 DAY; 30 days before
// 1 week is 37 to 7 DAY; 12 hours before 1 day is 36 to 24 HOUR. ValueError when a count in
// milliseconds is out of range.
struct FdwRange {
  std::int64_t start = 0;  // the window combined with the gap
  std::int64_t end = 0;    // the gap
  std::string time_unit;
};
FdwRange get_fdw_range(const Duration& fdw, const Duration& bhg);

// The English text of a window and its gap, as derived names and the relationship assessment
// show it: without a gap (none or zero) the window's own text ("30 days"); with a gap the range
// of `get_fdw_range` ("37 to 7 days" for a window of 30 days and a gap of 7 days, "14 to 7 days"
// for 1 week and 7 days), the unit word agreeing with the gap's count. Equal arguments give
// equal texts.
std::string get_fdw_string(const Duration& fdw, const std::optional<Duration>& bhg);

// The longest of `fdws` by length in seconds (the first of equally long ones). ValueError when
// the list is empty.
const Duration& get_largest_fdw(const std::vector<Duration>& fdws);

}  // namespace torma::vex

template <>
struct std::hash<torma::vex::Duration> {
  std::size_t operator()(const torma::vex::Duration& d) const noexcept { return d.hash(); }
};
