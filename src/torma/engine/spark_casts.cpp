#include "torma/engine/spark_casts.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <system_error>
#include <string>

#include "torma/engine/errors.h"
#include "torma/engine/frame_text.h"

namespace torma::engine {
namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // `min` to `max` digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && !done() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    if (count) *count = n;
    if (n < min) return std::nullopt;
    return v;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// "+hh", "+hh:mm", "+hhmm" (or "-"), as seconds east of UTC.
std::optional<std::int64_t> offset_seconds(Reader& r) {
  const bool minus = r.peek() == '-';
  if (!r.take('+') && !r.take('-')) return std::nullopt;
  std::size_t n = 0;
  const auto hh = r.digits(1, 2, &n);
  if (!hh) return std::nullopt;
  std::int64_t mm = 0;
  if (r.take(':')) {
    const auto m = r.digits(2, 2);
    if (!m) return std::nullopt;
    mm = *m;
  } else if (n == 2 && std::isdigit(static_cast<unsigned char>(r.peek()))) {
    const auto m = r.digits(2, 2);
    if (!m) return std::nullopt;
    mm = *m;
  }
  if (*hh > 18 || mm > 59) return std::nullopt;
  const std::int64_t s = *hh * 3600 + mm * 60;
  return minus ? -s : s;
}

// A zone at the end of the text, as seconds east of UTC.
std::optional<std::int64_t> zone_seconds(Reader& r) {
  if (r.take('Z')) return 0;
  if (r.peek() == '+' || r.peek() == '-') return offset_seconds(r);
  if (r.word("UTC") || r.word("GMT") || r.word("UT")) {
    if (r.done()) return 0;
    return offset_seconds(r);
  }
  return std::nullopt;
}

bool cast_text_to_timestamp(duckdb_function_info, idx_t count, duckdb_vector input, duckdb_vector output) {
  const auto* texts = static_cast<duckdb_string_t*>(duckdb_vector_get_data(input));
  const std::uint64_t* in_valid = duckdb_vector_get_validity(input);
  auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
  duckdb_vector_ensure_validity_writable(output);
  std::uint64_t* out_valid = duckdb_vector_get_validity(output);
  for (idx_t row = 0; row < count; ++row) {
    std::optional<std::int64_t> value;
    if (!in_valid || duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(in_valid), row)) {
      duckdb_string_t text = texts[row];
      value = spark_text_to_timestamp(
          std::string_view(duckdb_string_t_data(&text), duckdb_string_t_length(text)));
    }
    if (value) {
      out[row] = *value;
    } else {
      duckdb_validity_set_row_invalid(out_valid, row);
    }
  }
  return true;
}

bool cast_double_to_text(duckdb_function_info, idx_t count, duckdb_vector input, duckdb_vector output) {
  const auto* values = static_cast<const double*>(duckdb_vector_get_data(input));
  const std::uint64_t* in_valid = duckdb_vector_get_validity(input);
  duckdb_vector_ensure_validity_writable(output);
  std::uint64_t* out_valid = duckdb_vector_get_validity(output);
  for (idx_t row = 0; row < count; ++row) {
    if (in_valid && !duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(in_valid), row)) {
      duckdb_validity_set_row_invalid(out_valid, row);
      continue;
    }
    const std::string text = spark_double_text(values[row]);
    duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
  }
  return true;
}

bool cast_text_to_double(duckdb_function_info, idx_t count, duckdb_vector input, duckdb_vector output) {
  const auto* texts = static_cast<duckdb_string_t*>(duckdb_vector_get_data(input));
  const std::uint64_t* in_valid = duckdb_vector_get_validity(input);
  auto* out = static_cast<double*>(duckdb_vector_get_data(output));
  duckdb_vector_ensure_validity_writable(output);
  std::uint64_t* out_valid = duckdb_vector_get_validity(output);
  for (idx_t row = 0; row < count; ++row) {
    std::optional<double> value;
    if (!in_valid || duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(in_valid), row)) {
      duckdb_string_t text = texts[row];
      value = spark_text_to_double(std::string_view(duckdb_string_t_data(&text), duckdb_string_t_length(text)));
    }
    if (value) {
      out[row] = *value;
    } else {
      duckdb_validity_set_row_invalid(out_valid, row);
    }
  }
  return true;
}

// `implicit`: the cast also applies where DuckDB would convert on its own.
void register_cast(duckdb_connection connection, duckdb_type from, duckdb_type to, duckdb_cast_function_t function,
                   const char* name, bool implicit = true) {
  duckdb_cast_function cast = duckdb_create_cast_function();
  duckdb_logical_type source = duckdb_create_logical_type(from);
  duckdb_logical_type target = duckdb_create_logical_type(to);
  duckdb_cast_function_set_source_type(cast, source);
  duckdb_cast_function_set_target_type(cast, target);
  // A low cost keeps the cast implicit where DuckDB's own is (a text compared with a timestamp).
  if (implicit) duckdb_cast_function_set_implicit_cast_cost(cast, 1);
  duckdb_cast_function_set_function(cast, function);
  const duckdb_state state = duckdb_register_cast_function(connection, cast);
  duckdb_destroy_logical_type(&source);
  duckdb_destroy_logical_type(&target);
  duckdb_destroy_cast_function(&cast);
  if (state == DuckDBError) throw SQLError(std::string("Cannot register the cast ") + name, name);
}

}  // namespace

