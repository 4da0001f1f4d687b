// Tool aggregates benchmark: the SQL each aggregating tool writes (Spark SQL from the tool
// itself, through the translator, with the program's own functions) over rows in groups, timed
// beside DuckDB's own aggregate for the same statistic on the same data in the same session.
//
//   tools_bench [rows (10000000)] [groups (100000)] [threads (4)]
//
// Each query is wrapped as SELECT sum(hash(v)) over the grouped result, so every group's value
// is computed and nothing is sent back. The best of several runs is reported, with the ratio
// tool / DuckDB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "duckdb.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/translator.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/records/column.h"

namespace {

using bench::Clock;
constexpr int kRepeats = 5;

torma::engine::Connection g_connection;
duckdb_connection g_con = nullptr;  // g_connection's handle

void run(const std::string& sql, const char* what) {
  duckdb_result r;
  bench::check(duckdb_query(g_con, sql.c_str(), &r), &r, what);
  duckdb_destroy_result(&r);
}

double best_of(const std::string& sql) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    run(sql, "query");
    best = std::min(best, bench::seconds_since(start));
  }
  return best;
}

// The tool's SQL over one input column of the given type, as DuckDB text.
std::string tool_sql(const std::string& tool_name, const std::vector<std::pair<std::string, const char*>>& inputs) {
  auto cls = torma::pipeline::ToolModules::import_tool_class(tool_name);
  torma::vex::ToolArguments args;
  if (cls->is_aggregator()) args.set("fdw_meta", torma::common::Json(nullptr));
  auto tool = cls->create(args);
  std::vector<torma::vex::ColumnPtr> columns;
  std::vector<std::string> names;
  for (const auto& [name, dtype] : inputs) {
    columns.push_back(torma::vex::Column::create({.dtype = dtype, .table_name = "events", .name = name}));
    names.push_back("`" + name + "`");
  }
  return dynamic_cast<torma::pipeline::Tool&>(*tool).sql(columns, names);
}

std::string duck(const std::string& spark) { return torma::engine::translate_spark_sql("SELECT " + spark).sql.substr(7); }

struct Line {
  std::string label;
  std::string tool;    // DuckDB text of the tool's expression (grouped by k)
  std::string direct;  // DuckDB's own aggregate
  std::string from = "events";
};

std::string grouped(const std::string& expr, const std::string& from) {
  return "SELECT sum(hash(v)) FROM (SELECT k, " + expr + " AS v FROM " + from + " GROUP BY k)";
}

