#include "torma/vex/relational_schema/detect/detect_support.h"

#include "torma/common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"
#include "torma/common/input_auditor/input_auditor.h"
#include "torma/common/utils.h"
#include "torma/engine/spark_casts.h"

namespace torma::vex {

using engine::DType;
using engine::Series;
using engine::Value;

// ---- Type families ------------------------------------------------------------------------

bool in_sql_family(std::string_view family, const engine::DataType& type) {
  static const common::SqlTypeFamilies families = common::get_sql_types();
  return common::is_in_families(families, type, {std::string(family)});
}

// ---- Null markers -------------------------------------------------------------------------

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  const long cp = common::decode_utf8(s, i);
  if (cp >= 0) return static_cast<char32_t>(cp);
  i = start + 1;
  return static_cast<unsigned char>(s[start]);
}

namespace {

// What Python's "\s" matches in a text pattern: the code points for which str.isspace() holds.
constexpr const char* PY_SPACE =
    "[\\t\\n\\x{0b}\\f\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}"
    "\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";

// The null pattern, compiled once and shared (matching does not change compiled code).
class NullPattern {
 public:
  NullPattern() {
    std::string pattern = std::string("^(") + PY_SPACE + "*";
    for (const std::string& marker : common::NULL_VALUES) pattern += "|" + marker;
    pattern += ")$";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                          &error, &offset, nullptr);
    if (code_ == nullptr) throw common::RuntimeError("invalid null-marker pattern: " + pattern);
    // Every text value of a sample is matched: compile to machine code where supported (the
    // interpreter serves otherwise).
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~NullPattern() { pcre2_code_free(code_); }
  NullPattern(const NullPattern&) = delete;
  NullPattern& operator=(const NullPattern&) = delete;

  bool matches(std::string_view text) const {
    // One match block per thread, reused for every value.
    thread_local const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, data.get(), nullptr);
    return rc >= 0;  // no match, and bytes that are not UTF-8, are no null marker
  }

 private:
  pcre2_code* code_ = nullptr;
};

}  // namespace

bool is_null_text(std::string_view text) {
  static const NullPattern pattern;
  return pattern.matches(text);
}

// ---- Text forms ---------------------------------------------------------------------------

namespace {

// The shortest text of a single-precision value, laid out as the double forms are: positional
// from 1e-4 up to 1e16, exponent form outside ("1e-05", "1.5e+20").
std::string shortest_float32_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);  // "-1.5e+20"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  if (const auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+',
                       std::abs(exponent));
  }
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits)
    return sign + digits + std::string(int_digits - digits.size(), '0') + ".0";
  return sign + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

std::string blob_text(const std::string& data) {
  std::string out;
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') out += ch;
    else out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

}  // namespace

std::string engine_text(const Value& value, const engine::DataType& type) {
  switch (value.kind()) {
    case Value::Kind::STRING: return value.as_string();
    case Value::Kind::BOOL: return value.as_bool() ? "true" : "false";
    case Value::Kind::INT: return std::to_string(value.as_int());
    case Value::Kind::FLOAT: {
      const double d = value.as_float();
      if (engine::is_integer_type(type.id) && std::isfinite(d) && d == std::trunc(d))
        return fmt::format("{:.0f}", d);
      if (type.id == DUCKDB_TYPE_FLOAT) return shortest_float32_text(static_cast<float>(d));
      return engine::spark_double_text(d);
    }
    case Value::Kind::DECIMAL: return value.as_decimal().text;
    case Value::Kind::BYTES: return blob_text(value.as_bytes().data);
    default: return engine::py_str(value);
  }
}

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

std::string cell_text(const Series& series, std::size_t row) {
  switch (series.dtype()) {
    case DType::INT64: return std::to_string(series.int64_values()[row]);
    case DType::FLOAT64: return common::py_float_repr(series.float64_values()[row]);
    case DType::BOOL: return series.bool_values()[row] ? "True" : "False";
    case DType::OBJECT: {
      const Value& v = series.object_values()[row];
      if (v.kind() == Value::Kind::STRING) return v.as_string();
      return engine::py_str(v);
    }
    default: return engine::py_str(series.at(row));
  }
}

double mean_text_length(const Series& series) {
  if (series.size() == 0) return std::nan("");
  double total = 0;
  for (std::size_t row = 0; row < series.size(); ++row)
    total += static_cast<double>(count_characters(cell_text(series, row)));
  return total / static_cast<double>(series.size());
}

// ---- Codes by order of first appearance ---------------------------------------------------

namespace {

template <class Key, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>, class Get,
          class Missing>
ValueCodes encode_with(std::size_t n, Get get, Missing is_missing) {
  ValueCodes out;
  out.codes.resize(n);
  std::unordered_map<Key, std::int32_t, Hash, Eq> seen;
  seen.reserve(64);
  for (std::size_t row = 0; row < n; ++row) {
    if (is_missing(row)) {
      out.codes[row] = ValueCodes::MISSING_CODE;
      ++out.missing;
      continue;
    }
    const auto [it, added] = seen.try_emplace(get(row), static_cast<std::int32_t>(seen.size()));
    if (added) out.first_row.push_back(row);
    out.codes[row] = it->second;
  }
  return out;
}

struct ValuePtrHash {
  std::size_t operator()(const Value* v) const { return v->hash(); }
};
struct ValuePtrEq {
  bool operator()(const Value* a, const Value* b) const { return *a == *b; }
};

}  // namespace

ValueCodes encode_values(const Series& series) {
  const std::size_t n = series.size();
  switch (series.dtype()) {
    case DType::INT64:
    case DType::DATETIME64: {
      const auto& v = series.int64_values();
      const bool dates = series.dtype() == DType::DATETIME64;
      return encode_with<std::int64_t>(
          n, [&](std::size_t r) { return v[r]; },
          [&](std::size_t r) { return dates && v[r] == engine::Timestamp::NAT; });
    }
    case DType::FLOAT64: {
      const auto& v = series.float64_values();
      // +0.0 and -0.0 are one value.
      return encode_with<double>(
          n, [&](std::size_t r) { return v[r] == 0.0 ? 0.0 : v[r]; },
          [&](std::size_t r) { return std::isnan(v[r]); });
    }
    case DType::BOOL: {
      const auto& v = series.bool_values();
      return encode_with<std::uint8_t>(
          n, [&](std::size_t r) { return v[r]; }, [](std::size_t) { return false; });
    }
    case DType::OBJECT: {
      const auto& v = series.object_values();
      return encode_with<const Value*, ValuePtrHash, ValuePtrEq>(
          n, [&](std::size_t r) { return &v[r]; },
          [&](std::size_t r) { return v[r].is_missing(); });
    }
  }
  throw common::TypeError("unsupported column type");
}

}  // namespace torma::vex
