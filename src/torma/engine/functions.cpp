#include "torma/engine/functions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "torma/common/functions_enum.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"
#include "torma/engine/categorical_stats.h"
#include "torma/engine/count_maps.h"
#include "torma/engine/csv_reading.h"
#include "torma/engine/row_ids.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/exact_aggregates.h"
#include "torma/engine/exact_moments.h"
#include "torma/engine/integer_casts.h"
#include "torma/engine/spark_casts.h"
#include "torma/engine/translator.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

using Args = std::vector<CallArgument>;

constexpr const char* kDefaultPattern = "yyyy-MM-dd HH:mm:ss";

// The pattern argument as DuckDB's: the strftime format, or for parsing the list of formats
// that read what the pattern reads (see torma_to_timestamp).
std::string pattern_arg(const Args& a, std::size_t i, const char* function, bool for_parsing) {
  if (i < a.size() && !a[i].literal) {
    throw SQLError(fmt::format("The datetime pattern of {} must be a string literal", function), a[i].spark_text);
  }
  const std::string pattern = i < a.size() ? *a[i].literal : kDefaultPattern;
  const std::string format = java_pattern_to_strftime(pattern, for_parsing);
  if (!for_parsing) return quote_literal(format);
  std::vector<std::string> formats{format};
  // DuckDB's %z does not read "Z", which the offset letters read as UTC: the same format with a
  // literal Z in its place is tried as well.
  if (const auto at = format.find("%z"); at != std::string::npos) {
    std::string utc = format;
    utc.replace(at, 2, "Z");
    formats.push_back(std::move(utc));
  }
  // A declared format loses its fraction of the second where it ends with one (".%f" or
  // ".%fZ"): a pattern that ends with its seconds reads such a fraction after them too.
  if (format.ends_with("%S")) {
    formats.push_back(format + ".%f");
    formats.push_back(format + ".%fZ");
  }
  if (formats.size() == 1) return quote_literal(format);
  std::string list;
  for (const std::string& f : formats) list += (list.empty() ? "" : ", ") + quote_literal(f);
  return "[" + list + "]";
}

// `timestamp_sql` written with the pattern argument (see java_pattern_format_sql).
std::string format_arg(const Args& a, std::size_t i, const char* function, const std::string& timestamp_sql) {
  if (i < a.size() && !a[i].literal) {
    throw SQLError(fmt::format("The datetime pattern of {} must be a string literal", function), a[i].spark_text);
  }
  return java_pattern_format_sql(i < a.size() ? *a[i].literal : kDefaultPattern, timestamp_sql);
}

std::string join_sql(const Args& a, std::size_t from, const char* sep) {
  std::string r;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (i > from) r += sep;
    r += a[i].sql;
  }
  return r;
}

// first(x[, ignoreNulls]) and last(...), as aggregates or over a window.
std::string first_last(const char* which, const Args& a, const std::string& over) {
  bool ignore_nulls = false;
  if (a.size() > 1) {
    const std::string flag = torma::common::ascii_lower(a[1].spark_text);
    if (flag != "true" && flag != "false") {
      throw SQLError(fmt::format("The second argument of {} must be true or false", which), a[1].spark_text);
    }
    ignore_nulls = flag == "true";
  }
  if (!over.empty()) {
    return fmt::format("{}_value({}{}) {}", which, a[0].sql, ignore_nulls ? " IGNORE NULLS" : "", over);
  }
  if (ignore_nulls) return fmt::format("{0}({1}) FILTER (WHERE ({1}) IS NOT NULL)", which, a[0].sql);
  return fmt::format("{}({})", which, a[0].sql);
}

// A Java regular-expression replacement ($n groups, backslash escapes) -> RE2's (\n groups).
std::string java_replacement(const std::string& java) {
  std::string out;
  for (std::size_t i = 0; i < java.size(); ++i) {
    const char c = java[i];
    if (c == '\\' && i + 1 < java.size()) {
      const char next = java[++i];
      if (next == '\\') out += "\\\\";
      else out += next;
    } else if (c == '$' && i + 1 < java.size() && std::isdigit(static_cast<unsigned char>(java[i + 1]))) {
      out += '\\';
      out += java[++i];
    } else if (c == '$') {
      throw SQLError("Named groups and a lone '$' are not supported in replacements", java);
    } else if (c == '\\') {
      throw SQLError("A replacement cannot end with a backslash", java);
    } else {
      out += c;
    }
  }
  return out;
}

