#include "torma/engine/functions.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "torma/engine/errors.h"
#include "torma/engine/translator.h"

namespace torma::engine {
namespace {

using Args = std::vector<CallArgument>;

constexpr const char* kDefaultPattern = "yyyy-MM-dd HH:mm:ss";

std::string pattern_arg(const Args& a, std::size_t i, const char* function, bool for_parsing) {
  if (i >= a.size()) return quote_literal(java_pattern_to_strftime(kDefaultPattern, for_parsing));
  if (!a[i].literal) {
    throw SQLError(fmt::format("The datetime pattern of {} must be a string literal", function), a[i].spark_text);
  }
  return quote_literal(java_pattern_to_strftime(*a[i].literal, for_parsing));
}

std::string join_sql(const Args& a, std::size_t from, const char* sep) {
  std::string r;
  for (std::size_t i = from; i < a.size(); ++i) {
    if (i > from) r += sep;
    r += a[i].sql;
  }
  return r;
}

// Spark's functions, by lower-case name. Functions DuckDB has with Spark's meaning (lead, lag,
// least, greatest, coalesce, if, ...) need no entry: their calls pass unchanged.
const std::vector<SparkFunction>& table() {
  static const std::vector<SparkFunction> functions = {
      // Datetime: Java patterns become strftime formats at translation time.
      {"date_format", 2, 2,
       [](const Args& a, const std::string&) {
         // Spark casts a text argument to a timestamp first.
         return fmt::format("strftime(TRY_CAST({} AS TIMESTAMP), {})", a[0].sql,
                            pattern_arg(a, 1, "date_format", false));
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
         return fmt::format("strftime(make_timestamp(CAST(floor({}) AS BIGINT) * 1000000), {})", a[0].sql,
                            pattern_arg(a, 1, "from_unixtime", false));
       }},
      {"datediff", 2, 2,
       [](const Args& a, const std::string&) {
         return fmt::format("date_diff('day', TRY_CAST({} AS DATE), TRY_CAST({} AS DATE))", a[1].sql, a[0].sql);
       }},
      // Maps: the value, or NULL for a missing key.
      {"element_at", 2, 2,
       [](const Args& a, const std::string&) { return fmt::format("map_extract_value({}, {})", a[0].sql, a[1].sql); }},
      // Row ids: unique, 0-based.
      {"monotonically_increasing_id", 0, 0,
       [](const Args&, const std::string&) { return std::string("(row_number() OVER () - 1)"); }},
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
      {"floor", 1, 1,
       [](const Args& a, const std::string&) { return fmt::format("TRY_CAST(floor({}) AS BIGINT)", a[0].sql); }},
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

std::string cast_macro(const std::string& type) {
  return fmt::format(
      R"(CREATE OR REPLACE MACRO torma_cast_{0}(v) AS CASE )"
      R"(WHEN typeof(v) = 'VARCHAR' THEN CASE WHEN regexp_full_match(CAST(v AS VARCHAR), '\s*[+-]?[0-9]+\s*') )"
      R"(THEN TRY_CAST(trim(CAST(v AS VARCHAR)) AS {0}) ELSE TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS {0}) END )"
      R"(WHEN typeof(v) IN ('DOUBLE', 'FLOAT') OR typeof(v) LIKE 'DECIMAL%' THEN TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS {0}) )"
      R"(WHEN typeof(v) LIKE 'TIMESTAMP%' THEN TRY_CAST(floor(epoch(TRY_CAST(v AS TIMESTAMP))) AS {0}) )"
      R"(ELSE TRY_CAST(v AS {0}) END)",
      type);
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

const std::vector<FunctionInstaller>& function_installers() {
  static const std::vector<FunctionInstaller> installers = {
      // A timestamp or date passes through; text is parsed with the (strptime) format.
      {"CREATE OR REPLACE MACRO torma_to_timestamp(v, f) AS CASE WHEN typeof(v) IN ('TIMESTAMP', 'DATE', "
       "'TIMESTAMP WITH TIME ZONE', 'TIMESTAMP_NS', 'TIMESTAMP_MS', 'TIMESTAMP_S') THEN TRY_CAST(v AS TIMESTAMP) "
       "ELSE CAST(try_strptime(CAST(v AS VARCHAR), f) AS TIMESTAMP) END",
       {}},
      // Spark's casts to integers (see the translator's CAST): truncation toward zero for numbers
      // and numeric text, epoch seconds for timestamps, NULL for what does not convert.
      {cast_macro("tinyint"), {}},
      {cast_macro("smallint"), {}},
      {cast_macro("integer"), {}},
      {cast_macro("bigint"), {}},
      // Spark counts position 0 as 1; a negative length gives the empty text.
      {"CREATE OR REPLACE MACRO torma_substring(s, p) AS substring(CAST(s AS VARCHAR), CASE WHEN p = 0 THEN 1 ELSE p "
       "END), (s, p, l) AS substring(CAST(s AS VARCHAR), CASE WHEN p = 0 THEN 1 ELSE p END, greatest(l, 0))",
       {}},
      {"CREATE OR REPLACE MACRO torma_log(x) AS CASE WHEN x > 0 THEN ln(x) END, (b, x) AS CASE WHEN b > 0 AND x > 0 "
       "AND b <> 1 THEN ln(x) / ln(b) END",
       {}},
  };
  return installers;
}

void install_spark_functions(duckdb_connection connection) {
  for (const FunctionInstaller& f : function_installers()) {
    if (!f.sql.empty()) {
      duckdb_result result;
      if (duckdb_query(connection, f.sql.c_str(), &result) == DuckDBError) {
        std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
        duckdb_destroy_result(&result);
        throw SQLError(message, f.sql, f.sql);
      }
      duckdb_destroy_result(&result);
    }
    if (f.register_api) f.register_api(connection);
  }
}

}  // namespace torma::engine
