// The engine's casts to integers and its reading of timestamps with a pattern, beside the SQL
// macros they replace: the time DuckDB takes to prepare (bind, plan, optimise) a query with the
// call nested 1, 2, ... deep, and the time of one call over many rows.
//
//   nested_functions_bench [rows (5000000)] [deepest nesting (8)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "duckdb.h"
#include "torma/engine/functions.h"
#include "torma/engine/translator.h"

namespace {

using bench::Clock;
using bench::check;
using bench::seconds_since;

// The definitions as SQL macros, as the engine had them.
const char* const kMacros[] = {
    R"(CREATE MACRO macro_cast_bigint(v) AS CASE WHEN typeof(v) = 'VARCHAR' THEN CASE WHEN )"
    R"(regexp_full_match(CAST(v AS VARCHAR), '\s*[+-]?[0-9]+\s*') THEN TRY_CAST(trim(CAST(v AS VARCHAR)) AS bigint) )"
    R"(ELSE TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS bigint) END WHEN typeof(v) IN ('DOUBLE', 'FLOAT') OR typeof(v) )"
    R"(LIKE 'DECIMAL%' THEN TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS bigint) WHEN typeof(v) LIKE 'TIMESTAMP%' THEN )"
    R"(TRY_CAST(floor(epoch(TRY_CAST(v AS TIMESTAMP))) AS bigint) ELSE TRY_CAST(v AS bigint) END)",
    "CREATE MACRO macro_to_timestamp(v, f, r) AS CASE WHEN typeof(v) IN ('TIMESTAMP', 'DATE', "
    "'TIMESTAMP WITH TIME ZONE', 'TIMESTAMP_NS', 'TIMESTAMP_MS', 'TIMESTAMP_S') THEN TRY_CAST(v AS TIMESTAMP) "
    "ELSE CAST(coalesce(try_strptime(CAST(v AS VARCHAR), f), try_strptime(regexp_extract(CAST(v AS VARCHAR), r), f)) "
    "AS TIMESTAMP) END"};

duckdb_connection connection;

void run(const std::string& sql) {
  duckdb_result r;
  check(duckdb_query(connection, sql.c_str(), &r), &r, sql.substr(0, 80).c_str());
  duckdb_destroy_result(&r);
}

double best_of(int rounds, const std::function<void()>& f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

double prepare_seconds(const std::string& sql) {
  return best_of(3, [&] {
    duckdb_prepared_statement p;
    if (duckdb_prepare(connection, sql.c_str(), &p) == DuckDBError) {
      std::fprintf(stderr, "prepare failed: %s\n", duckdb_prepare_error(p));
      std::exit(1);
    }
    duckdb_destroy_prepare(&p);
  });
}

std::string replaced(std::string sql, const std::string& from, const std::string& to) {
  for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) sql.replace(at, from.size(), to);
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 5000000;
  const int deepest = argc > 2 ? std::atoi(argv[2]) : 8;
  duckdb_database db;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &connection) == DuckDBError) return 1;
  run("SET TimeZone = 'UTC'");
  torma::engine::install_spark_functions(connection);
  for (const char* m : kMacros) run(m);
  run(fmt::format("CREATE TABLE t AS SELECT CAST(i AS VARCHAR) || CASE WHEN i % 4 = 0 THEN '.5' ELSE '' END AS s, "
                  "i * 0.37 AS d, strftime(TIMESTAMP '2020-01-01' + INTERVAL (i * 37) SECOND, '%Y-%m-%d %H:%M:%S') || "
                  "CASE WHEN i % 3 = 0 THEN ' x' ELSE '' END AS ts FROM range({}) AS r(i)",
                  rows));

  std::printf("preparing a query with the call nested n deep (seconds; '-' not run once a step passed 2 s)\n");
  std::printf("%5s %14s %14s %14s %14s\n", "n", "cast macro", "cast function", "reading macro", "reading lambda");
  bool cast_macro_on = true, read_macro_on = true;
  for (int depth = 1; depth <= deepest; ++depth) {
    std::string cast = "s", read = "ts";
    for (int i = 0; i < depth; ++i) {
      cast = "CAST(" + cast + " AS BIGINT)";
      read = "unix_timestamp(to_timestamp(" + read + ", 'yyyy-MM-dd HH:mm:ss'), 'yyyy')";
    }
    const std::string cast_sql = torma::engine::translate_spark_sql("SELECT " + cast + " FROM t").sql;
    const std::string read_sql = torma::engine::translate_spark_sql("SELECT " + read + " FROM t").sql;
    const double cast_macro = cast_macro_on ? prepare_seconds(replaced(cast_sql, "torma_cast_bigint(", "macro_cast_bigint(")) : -1;
    const double read_macro =
        read_macro_on ? prepare_seconds(replaced(read_sql, "torma_to_timestamp(", "macro_to_timestamp(")) : -1;
    const auto cell = [](double s) { return s < 0 ? std::string("-") : fmt::format("{:.4f}", s); };
    std::printf("%5d %14s %14.4f %14s %14.4f\n", depth, cell(cast_macro).c_str(), prepare_seconds(cast_sql),
                cell(read_macro).c_str(), prepare_seconds(read_sql));
    cast_macro_on = cast_macro_on && cast_macro < 2;
    read_macro_on = read_macro_on && read_macro < 2;
  }

  std::printf("\none call over %ld rows (best of 3, seconds)\n", rows);
  const auto time_query = [&](const std::string& sql) { return best_of(3, [&] { run(sql); }); };
  std::printf("%-34s %10s %10s\n", "", "macro", "engine");
  std::printf("%-34s %10.3f %10.3f\n", "CAST(text AS BIGINT)", time_query("SELECT sum(macro_cast_bigint(s)) FROM t"),
              time_query("SELECT sum(torma_cast_bigint(s)) FROM t"));
  std::printf("%-34s %10.3f %10.3f\n", "CAST(double AS BIGINT)", time_query("SELECT sum(macro_cast_bigint(d)) FROM t"),
              time_query("SELECT sum(torma_cast_bigint(d)) FROM t"));
  const std::string read = torma::engine::translate_spark_sql("SELECT count(to_timestamp(ts, 'yyyy-MM-dd HH:mm:ss')) FROM t").sql;
  std::printf("%-34s %10.3f %10.3f\n", "to_timestamp(text, pattern)",
              time_query(replaced(read, "torma_to_timestamp(", "macro_to_timestamp(")), time_query(read));
  duckdb_disconnect(&connection);
  duckdb_close(&db);
  return 0;
}
