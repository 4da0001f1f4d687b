#pragma once
// Conversion of date formats written with percent directives ("%Y-%m-%d") into Spark SQL
// datetime patterns ("yyyy-MM-dd"). Header-only, so that the modules that parse time-index
// values with a user's format share the one conversion without linking each other.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torma/common/i18n.h"
#include "torma/common/json.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"

namespace torma::common {
namespace date_pattern_detail {

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes `suffix` where a regular expression "suffix$" would find it: at the very end, or
// just before one final line feed.
inline void remove_trailing(std::string& text, const std::string& suffix) {
  if (ends_with(text, suffix)) {
    text.erase(text.size() - suffix.size());
  } else if (ends_with(text, suffix + "\n")) {
    text.erase(text.size() - suffix.size() - 1, suffix.size());
  }
}

}  // namespace date_pattern_detail

// The pattern for a percent-directive format, or none for none or the empty text. A format
// led by "v2%" loses the "v2" and keeps its fractional seconds; any other format loses a
// trailing ".%f" or ".%fZ". Literal T and Z are quoted.
//
// Each directive becomes the pattern letters that read what the directive reads: month and
// weekday names in their short (%b "MMM", %a "E") and full (%B "MMMM", %A "EEEE") forms,
// microseconds as up to six fraction digits (%f "SSSSSS"), the zone name as "z" and the offset
// as "XXX". Hours of the half day (%I "h") and days of the year (%j "D") keep the single
// letter, which reads values with and without their leading zeros, as Python does.
//
// Formats are converted once, where they enter (the relationship document's time index, the
// profiling metadata's type conversions); everything after that holds the pattern only.
inline std::optional<std::string> convert_python_date_format(const std::optional<std::string>& fmt) {
  if (!fmt || fmt->empty()) return std::nullopt;
  std::string pattern = *fmt;
  if (pattern.rfind("v2%", 0) == 0) {
    pattern.erase(0, 2);
  } else {
    date_pattern_detail::remove_trailing(pattern, ".%f");
    date_pattern_detail::remove_trailing(pattern, ".%fZ");
  }
  // Order matters: "%Z" passes the quoting of literal Z as the placeholder "ttt".
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"%a", "E"},   {"%A", "EEEE"}, {"%d", "dd"},   {"%b", "MMM"}, {"%B", "MMMM"}, {"%m", "MM"},
      {"%Y", "yyyy"}, {"%y", "yy"},   {"%H", "HH"},   {"%I", "h"},   {"%p", "a"},    {"%M", "mm"},
      {"%S", "ss"},  {"%f", "SSSSSS"}, {"%Z", "ttt"}, {"%z", "XXX"}, {"%j", "D"},    {"%%", "%"},
      {"T", "'T'"},  {"Z", "'Z'"},    {"ttt", "z"},
  };
  for (const auto& [from, to] : kReplacements) date_pattern_detail::replace_all(pattern, from, to);
  return pattern;
}

// The Spark SQL reading of the date column `column_sql` (an escaped reference), stored with
// the Spark type `spark_type` ("StringType", "LongType", "DateType", ...), as a timestamp read
// with its declared `pattern`: the one conversion every role of a date column goes through
// (time index, prediction point, date features, lookups). A timestamp is taken as it is and a
// date as its midnight, as Spark's to_timestamp takes them; any other type is read through its
// text with the pattern, as Spark reads an integer such as 20240105 given to to_timestamp.
// Without a pattern the column is cast, as Spark casts it.
inline std::string date_column_timestamp_sql(const std::string& column_sql, const std::string& spark_type,
                                             const std::optional<std::string>& pattern) {
  if (spark_type == "TimestampType" || spark_type == "TimestampNTZType") return column_sql;
  if (spark_type == "DateType" || !pattern || pattern->empty()) return "CAST(" + column_sql + " AS TIMESTAMP)";
  return "to_timestamp(CAST(" + column_sql + " AS STRING), " + spark_string_literal(*pattern) + ")";
}

// The message for a value of a table's time index that its declared format (as written, in
// percent directives) does not read; `value` is the value as the source holds it.
inline std::string time_index_format_message(const std::string& table, const std::string& value,
                                             const std::string& column, const std::string& format) {
  return pyformat_percent(gettext("Time index format not correct in table %s. Found invalid value %s in column "
                                  "%s. expecting format as %s"),
                          {table, value, column, format});
}

// The time-index mapping (table name to [column, format or null, ...]) with every format
// converted to its pattern; other values are kept as they are.
inline Json time_index_with_patterns(const Json& time_index) {
  Json out = time_index;
  if (!out.is_object()) return out;
  for (auto& [table, entry] : out.items()) {
    if (entry.is_array() && entry.size() > 1 && entry[1].is_string()) {
      const auto pattern = convert_python_date_format(entry[1].get<std::string>());
      entry[1] = pattern ? Json(*pattern) : Json(nullptr);
    }
  }
  return out;
}

}  // namespace torma::common

namespace torma::common {

// The letters that follow "%" in the directives convert_python_date_format converts.
inline constexpr std::string_view DATE_DIRECTIVES = "aAbBdfHIjmMpSyYzZ%";

// The first directive of the percent-directive format `format` that the conversion does not
// know ("%Q", or a "%" that ends the format), or none when every directive is known.
inline std::optional<std::string> unknown_date_directive(const std::string& format) {
  for (std::size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at + 2)) {
    if (at + 1 == format.size()) return std::string("%");
    if (DATE_DIRECTIVES.find(format[at + 1]) == std::string_view::npos) return format.substr(at, 2);
  }
  return std::nullopt;
}

// The known directives as a user writes them: "%a, %A, ..., %%".
inline std::string date_directives_text() {
  std::string text;
  for (const char letter : DATE_DIRECTIVES) text += (text.empty() ? "%" : ", %") + std::string(1, letter);
  return text;
}

}  // namespace torma::common
