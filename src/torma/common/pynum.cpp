#include "torma/common/pynum.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::common {

namespace {

// Length of the whitespace character (as Python's str.strip sees it) at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) return 1;
  static constexpr std::string_view WIDE[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  for (const auto w : WIDE) {
    if (text.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

std::string_view strip(std::string_view text) {
  std::size_t n;
  while (!text.empty() && (n = space_at(text, 0)) > 0) text.remove_prefix(n);
  // Trailing: find the last non-space character by scanning forward.
  std::size_t end = 0, i = 0;
  while (i < text.size()) {
    if ((n = space_at(text, i)) > 0) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return text.substr(0, end);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digitpart ::= digit (["_"] digit)*, appended to `out` without underscores; returns the index
// after it, or `i` when there is none.
std::size_t digit_part(std::string_view text, std::size_t i, std::string& out) {
  if (i >= text.size() || !is_digit(text[i])) return i;
  out += text[i++];
  while (i < text.size()) {
    if (is_digit(text[i])) {
      out += text[i++];
    } else if (text[i] == '_' && i + 1 < text.size() && is_digit(text[i + 1])) {
      out += text[i + 1];
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> try_py_float(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "nan")) return negative ? -std::nan("") : std::nan("");
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // number ::= [digitpart] "." digitpart | digitpart ["."];  then [exponent]
  std::string cleaned;
  std::size_t i = digit_part(s, 0, cleaned);
  const bool has_integer = i > 0;
  bool has_fraction = false;
  if (i < s.size() && s[i] == '.') {
    cleaned += '.';
    const std::size_t after = digit_part(s, i + 1, cleaned);
    has_fraction = after > i + 1;
    i = after;
  }
  if (!has_integer && !has_fraction) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    cleaned += 'e';
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) cleaned += s[j++];
    const std::size_t after = digit_part(s, j, cleaned);
    if (after == j) return std::nullopt;
    i = after;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod rounds to +-HUGE_VAL or 0 as Python does.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    value = strtod_l(cleaned.c_str(), nullptr, c_locale);
  } else if (ec != std::errc() || end != cleaned.data() + cleaned.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double py_float(std::string_view text) {
  if (auto value = try_py_float(text)) return *value;
  throw ValueError("could not convert string to float: " + pyrepr_str(text));
}

PyIntParse parse_py_int(std::string_view text) {
  PyIntParse result;
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  if (digit_part(s, 0, digits) != s.size() || digits.empty()) return result;
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (negative && digits != "0") digits.insert(0, 1, '-');
  result.digits = digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    result.status = PyIntStatus::Ok;
    result.value = value;
  } else {
    result.status = PyIntStatus::Overflow;
  }
  return result;
}

std::int64_t py_int(std::string_view text) {
  const PyIntParse parsed = parse_py_int(text);
  switch (parsed.status) {
    case PyIntStatus::Ok: return parsed.value;
    case PyIntStatus::Overflow:
      throw ValueError("int too large to convert to 64-bit integer: " + pyrepr_str(text));
    case PyIntStatus::Invalid: break;
  }
  throw ValueError("invalid literal for int() with base 10: " + pyrepr_str(text));
}

}  // namespace torma::common