// The column name Spark gives a struct field made from an attribute ("a", "t.a", "`a b`").
std::optional<std::string> column_name_of(const std::string& spark_text) {
  const auto parts = common::spark_sql::split_attribute(spark_text);
  if (!parts) return std::nullopt;
  // A plain part is a word: a letter or "_", then letters, digits or "_".
  for (const auto& part : *parts) {
    if (part.quoted) continue;
    const auto first = static_cast<unsigned char>(part.name.front());
    if (!(std::isalpha(first) || first == '_')) return std::nullopt;
    for (const char c : part.name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
    }
  }
  return parts->back().name;
}

// Spark's sum and avg: for doubles and floats the exact aggregate (exact_aggregates.h), whose
// result does not depend on the rows' order or on DuckDB's threads; for integers and decimals
// DuckDB's own, which is exact already and keeps their result types. Both are written, in a
// struct, and the field picked by the argument's type, which DuckDB folds when it binds (an
// unpicked exact aggregate reads nothing). The type is read through min(x) in a plain
// aggregate, where the bare argument may not be grouped.
// Over a window the exact result is that of the frame's list (exact_aggregates.h), and each
// side reads only the values of its type (the other's argument folds to NULL).
std::string exact_or_own(const char* exact, const char* own, const Args& a, const AggregateClauses& c) {
  const std::string x = a[0].sql;
  const std::string distinct = c.distinct ? "DISTINCT " : "";
  std::string after;
  for (const std::string* clause : {&c.filter, &c.over}) {
    if (!clause->empty()) after += " " + *clause;
  }
  // An argument of evident type needs one side only.
  if (c.evident_type == "INTEGER") return fmt::format("{}({}{}){}", own, distinct, x, after);
  if (c.evident_type == "DOUBLE" && c.over.empty()) {
    return fmt::format("torma_exact_{}({}{}){}", exact, distinct, x, after);
  }
  if (c.over.empty()) {
    return fmt::format(
        "struct_extract({{'f': torma_exact_{0}({2}{3}){4}, 'o': {1}({2}{3}){4}}}, "
        "CASE WHEN typeof(min({3})) IN ('DOUBLE', 'FLOAT') THEN 'f' ELSE 'o' END)",
        exact, own, distinct, x, after);
  }
  const std::string floating = fmt::format("typeof({}) IN ('DOUBLE', 'FLOAT')", x);
  return fmt::format(
      "struct_extract({{'f': torma_exact_list_{0}(list({2}CASE WHEN {4} THEN {3} END){5}), "
      "'o': {1}({2}CASE WHEN {4} THEN NULL ELSE {3} END){5}}}, CASE WHEN {4} THEN 'f' ELSE 'o' END)",
      exact, own, distinct, x, floating, after);
}

std::string datetime_field(const char* field, const Args& a) {
  return fmt::format("{}(TRY_CAST({} AS TIMESTAMP))", field, a[0].sql);
}

