#include "torma/engine/spark_casts.h"

#include <charconv>
#include <cctype>
#include <cmath>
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

void register_cast(duckdb_connection connection, duckdb_type from, duckdb_type to, duckdb_cast_function_t function,
                   const char* name) {
  duckdb_cast_function cast = duckdb_create_cast_function();
  duckdb_logical_type source = duckdb_create_logical_type(from);
  duckdb_logical_type target = duckdb_create_logical_type(to);
  duckdb_cast_function_set_source_type(cast, source);
  duckdb_cast_function_set_target_type(cast, target);
  // A low cost keeps the cast implicit where DuckDB's own is (a text compared with a timestamp).
  duckdb_cast_function_set_implicit_cast_cost(cast, 1);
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

void register_spark_casts(duckdb_connection connection) {
  register_cast(connection, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_TIMESTAMP, cast_text_to_timestamp,
                "CAST(text AS TIMESTAMP)");
  register_cast(connection, DUCKDB_TYPE_DOUBLE, DUCKDB_TYPE_VARCHAR, cast_double_to_text, "CAST(double AS STRING)");
}

}  // namespace torma::engine
