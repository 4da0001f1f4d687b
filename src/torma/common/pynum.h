#pragma once
// Python's number rules: float(text) and int(text) for text values (surrounding whitespace
// stripped, underscores between digits, "nan"/"inf"/"infinity" in any case; anything else is
// refused the way Python refuses it: "", "1,5", "0x10", "1__0"), and integer floor division.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torma::common {

// float(text), or nothing when Python would raise. Values beyond the double range become
// +-inf, tiny ones 0.0, as in Python.
std::optional<double> try_py_float(std::string_view text);

// float(text); raises ValueError "could not convert string to float: '<text>'".
double py_float(std::string_view text);

enum class PyIntStatus {
  Ok,        // a Python int that fits into int64: `value` holds it
  Overflow,  // a valid Python int beyond int64: only `digits` holds it
  Invalid,   // Python's int(text) would raise
};

struct PyIntParse {
  PyIntStatus status = PyIntStatus::Invalid;
  std::int64_t value = 0;
  // The integer in canonical decimal form ("-" sign, no "+", underscores or leading zeros),
  // set for Ok and Overflow.
  std::string digits;
};

// int(text) in base 10, never raising.
PyIntParse parse_py_int(std::string_view text);

// int(text); raises ValueError "invalid literal for int() with base 10: '<text>'" for invalid
// text and ValueError "int too large to convert to 64-bit integer: '<text>'" beyond int64.
std::int64_t py_int(std::string_view text);

// a // b: the quotient rounded toward negative infinity (b != 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace torma::common