// Spark's functions, by lower-case name. Functions DuckDB has with Spark's meaning (lead, lag,
// least, greatest, coalesce, if, ...) need no entry: their calls pass unchanged.
const std::vector<SparkFunction>& table() {
  static const std::vector<SparkFunction> functions = {
      // Datetime: Java patterns become strftime formats at translation time.
      {"date_format", 2, 2,
       [](const Args& a, const std::string&) {
         // Spark casts a text argument to a timestamp first.
         return format_arg(a, 1, "date_format", fmt::format("TRY_CAST({} AS TIMESTAMP)", a[0].sql));
       }},
      {"to_timestamp", 1, 2,
       [](const Args& a, const std::string&) {
         if (a.size() == 1) return fmt::format("TRY_CAST({} AS TIMESTAMP)", a[0].sql);
         return fmt::format("torma_to_timestamp({}, {})", a[0].sql, pattern_arg(a, 1, "to_timestamp", true));
       }},
      {"unix_timestamp", 0, 2,
       [](const Args& a, const std::string&) {
         if (a.empty()) return std::string("CAST(floor(epoch(current_timestamp)) AS BIGINT)");
         return fmt::format("CAST(floor(epoch(torma_to_timestamp({}, {}))) AS BIGINT)", a[0].sql,
                            pattern_arg(a, 1, "unix_timestamp", true));
       }},
      {"from_unixtime", 1, 2,
       [](const Args& a, const std::string&) {
         return format_arg(a, 1, "from_unixtime",
                           fmt::format("make_timestamp(CAST(floor({}) AS BIGINT) * 1000000)", a[0].sql));
       }},
      {"datediff", 2, 2,
       [](const Args& a, const std::string&) {
         return fmt::format("date_diff('day', TRY_CAST({} AS DATE), TRY_CAST({} AS DATE))", a[1].sql, a[0].sql);
       }},
      // Maps: the value, or NULL for a missing key; arrays: 1-based, negative from the end, NULL
      // out of range. DuckDB's subscript does both.
      {"element_at", 2, 2, [](const Args& a, const std::string&) { return fmt::format("({})[{}]", a[0].sql, a[1].sql); }},
      // Row ids: unique, 0-based (row_ids.h). Not a window function: DuckDB computes a window
      // even when nothing reads it, and `row_number() OVER ()` runs through its streaming window
      // operator, which shares one state across the pipelines of a UNION ALL input (rows
      // numbered twice, and a race that can crash the process with several threads).
      {"monotonically_increasing_id", 0, 0, [](const Args&, const std::string&) { return std::string("torma_row_id()"); }},
      // A stable 32-bit integer from DuckDB's 64-bit hash of the arguments.
      {"hash", 1, -1,
       [](const Args& a, const std::string&) {
         return fmt::format("CAST(CAST(hash({}) >> 32 AS BIGINT) - 2147483648 AS INTEGER)", join_sql(a, 0, ", "));
       }},
      {"isnan", 1, 1,
       [](const Args& a, const std::string&) {
         return fmt::format("coalesce(isnan(TRY_CAST({} AS DOUBLE)), false)", a[0].sql);
       }},
      {"isnull", 1, 1, [](const Args& a, const std::string&) { return fmt::format("(({}) IS NULL)", a[0].sql); }},
      {"isnotnull", 1, 1,
       [](const Args& a, const std::string&) { return fmt::format("(({}) IS NOT NULL)", a[0].sql); }},
      // Spark's collections skip NULLs and give an empty array for no values.
      {"collect_list", 1, 1,
       [](const Args& a, const std::string& over) {
         return fmt::format("coalesce(list({0}) FILTER (WHERE ({0}) IS NOT NULL) {1}, [])", a[0].sql, over);
       },
       true},
      {"collect_set", 1, 1,
       [](const Args& a, const std::string& over) {
         return fmt::format("coalesce(list(DISTINCT {0}) FILTER (WHERE ({0}) IS NOT NULL) {1}, [])", a[0].sql, over);
       },
       true},
      // size(NULL) is -1 (Spark's default).
      {"size", 1, 1, [](const Args& a, const std::string&) { return fmt::format("coalesce(len({}), -1)", a[0].sql); }},
      // Spark's concat is NULL when any argument is NULL: DuckDB's || operator.
      {"concat", 1, -1, [](const Args& a, const std::string&) { return "(" + join_sql(a, 0, " || ") + ")"; }},
      {"substring", 2, 3,
       [](const Args& a, const std::string&) { return "torma_substring(" + join_sql(a, 0, ", ") + ")"; }},
      {"substr", 2, 3,
       [](const Args& a, const std::string&) { return "torma_substring(" + join_sql(a, 0, ", ") + ")"; }},
      // Natural logarithm (or log base b), NULL for non-positive input.
      {"log", 1, 2, [](const Args& a, const std::string&) { return "torma_log(" + join_sql(a, 0, ", ") + ")"; }},
      {"ln", 1, 1, [](const Args& a, const std::string&) { return "torma_log(" + a[0].sql + ")"; }},
      {"log10", 1, 1, [](const Args& a, const std::string&) { return "torma_log(10, " + a[0].sql + ")"; }},
      {"log2", 1, 1, [](const Args& a, const std::string&) { return "torma_log(2, " + a[0].sql + ")"; }},
      // Spark's sqrt of a negative number is NaN (DuckDB raises an error).
      {"sqrt", 1, 1,
       [](const Args& a, const std::string&) {
         return fmt::format("CASE WHEN ({0}) < 0 THEN CAST('NaN' AS DOUBLE) ELSE sqrt({0}) END", a[0].sql);
       }},
      // floor and ceil give BIGINT in Spark.
      {"floor", 1, 1,
       [](const Args& a, const std::string&) { return fmt::format("TRY_CAST(floor({}) AS BIGINT)", a[0].sql); }},
      {"ceil", 1, 1,
       [](const Args& a, const std::string&) { return fmt::format("TRY_CAST(ceil({}) AS BIGINT)", a[0].sql); }},
      {"ceiling", 1, 1,
       [](const Args& a, const std::string&) { return fmt::format("TRY_CAST(ceil({}) AS BIGINT)", a[0].sql); }},
      // Rounding half to even.
      {"bround", 1, 2,
       [](const Args& a, const std::string&) {
         return fmt::format("round_even({}, {})", a[0].sql, a.size() > 1 ? a[1].sql : "0");
       }},
      // Spark's moments are those of the population: skewness sqrt(n) m3 / m2^1.5 and excess
      // kurtosis n m4 / m2^2 - 3, NULL when every value is the same. DuckDB's skewness is the
      // sample's (adjusted by sqrt(n (n - 1)) / (n - 2), NULL below three values).
      {"skewness", 1, 1,
       [](const Args& a, const std::string& over) {
         return fmt::format(
             "CASE WHEN var_pop({0}) {1} = 0 THEN NULL WHEN count({0}) {1} = 2 THEN CAST(0 AS DOUBLE) "
             "ELSE skewness({0}) {1} * (count({0}) {1} - 2) / sqrt(count({0}) {1} * (count({0}) {1} - 1)) END",
             a[0].sql, over);
       },
       true},
      {"kurtosis", 1, 1,
       [](const Args& a, const std::string& over) { return fmt::format("kurtosis_pop({}) {}", a[0].sql, over); },
       true},
      {"percentile", 2, 2,
       [](const Args& a, const std::string& over) {
         return fmt::format("quantile_cont({}, {}) {}", a[0].sql, a[1].sql, over);
       },
       true},
      // Spark's optional relative standard deviation only tunes the estimate.
      {"approx_count_distinct", 1, 2,
       [](const Args& a, const std::string& over) {
         return fmt::format("approx_count_distinct({}) {}", a[0].sql, over);
       },
       true},
      // first/last with ignoreNulls.
      {"first", 1, 2, [](const Args& a, const std::string& over) { return first_last("first", a, over); }, true},
      {"first_value", 1, 2, [](const Args& a, const std::string& over) { return first_last("first", a, over); }, true},
      {"last", 1, 2, [](const Args& a, const std::string& over) { return first_last("last", a, over); }, true},
      {"last_value", 1, 2, [](const Args& a, const std::string& over) { return first_last("last", a, over); }, true},
      {"nvl", 2, 2, [](const Args& a, const std::string&) { return "coalesce(" + join_sql(a, 0, ", ") + ")"; }},
      {"nvl2", 3, 3,
       [](const Args& a, const std::string&) {
         return fmt::format("CASE WHEN ({}) IS NOT NULL THEN {} ELSE {} END", a[0].sql, a[1].sql, a[2].sql);
       }},
      // Text: Spark's regexp_replace replaces every match, and its replacement writes groups as
      // $n and escapes with a backslash.
      {"regexp_replace", 3, 3,
       [](const Args& a, const std::string&) {
         const std::string replacement = a[2].literal ? quote_literal(java_replacement(*a[2].literal)) : a[2].sql;
         return fmt::format("regexp_replace({}, {}, {}, 'g')", a[0].sql, a[1].sql, replacement);
       }},
      // Spark's group index defaults to 1.
      {"regexp_extract", 2, 3,
       [](const Args& a, const std::string&) {
         return fmt::format("regexp_extract({}, {}, {})", a[0].sql, a[1].sql, a.size() > 2 ? a[2].sql : "1");
       }},
      // Spark splits on a regular expression.
      {"split", 2, 2,
       [](const Args& a, const std::string&) { return fmt::format("string_split_regex({}, {})", a[0].sql, a[1].sql); }},
      // NULL elements are skipped, or replaced when a replacement is given.
      {"array_join", 2, 3,
       [](const Args& a, const std::string&) {
         if (a.size() == 2) return fmt::format("array_to_string({}, {})", a[0].sql, a[1].sql);
         return fmt::format("array_to_string(list_transform({}, lambda torma_e: coalesce(torma_e, {})), {})", a[0].sql,
                            a[2].sql, a[1].sql);
       }},
      {"named_struct", 2, -1,
       [](const Args& a, const std::string&) {
         if (a.size() % 2 != 0) throw SQLError("named_struct expects an even number of arguments", "named_struct");
         std::string r = "struct_pack(";
         for (std::size_t i = 0; i < a.size(); i += 2) {
           if (!a[i].literal) throw SQLError("The field names of named_struct must be string literals", a[i].spark_text);
           r += (i ? ", " : "") + quote_identifier(*a[i].literal) + " := " + a[i + 1].sql;
         }
         return r + ")";
       }},
      // Fields are named after the columns given, col1, col2, ... for other expressions.
      {"struct", 1, -1,
       [](const Args& a, const std::string&) {
         std::string r = "struct_pack(";
         for (std::size_t i = 0; i < a.size(); ++i) {
           const std::optional<std::string> name = column_name_of(a[i].spark_text);
           r += (i ? ", " : "") + quote_identifier(name ? *name : "col" + std::to_string(i + 1)) + " := " + a[i].sql;
         }
         return r + ")";
       }},
      // Datetime fields: Spark casts text to a timestamp first.
      {"year", 1, 1, [](const Args& a, const std::string&) { return datetime_field("year", a); }},
      {"quarter", 1, 1, [](const Args& a, const std::string&) { return datetime_field("quarter", a); }},
      {"month", 1, 1, [](const Args& a, const std::string&) { return datetime_field("month", a); }},
      {"day", 1, 1, [](const Args& a, const std::string&) { return datetime_field("day", a); }},
      {"dayofmonth", 1, 1, [](const Args& a, const std::string&) { return datetime_field("dayofmonth", a); }},
      {"dayofyear", 1, 1, [](const Args& a, const std::string&) { return datetime_field("dayofyear", a); }},
      {"weekofyear", 1, 1, [](const Args& a, const std::string&) { return datetime_field("weekofyear", a); }},
      {"hour", 1, 1, [](const Args& a, const std::string&) { return datetime_field("hour", a); }},
      {"minute", 1, 1, [](const Args& a, const std::string&) { return datetime_field("minute", a); }},
      {"second", 1, 1, [](const Args& a, const std::string&) { return datetime_field("second", a); }},
      // Spark counts Sunday as 1 and Saturday as 7 (DuckDB: 0 to 6); weekday is 0 on Monday.
      {"dayofweek", 1, 1, [](const Args& a, const std::string&) { return "(" + datetime_field("dayofweek", a) + " + 1)"; }},
      {"weekday", 1, 1, [](const Args& a, const std::string&) { return "(" + datetime_field("isodow", a) + " - 1)"; }},
      {"to_date", 1, 2,
       [](const Args& a, const std::string&) {
         if (a.size() == 1) return fmt::format("CAST(TRY_CAST({} AS TIMESTAMP) AS DATE)", a[0].sql);
         return fmt::format("CAST(torma_to_timestamp({}, {}) AS DATE)", a[0].sql, pattern_arg(a, 1, "to_date", true));
       }},
      // A number of days (DuckDB's date_add takes an interval).
      {"date_add", 2, 2,
       [](const Args& a, const std::string&) {
         return fmt::format("(CAST(TRY_CAST({} AS TIMESTAMP) AS DATE) + CAST({} AS INTEGER))", a[0].sql, a[1].sql);
       }},
      {"date_sub", 2, 2,
       [](const Args& a, const std::string&) {
         return fmt::format("(CAST(TRY_CAST({} AS TIMESTAMP) AS DATE) - CAST({} AS INTEGER))", a[0].sql, a[1].sql);
       }},
      {"months_between", 2, 3,
       [](const Args& a, const std::string&) {
         return fmt::format("torma_months_between(TRY_CAST({} AS TIMESTAMP), TRY_CAST({} AS TIMESTAMP), {})", a[0].sql,
                            a[1].sql, a.size() > 2 ? a[2].sql : "true");
       }},
      // An actual value of the data: the smallest with at least the fraction p of values below
      // or at it (DuckDB's quantile_disc picks the same element).
      {"percentile_approx", 2, 3,
       [](const Args& a, const std::string&) { return fmt::format("quantile_disc({}, {})", a[0].sql, a[1].sql); }},
      {"approx_percentile", 2, 3,
       [](const Args& a, const std::string&) { return fmt::format("quantile_disc({}, {})", a[0].sql, a[1].sql); }},
      // Spark's map(k1, v1, k2, v2, ...).
      {"map", 0, -1,
       [](const Args& a, const std::string&) {
         if (a.size() % 2 != 0) throw SQLError("map expects a positive even number of arguments", "map");
         std::string r = "MAP {";
         for (std::size_t i = 0; i < a.size(); i += 2) r += (i ? ", " : "") + a[i].sql + ": " + a[i + 1].sql;
         return r + "}";
       }},
      {"array", 0, -1, [](const Args& a, const std::string&) { return "list_value(" + join_sql(a, 0, ", ") + ")"; }},
  };
  return functions;
}