std::string windowed(const std::string& expr) {
  return "SELECT sum(hash(v)) FROM (SELECT " + expr +
         " AS v FROM events WINDOW asc_order AS (PARTITION BY k ORDER BY ts ASC NULLS FIRST))";
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
  const long groups = argc > 2 ? std::atol(argv[2]) : 100000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;

  torma::engine::SessionOptions options;
  options.threads = threads;
  auto session = torma::engine::Session::create(options);
  torma::engine::SQLContext ctx(session);  // installs the program's functions
  g_connection = session->connect();
  g_con = g_connection.get();

  const auto start = Clock::now();
  run(fmt::format("CREATE TABLE events AS SELECT i % {0} AS k, (i // {0}) % 10 AS sub, "
                  "TIMESTAMP '2020-01-01 00:00:00' + to_seconds((i * 7919) % 31536000) AS ts, "
                  "CASE WHEN i % 17 = 0 THEN NULL ELSE ((i * 31) % 100000) / 100.0 END AS x, "
                  "CASE WHEN i % 23 = 0 THEN NULL ELSE 'cat_' || CAST((i * 13) % 12 AS VARCHAR) END AS c "
                  "FROM range({1}) AS r(i)",
                  groups, rows),
      "generate");
  // Value-count maps of (k, sub) groups, to be merged per k.
  run("CREATE TABLE maps AS SELECT k, sub, torma_value_counts(c) AS m FROM events GROUP BY k, sub", "maps");
  std::printf("%ld rows in %ld groups, %d threads (data made in %.1f s)\n\n", rows, groups, threads,
              bench::seconds_since(start));

  const std::vector<std::pair<std::string, const char*>> x{{"x", "numeric"}}, c{{"c", "categorical"}},
      ts{{"ts", "datetime"}};
  const std::string vc = duck(tool_sql("counts.ValueCountsAggregator", c));
  auto post = [&](const char* tool) {
    std::string s = duck(tool_sql(tool, {{"vcmap", "level_counts"}}));
    return s.replace(s.find("\"vcmap\""), 7, vc);
  };
  const std::string sum = duck(tool_sql("statistics.NumericSumAggregator", x));
  const std::string rc = duck(tool_sql("counts.RecordCountAggregator", x));
  const std::string miss = duck(tool_sql("counts.MissingCountAggregator", x));
  const std::string sq = duck(tool_sql("statistics.NumericSumOfSquaresAggregator", x));
  auto fill = [](std::string s, const std::vector<std::pair<std::string, std::string>>& parts) {
    for (const auto& [name, expr] : parts) {
      for (auto pos = s.find(name); pos != std::string::npos; pos = s.find(name, pos + expr.size())) {
        s.replace(pos, name.size(), expr);
      }
    }
    return s;
  };
  const std::string average =
      fill(duck(tool_sql("statistics.NumericAverageTransformer",
                         {{"s", "numeric_sum"}, {"rc", "record_counts"}, {"miss", "missing_record_counts"}})),
           {{"\"s\"", sum}, {"\"rc\"", rc}, {"\"miss\"", miss}});
  const std::string std3 = fill(
      duck(tool_sql("statistics.NumericStandardDevTransformer3",
                    {{"sq", "sum_of_squares"}, {"s", "numeric_sum"}, {"rc", "record_counts"}, {"miss", "missing_record_counts"}})),
      {{"\"sq\"", sq}, {"\"s\"", sum}, {"\"rc\"", rc}, {"\"miss\"", miss}});

  const std::vector<Line> lines = {
      {"record count", rc, "count(*)"},
      {"missing count", miss, "count(*) - count(x)"},
      {"sum", sum, "sum(x)"},
      {"sum of squares", sq, "sum(x * x)"},
      {"min", duck(tool_sql("statistics.NumericMinAggregator", x)), "min(x)"},
      {"max", duck(tool_sql("statistics.NumericMaxAggregator", x)), "max(x)"},
      {"average (partials)", average, "avg(x)"},
      {"standard deviation (partials)", std3, "stddev_samp(x)"},
      {"median", duck(tool_sql("statistics.NumericMedianAggregator", x)), "median(x)"},
      {"skewness", duck(tool_sql("statistics.NumericSkewnessAggregator", x)), "skewness(x)"},
      {"kurtosis", duck(tool_sql("statistics.NumericKurtosisAggregator", x)), "kurtosis(x)"},
      {"distinct count", duck(tool_sql("counts.CountDistinctAggregator", c)), "approx_count_distinct(c)"},
      {"value counts (map)", vc, "histogram(c)"},
      {"merged value counts (map)", duck(tool_sql("counts.ValueCountsAggregator", {{"m", "level_counts"}})),
       "histogram(c)", "maps"},
      {"entropy (of value counts)", post("counts.ValueCountsEntropyTransformer"), "entropy(c)"},
      {"most frequent (of value counts)", post("counts.ValueCountsMostFrequentTransformer"), "mode(c)"},
      // The map is made once for every statistic of it; beside DuckDB's distinct count the whole
      // cost of making it shows.
      {"num unique (of value counts)", post("counts.ValueCountsNumUniqueTransformer"), "cardinality(histogram(c))"},
      {"  the same beside count(DISTINCT)", post("counts.ValueCountsNumUniqueTransformer"), "count(DISTINCT c)"},
  };
  std::printf("%-34s %10s %10s %7s\n", "aggregate", "tool s", "duckdb s", "ratio");
  for (const Line& l : lines) {
    // The merged maps are compared with the histogram of the rows they summarise.
    const double t = best_of(grouped(l.tool, l.from));
    const double d = best_of(grouped(l.direct, "events"));
    std::printf("%-34s %10.3f %10.3f %7.2f\n", l.label.c_str(), t, d, t / d);
  }
  // Rolling aggregates: one window pass over every row.
  const std::vector<Line> rolling = {
      {"latest (window)", duck(tool_sql("latest.LatestValueAggregator", x) + " OVER asc_order"),
       "last_value(x IGNORE NULLS) OVER asc_order"},
      {"days since previous event (window)", duck(tool_sql("dates.DaysSincePreviousEventAggregator", ts)),
       "(epoch(ts) - epoch(lag(ts) OVER asc_order)) / 86400"},
  };
  for (const Line& l : rolling) {
    const double t = best_of(windowed(l.tool));
    const double d = best_of(windowed(l.direct));
    std::printf("%-34s %10.3f %10.3f %7.2f\n", l.label.c_str(), t, d, t / d);
  }
  g_connection.reset();
  return 0;
}