std::string spark_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits, as d.ddde[+-]x.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string scientific(buf, result.ptr);
  const std::size_t e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent >= -3 && exponent < 7) {
    if (exponent >= 0) {
      while (digits.size() < static_cast<std::size_t>(exponent) + 2) digits += '0';
      out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
      // "100.00" can only arise from padding: keep one fraction digit.
      while (out.size() > 2 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "E" + std::to_string(exponent);
  return out;
}

std::optional<std::int64_t> spark_text_to_timestamp(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  Reader r(text);
  const auto year = r.digits(4, 6);
  if (!year) return std::nullopt;
  std::int64_t month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0, zone = 0;
  if (r.take('-')) {
    const auto m = r.digits(1, 2);
    if (!m) return std::nullopt;
    month = *m;
    if (r.take('-')) {
      const auto d = r.digits(1, 2);
      if (!d) return std::nullopt;
      day = *d;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(*year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  if (!r.done()) {
    if (!r.take(' ') && !r.take('T')) return std::nullopt;
    if (!r.done()) {
      const auto h = r.digits(1, 2);
      if (!h || !r.take(':')) return std::nullopt;
      const auto mi = r.digits(1, 2);
      if (!mi) return std::nullopt;
      hour = *h;
      minute = *mi;
      if (r.take(':')) {
        const auto se = r.digits(1, 2);
        if (!se) return std::nullopt;
        second = *se;
        if (r.take('.')) {
          std::size_t n = 0;
          const auto fraction = r.digits(0, 9, &n);
          std::int64_t f = fraction.value_or(0);
          for (std::size_t k = n; k < 6; ++k) f *= 10;
          for (std::size_t k = 6; k < n; ++k) f /= 10;
          micros = f;
        }
      }
      if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
      if (!r.done()) {
        r.take(' ');
        const auto z = zone_seconds(r);
        if (!z || !r.done()) return std::nullopt;
        zone = *z;
      }
    }
  }
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 86400 + hour * 3600 + minute * 60 + second - zone) * 1000000) + micros;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A decimal number as Java writes one (no sign): digits, an optional point and fraction (at
// least one digit on either side), an optional exponent.
std::optional<double> java_decimal(std::string_view text, bool negative) {
  std::size_t i = 0, integer_digits = 0, leading_zeros = 0, fraction_zeros = 0;
  bool any_nonzero = false;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0' || any_nonzero) any_nonzero = true, ++integer_digits;
    ++i;
    ++leading_zeros;
  }
  std::size_t digits = leading_zeros;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!any_nonzero && text[i] == '0') ++fraction_zeros;
      if (text[i] != '0') any_nonzero = true;
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (minus) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Java rounds to infinity above the largest double and to zero below the smallest.
    const long long magnitude = exponent + (integer_digits > 0 ? static_cast<long long>(integer_digits)
                                                               : -static_cast<long long>(fraction_zeros));
    value = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// "0x" or "0X", hexadecimal digits with an optional point, and the binary exponent Java requires.
std::optional<double> java_hexadecimal(std::string_view text, bool negative) {
  std::size_t i = 2, digits = 0;
  while (i < text.size() && is_hex_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_hex_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0 || i == text.size() || (text[i] != 'p' && text[i] != 'P')) return std::nullopt;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size() || !is_digit(text[i])) return std::nullopt;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const std::string body(text.substr(2));
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::hex);
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = body.find_first_not_of("0.") < body.find_first_of("pP") ? HUGE_VAL : 0.0;
    const std::size_t p = body.find_first_of("pP");
    if (p + 1 < body.size() && body[p + 1] == '-') value = 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> spark_text_to_double(std::string_view text) {
  // Java's trim: every character up to U+0020.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  for (const std::string_view word : {"inf", "+inf", "infinity", "+infinity"}) {
    if (equals_ignoring_case(text, word)) return HUGE_VAL;
  }
  for (const std::string_view word : {"-inf", "-infinity"}) {
    if (equals_ignoring_case(text, word)) return -HUGE_VAL;
  }
  if (equals_ignoring_case(text, "nan")) return std::nan("");
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "NaN") return std::nan("");
  if (body == "Infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (const char last = body.back(); last == 'd' || last == 'D' || last == 'f' || last == 'F') {
      // A hexadecimal number's suffix follows its exponent, which is decimal.
      if (body.find_first_of("pP") != std::string_view::npos) body.remove_suffix(1);
    }
    return java_hexadecimal(body, negative);
  }
  if (!body.empty()) {
    if (const char last = body.back(); last == 'd' || last == 'D' || last == 'f' || last == 'F') body.remove_suffix(1);
  }
  return java_decimal(body, negative);
}

void register_spark_casts(duckdb_connection connection) {
  register_cast(connection, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_TIMESTAMP, cast_text_to_timestamp,
                "CAST(text AS TIMESTAMP)");
  register_cast(connection, DUCKDB_TYPE_DOUBLE, DUCKDB_TYPE_VARCHAR, cast_double_to_text, "CAST(double AS STRING)");
  // Explicit only: an implicit one would let every function taking numbers accept text.
  register_cast(connection, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_DOUBLE, cast_text_to_double, "CAST(text AS DOUBLE)",
                false);
}

}  // namespace torma::engine