// Spark's variances and standard deviations, of the values as doubles (exact_moments.h); over a
// window, of the frame's list.
std::string exact_moment(const char* kind, const Args& a, const AggregateClauses& c) {
  const std::string value = fmt::format("{}CAST({} AS DOUBLE)", c.distinct ? "DISTINCT " : "", a[0].sql);
  const std::string filter = c.filter.empty() ? "" : " " + c.filter;
  if (c.over.empty()) return fmt::format("torma_exact_{}({}){}", kind, value, filter);
  return fmt::format("torma_exact_list_{}(list({}){} {})", kind, value, filter, c.over);
}

const std::vector<SparkAggregate>& aggregate_table() {
  static const std::vector<SparkAggregate> aggregates = {
      {"sum", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_or_own("sum", "sum", a, c); }},
      {"avg", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_or_own("avg", "avg", a, c); }},
      {"mean", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_or_own("avg", "avg", a, c); }},
      {"var_samp", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("var_samp", a, c); }},
      {"variance", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("var_samp", a, c); }},
      {"var_pop", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("var_pop", a, c); }},
      {"stddev_samp", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("stddev_samp", a, c); }},
      {"stddev", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("stddev_samp", a, c); }},
      {"std", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("stddev_samp", a, c); }},
      {"stddev_pop", 1, 1, [](const Args& a, const AggregateClauses& c) { return exact_moment("stddev_pop", a, c); }},
  };
  return aggregates;
}

