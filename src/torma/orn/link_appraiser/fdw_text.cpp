// Window and time-unit texts: the unit words, the two window templates and the two routes to
// a window's localised text (from a window list, from a window's English text).
#include <cstdlib>
#include <string>

#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/link_appraiser/link_appraiser.h"

namespace torma::orn::link_appraiser {
namespace {

constexpr const char* SHORT_TEMPLATE = "{start} {time_unit}";
constexpr const char* LONG_TEMPLATE = "{start} to {end} {time_unit}";

struct UnitWords {
  std::string_view name, singular, plural;
};
constexpr UnitWords UNIT_WORDS[] = {
    {"MILLISECOND", "millisecond", "milliseconds"}, {"SECOND", "second", "seconds"},
    {"MINUTE", "minute", "minutes"},                {"HOUR", "hour", "hours"},
    {"DAY", "day", "days"},                         {"WEEK", "week", "weeks"},
    {"MONTH", "month", "months"},                   {"QUARTER", "quarter", "quarters"},
    {"YEAR", "year", "years"},
};

const UnitWords& unit_words(std::string_view unit) {
  for (const auto& row : UNIT_WORDS) {
    if (row.name == unit) return row;
  }
  throw common::KeyError(common::pyrepr_str(unit));
}

// Python's int(word) for a word without blanks: an optional sign and decimal digits.
long long read_int(std::string_view word) {
  std::size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
  bool digits = i < word.size();
  for (std::size_t k = i; k < word.size(); ++k) digits = digits && word[k] >= '0' && word[k] <= '9';
  if (!digits) {
    throw common::ValueError("invalid literal for int() with base 10: " + common::pyrepr_str(word));
  }
  return std::strtoll(std::string(word).c_str(), nullptr, 10);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::int64_t magnitude(const Json& value, const char* what) {
  if (!value.is_number_integer()) throw common::TypeError(std::string("the window's ") + what + " must be an integer");
  const std::int64_t v = value.get<std::int64_t>();
  return v < 0 ? -v : v;
}

}  // namespace

std::string translate_timeunit(std::string_view unit, long long n, std::string_view language) {
  const UnitWords& row = unit_words(unit);
  return common::ntranslate(row.singular, row.plural, n, language);
}

std::string fill_named(std::string_view templ, const Json& variables) {
  if (!variables.is_object()) throw common::TypeError("format() argument after ** must be a mapping");
  std::string out;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if ((c == '{' || c == '}') && i + 1 < templ.size() && templ[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      const std::size_t close = templ.find('}', i);
      if (close == std::string_view::npos) throw common::ValueError("expected '}' before end of string");
      const std::string name(templ.substr(i + 1, close - i - 1));
      if (!variables.contains(name)) throw common::KeyError(common::pyrepr_str(name));
      out += common::pystr(variables[name]);
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<SingleFdwText> _single_fdw_formatted_string(const Json& feature_derivation_window) {
  if (feature_derivation_window.is_null()) return std::nullopt;
  const Json& w = feature_derivation_window;
  if (!w.is_array() || w.empty() || !w[0].is_number_integer()) {
    throw common::AssertionFailure("the window's start must be an integer");
  }
  if (w.size() < 3) throw common::IndexError("list index out of range");
  SingleFdwText text;
  const std::int64_t start = magnitude(w[0], "start");
  const std::int64_t end = magnitude(w[1], "end");
  const std::string unit = w[2].is_string() ? w[2].get<std::string>() : common::pystr(w[2]);
  text.formatted_fdw_str = end == 0 ? SHORT_TEMPLATE : LONG_TEMPLATE;
  text.n = end == 0 ? start : end;
  text.fdw_variables = Json::object();
  text.fdw_variables["start"] = start;
  text.fdw_variables["end"] = end;
  text.fdw_variables["time_unit"] = unit;
  std::string word;
  for (char ch : unit) word += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (text.n != 1) word += 's';
  Json english = text.fdw_variables;
  english["time_unit"] = word;
  text.fdw_str_en = fill_named(text.formatted_fdw_str, english);
  return text;
}

std::pair<std::string, Json> RelationshipQualityAssessor::_translate_fdw_str(std::string_view fdw_string,
                                                                            std::string_view time_unit) const {
  Json variables = Json::object();
  const auto words = split_words(fdw_string);
  if (words.size() == 4) {
    std::string format_str = common::translate(LONG_TEMPLATE, language);
    variables["start"] = std::string(words[0]);
    variables["end"] = std::string(words[2]);
    variables["time_unit"] = translate_timeunit(time_unit, read_int(words[2]), language);
    return {format_str, variables};
  }
  if (words.size() == 2) {
    std::string format_str = common::translate(SHORT_TEMPLATE, language);
    variables["start"] = std::string(words[0]);
    variables["time_unit"] = translate_timeunit(time_unit, read_int(words[0]), language);
    return {format_str, variables};
  }
  logger().error("encountered unknown fdw format during translation.");
  // The text itself then stands for the window (braces kept literal).
  std::string literal;
  for (char c : fdw_string) {
    literal += c;
    if (c == '{' || c == '}') literal += c;
  }
  return {literal, variables};
}

}  // namespace torma::orn::link_appraiser