// DuckDB's round(DOUBLE, INTEGER) for `digits` >= 0: the value itself where scaling overflows.
double round_to_digits(double value, double digits) {
  // The powers a double's digits can ask for, taken once: pow costs more than the rest of the
  // rounding, and it runs twice for every value of every rounded column.
  static const std::array<double, 400> powers = [] {
    std::array<double, 400> p{};
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = std::pow(10.0, static_cast<double>(k));
    return p;
  }();
  const double modifier = digits >= 0 && digits < static_cast<double>(powers.size()) && digits == std::floor(digits)
                              ? powers[static_cast<std::size_t>(digits)]
                              : std::pow(10.0, digits);
  const double rounded = std::round(value * modifier) / modifier;
  return std::isinf(rounded) || std::isnan(rounded) ? value : rounded;
}

// A double rounded to 11 significant digits, then to 9; NULL, zero and non-finite values
// unchanged. A function of its own rather than an SQL
// expression: written in SQL the value appears six times, and a nested value (a feature over
// other features) multiplies into an expression whose planning dominates a short query.
void numeric_rounding(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const duckdb_vector values = duckdb_data_chunk_get_vector(input, 0);
  const auto* in = static_cast<const double*>(duckdb_vector_get_data(values));
  const std::uint64_t* validity = duckdb_vector_get_validity(values);
  auto* out = static_cast<double*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    if (!is_valid(validity, row)) {
      set_null(output, row);
      continue;
    }
    const double d = in[row];
    if (!std::isfinite(d) || d == 0) {
      out[row] = d;
      continue;
    }
    const double magnitude = std::floor(std::log10(std::abs(d)));
    out[row] = round_to_digits(round_to_digits(d, std::max(0.0, 11 - magnitude)), std::max(0.0, 9 - magnitude));
  }
}

void register_numeric_rounding(duckdb_connection connection) {
  register_scalar_function(connection, "torma_numeric_rounding_of", {duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE)},
                           duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE), numeric_rounding);
}

}  // namespace

const SparkFunction* find_spark_function(std::string_view lower_name) {
  static const std::unordered_map<std::string_view, const SparkFunction*> index = [] {
    std::unordered_map<std::string_view, const SparkFunction*> m;
    for (const SparkFunction& f : table()) m.emplace(f.name, &f);
    return m;
  }();
  const auto it = index.find(lower_name);
  return it == index.end() ? nullptr : it->second;
}

const SparkAggregate* find_spark_aggregate(std::string_view lower_name) {
  for (const SparkAggregate& f : aggregate_table()) {
    if (f.name == lower_name) return &f;
  }
  return nullptr;
}

const std::vector<FunctionInstaller>& function_installers() {
  static const std::vector<FunctionInstaller> installers = {
      // A timestamp or date passes through; a text is read with the (strptime) format `f`, or the
      // first of a list of formats that reads it, as Spark's current parser reads it: a format
      // reads a text only when it reads all of it (blanks around it aside), so a text with
      // anything left over ("03/10/2024 04:12 PM" read as "%m/%d/%Y %H:%M") is NULL.
      // The value is bound once, as the parameter of a lambda over a one-element list: written
      // directly, the body names it twice and a nested call (a reading of a reading, a
      // difference of two) multiplies into a plan that grows exponentially with the depth.
      // DuckDB's strptime, which reads the text, is not reachable from a function of our own.
      {"CREATE OR REPLACE MACRO torma_to_timestamp(v, f) AS list_transform([v], lambda torma_value: CASE WHEN "
       "typeof(torma_value) IN ('TIMESTAMP', 'DATE', 'TIMESTAMP WITH TIME ZONE', 'TIMESTAMP_NS', 'TIMESTAMP_MS', "
       "'TIMESTAMP_S') THEN TRY_CAST(torma_value AS TIMESTAMP) ELSE CAST(try_strptime(CAST(torma_value AS "
       "VARCHAR), f) AS TIMESTAMP) END)[1]",
       {}},
      // Texts become timestamps as Spark reads them (offsets applied, NULL for what does not
      // read) and doubles become texts as Spark writes them, in casts and wherever DuckDB converts.
      {"", register_spark_casts},
      {"", register_row_ids},
      {"CREATE OR REPLACE MACRO torma_round_months(x, round_off) AS CASE WHEN round_off "
       "THEN floor(x * 1e8 + 0.5) / 1e8 ELSE x END",
       {}},
      // Spark's casts to integers (see the translator's CAST): truncation toward zero for numbers
      // and numeric text, epoch seconds for timestamps, NULL for what does not convert.
      {{}, register_integer_casts},
      // Spark counts position 0 as 1; a negative length gives the empty text.
      {"CREATE OR REPLACE MACRO torma_substring(s, p) AS substring(CAST(s AS VARCHAR), CASE WHEN p = 0 THEN 1 ELSE p "
       "END), (s, p, l) AS substring(CAST(s AS VARCHAR), CASE WHEN p = 0 THEN 1 ELSE p END, greatest(l, 0))",
       {}},
      // Whole months when both days of month agree or both are month ends; otherwise the day and
      // time difference counts in months of 31 days, rounded to 8 digits unless told not to.
      {"CREATE OR REPLACE MACRO torma_months_between(t1, t2, round_off) AS CASE "
       "WHEN day(t1) = day(t2) OR (CAST(t1 AS DATE) = last_day(t1) AND CAST(t2 AS DATE) = last_day(t2)) "
       "THEN CAST((year(t1) * 12 + month(t1)) - (year(t2) * 12 + month(t2)) AS DOUBLE) "
       "ELSE torma_round_months(((year(t1) * 12 + month(t1)) - (year(t2) * 12 + month(t2))) + "
       "((day(t1) - day(t2)) * 86400 + (epoch(t1) - epoch(date_trunc('day', t1))) - "
       "(epoch(t2) - epoch(date_trunc('day', t2)))) / 2678400.0, round_off) END",
       {}},
      // The rounding of derived numeric outputs: ten significant digits, so that sums taken in a
      // different order agree, but never fewer than the whole digits; NULL, NaN and infinities
      // pass. The result is a double. It rounds to twelve digits first: a value that lies on a
      // tie of the tenth digit (73.665078125) would otherwise go up or down with the last bit
      // that the summation order left.
      {"CREATE OR REPLACE MACRO torma_numeric_rounding(x) AS torma_numeric_rounding_of(TRY_CAST(x AS DOUBLE))",
       register_numeric_rounding},
      {"CREATE OR REPLACE MACRO torma_log(x) AS CASE WHEN x > 0 THEN ln(x) END, (b, x) AS CASE WHEN b > 0 AND x > 0 "
       "AND b <> 1 THEN ln(x) / ln(b) END",
       {}},
      // Count maps (count_maps.h). Values are counted by their text, as Spark's CAST(x AS STRING).
      {"CREATE OR REPLACE MACRO torma_value_counts(x) AS torma_value_counts_of_text(CAST(x AS VARCHAR))",
       register_value_counts},
      {{}, register_merge_counts},
      {{}, register_counts_entropy},
      {{}, register_counts_mode},
      {{}, register_counts_num_unique},
      // Tokens: lower-case runs of letters and digits. The separators' pattern is a parameter
      // with a default: written in the body, it would be compiled when the macro is created
      // (macros bind then), and its Unicode classes take a millisecond, a third of all the
      // installation; each call gets the same constant pattern all the same.
      {"CREATE OR REPLACE MACRO torma_token_counts(x, n, torma_token_separators := '[^\\p{L}\\p{N}]+') AS "
       "torma_ngram_counts(string_split_regex(lower(CAST(x AS VARCHAR)), torma_token_separators), CAST(n AS INTEGER))",
       register_token_counts},
      // Sums and averages of doubles that every run gives alike (exact_aggregates.h).
      {{}, register_exact_sums},
      {{}, register_exact_moments},
      // Per-category statistics (categorical_stats.h): categories by their text as the engine
      // casts it, numbers as doubles.
      {{}, register_categorical_stats},
      {fmt::format("CREATE OR REPLACE MACRO {}(c, n) AS torma_categorical_stats_of(CAST(c AS VARCHAR), "
                   "CAST(n AS DOUBLE))",
                   common::SQLFunctions::CATEGORICAL_STATS),
       {}},
      {{}, register_categorical_stats_merge},
      {fmt::format("CREATE OR REPLACE MACRO {}(m) AS torma_categorical_stats_merge_of(CAST(m AS {}))",
                   common::SQLFunctions::CATEGORICAL_STATS_MERGE_MAP, categorical_stats_type_sql()),
       {}},
      // The CSV reader's check of the text its integer columns were read from (csv_reading.h).
      {{}, csv::register_integer_text_check},
  };
  return installers;
}

void install_spark_functions(duckdb_connection connection) {
  // One transaction for all of them: committed one by one, each would pay a commit of the
  // catalogue, which costs more than creating the function.
  run_statement(connection, "BEGIN TRANSACTION");
  try {
    // First the C API functions, which the macros may call (macros bind when created), then
    // the macros in one statement: run one by one, each would pay a statement's own costs.
    std::string macros;
    for (const FunctionInstaller& f : function_installers()) {
      if (f.register_api) f.register_api(connection);
      if (!f.sql.empty()) macros += f.sql + ";\n";
    }
    run_statement(connection, macros, "the engine's functions");
  } catch (...) {
    try {
      run_statement(connection, "ROLLBACK");
    } catch (const SQLError&) {
      // The failure that ended the installation is the one to report.
    }
    throw;
  }
  run_statement(connection, "COMMIT");
}

}  // namespace torma::engine
