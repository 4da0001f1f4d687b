// The whole pipeline generation on generated data of the churn example's shape (customers with
// a target and a prediction point, orders over two years, products, support events), at
// several order counts: time and peak memory, split by step (profiling, candidates, sampled
// execution, pruning) as the progress bands mark them. Then the stored pipeline's windowed
// order features are executed beside one hand-written DuckDB query computing the same values.
//
//   bench/run_generate_pipeline_bench.sh [order rows ...]   (default 1000000 2000000 4000000 8000000)
//   BENCH_STATEMENTS=1: the time of each executed statement; BENCH_SQL_DUMP=<file>: the executed
//   statements with their DuckDB text; BENCH_REPEAT=<n>: the stored features and both hand-written
//   queries each run n times, the best time of each reported (for a busy machine).
#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "bench_support.h"
#include "order_tables.h"
#include "duckdb.h"
#include "torma/common/json.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/translator.h"
#include "torma/vex/vex/vex.h"

namespace {

using torma::common::Json;

using bench::peak_rss_mb;

// The time at which each progress band was left: profiling ends at 30 %, candidate generation
// at 45 %, the recipes' execution with the last recipe's report at 95 %, pruning at 100 %.
struct StepClock : torma::common::ProgressReporter {
  bench::Clock::time_point start = bench::Clock::now();
  double marks[4] = {0, 0, 0, 0};
  void set_progress(std::string_view, double percent, const std::string&) override {
    const double t = bench::seconds_since(start);
    if (percent <= 30) marks[0] = t;
    if (percent <= 45) marks[1] = t;
    if (percent <= 95) marks[2] = t;
    marks[3] = t;
  }
};

// The time at which each statement of a pipeline's execution ended.
struct StatementClock : torma::common::ProgressReporter {
  bench::Clock::time_point start = bench::Clock::now();
  std::vector<double> marks;
  void set_progress(std::string_view, double, const std::string&) override { marks.push_back(bench::seconds_since(start)); }
};

const char* HAND_WRITTEN =
    "SELECT c.customer_id,"
    " count(o.order_id) FILTER (WHERE o.order_time >= c.prediction_point - INTERVAL 37 DAY) AS n30,"
    " count(o.order_id) AS n90,"
    " sum(o.amount) FILTER (WHERE o.order_time >= c.prediction_point - INTERVAL 37 DAY) AS s30,"
    " sum(o.amount) AS s90, max(o.amount) AS m90"
    " FROM QV_PRIMARY_TABLE c LEFT JOIN orders o ON o.customer_id = c.customer_id"
    " AND o.order_time >= c.prediction_point - INTERVAL 97 DAY AND o.order_time < c.prediction_point - INTERVAL 7 DAY"
    " GROUP BY c.customer_id";

// The same features computed as the stored statements lay them out: the prediction points
// joined with the orders once per window (through the same time buckets), each join
// aggregated on its own and the aggregates joined back. What separates the stored statements
// from this query is the engine's own cost; what separates this query from the one above is
// the shape of the plan.
const char* ONE_JOIN_PER_WINDOW =
    "WITH p AS (SELECT DISTINCT customer_id, prediction_point FROM QV_PRIMARY_TABLE),"
    " o AS (SELECT customer_id, order_time, amount,"
    "  time_bucket(INTERVAL 37 DAY, order_time, TIMESTAMP '1970-01-01') AS b37,"
    "  time_bucket(INTERVAL 97 DAY, order_time, TIMESTAMP '1970-01-01') AS b97 FROM orders),"
    " w30 AS (SELECT p.customer_id, p.prediction_point, count(1) AS n, sum(o.amount) AS s FROM p JOIN o"
    "  ON o.customer_id = p.customer_id AND (o.b37 = time_bucket(INTERVAL 37 DAY, p.prediction_point, TIMESTAMP '1970-01-01')"
    "  OR o.b37 = time_bucket(INTERVAL 37 DAY, p.prediction_point, TIMESTAMP '1970-01-01') - INTERVAL 37 DAY)"
    "  WHERE o.order_time < p.prediction_point - INTERVAL 7 DAY AND o.order_time >= p.prediction_point - INTERVAL 37 DAY"
    "  GROUP BY p.customer_id, p.prediction_point),"
    " w90 AS (SELECT p.customer_id, p.prediction_point, count(1) AS n, sum(o.amount) AS s, max(o.amount) AS m FROM p JOIN o"
    "  ON o.customer_id = p.customer_id AND (o.b97 = time_bucket(INTERVAL 97 DAY, p.prediction_point, TIMESTAMP '1970-01-01')"
    "  OR o.b97 = time_bucket(INTERVAL 97 DAY, p.prediction_point, TIMESTAMP '1970-01-01') - INTERVAL 97 DAY)"
    "  WHERE o.order_time < p.prediction_point - INTERVAL 7 DAY AND o.order_time >= p.prediction_point - INTERVAL 97 DAY"
    "  GROUP BY p.customer_id, p.prediction_point)"
    " SELECT coalesce(w30.n, 0) AS n30, coalesce(w90.n, 0) AS n90, w30.s AS s30, w90.s AS s90, w90.m AS m90"
    " FROM QV_PRIMARY_TABLE c"
    " LEFT JOIN w30 ON w30.customer_id = c.customer_id AND w30.prediction_point = c.prediction_point"
    " LEFT JOIN w90 ON w90.customer_id = c.customer_id AND w90.prediction_point = c.prediction_point";


int repetitions() {
  const char* repeat = std::getenv("BENCH_REPEAT");
  return repeat && std::atoi(repeat) > 1 ? std::atoi(repeat) : 1;
}

struct PlainTimes {
  double hand = 0;             // HAND_WRITTEN
  double one_join_per_window = 0;  // ONE_JOIN_PER_WINDOW
};

// Seconds of each query in a plain DuckDB database holding the same tables.
PlainTimes plain_duckdb_seconds(long long orders, std::size_t& rows) {
  duckdb_database db;
  duckdb_connection con;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) {
    std::fprintf(stderr, "cannot open DuckDB\n");
    std::exit(1);
  }
  duckdb_result result;
  for (const auto& [name, query] : bench::order_table_queries(orders)) {
    bench::check(duckdb_query(con, ("CREATE TABLE " + name + " AS " + query).c_str(), &result), &result, name.c_str());
    duckdb_destroy_result(&result);
  }
  PlainTimes times{1e300, 1e300};
  for (int k = 0; k < repetitions(); ++k) {
    auto t = bench::Clock::now();
    bench::check(duckdb_query(con, HAND_WRITTEN, &result), &result, "hand-written query");
    times.hand = std::min(times.hand, bench::seconds_since(t));
    rows = static_cast<std::size_t>(duckdb_row_count(&result));
    duckdb_destroy_result(&result);
    t = bench::Clock::now();
    bench::check(duckdb_query(con, ONE_JOIN_PER_WINDOW, &result), &result, "one join per window");
    times.one_join_per_window = std::min(times.one_join_per_window, bench::seconds_since(t));
    if (static_cast<std::size_t>(duckdb_row_count(&result)) != rows) {
      std::fprintf(stderr, "the two hand-written queries give different row counts\n");
      std::exit(1);
    }
    duckdb_destroy_result(&result);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return times;
}


// The windowed order features that the hand-written query computes too.
const std::vector<std::string> COMPARED = {"orders (30 days row count)", "orders (90 days row count)",
                                           "orders[amount] (30 days sum)", "orders[amount] (90 days sum)",
                                           "orders[amount] (90 days max)"};

void run(long long orders) {
  torma::engine::SQLContext ctx;
  auto t = bench::Clock::now();
  bench::load_order_tables(ctx, orders);
  const double load = bench::seconds_since(t);

  StepClock clock;
  bench::OrderGeneration generation(ctx, &clock);
  auto& args = generation.args;
  clock.start = bench::Clock::now();
  const auto result = torma::vex::VEX::generate_pipeline(args);
  const double* m = clock.marks;
  std::printf("%lld orders: load %.2f s, generation %.2f s (profiling %.2f, candidates %.2f, execution %.2f, "
              "pruning %.2f), %zu features kept, peak %ld MB\n",
              orders, load, m[3], m[0], m[1] - m[0], m[2] - m[1], m[3] - m[2], result.pipeline.output_columns.size(),
              peak_rss_mb());

  // The kept order features, executed from the stored pipeline on every customer.
  auto stored = torma::pipeline::Pipeline::from_dict(result.pipeline.to_dict());
  std::vector<std::string> selected;
  for (const auto& name : COMPARED) {
    if (std::find(stored.output_columns.begin(), stored.output_columns.end(), name) != stored.output_columns.end()) {
      selected.push_back(name);
    }
  }
  if (selected.empty()) {
    std::printf("  none of the compared features was kept\n");
    return;
  }
  const auto statements = stored.generate_sql(selected);
  StatementClock statement_clock;
  t = bench::Clock::now();
  statement_clock.start = t;
  const auto frame = torma::pipeline::Pipeline::execute(ctx, statements, &statement_clock).collect();
  double ours = bench::seconds_since(t);
  for (int k = 1; k < repetitions(); ++k) {
    const auto again = bench::Clock::now();
    StatementClock ignored;
    torma::pipeline::Pipeline::execute(ctx, statements, &ignored).collect();
    ours = std::min(ours, bench::seconds_since(again));
  }
  // With BENCH_STATEMENTS set, the time of each statement (the last one includes collecting).
  if (std::getenv("BENCH_STATEMENTS")) {
    std::printf("    (collecting the result: %.3f s)\n", ours - statement_clock.marks.back());
    statement_clock.marks.back() = ours;
    double previous = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& s = statements[i];
      const auto name = s.find("CACHE TABLE ");
      const std::string head = name == std::string::npos ? "final query" : s.substr(name, s.find(" AS\n", name) - name);
      std::printf("    %.3f s  %s\n", statement_clock.marks[i] - previous, head.c_str());
      previous = statement_clock.marks[i];
    }
  }
  // With BENCH_SQL_DUMP naming a file, the statements and their DuckDB translations go there.
  if (const char* dump = std::getenv("BENCH_SQL_DUMP")) {
    if (FILE* out = std::fopen(dump, "w")) {
      for (const auto& s : statements) {
        const auto kind = torma::engine::classify_spark_statement(s);
        const std::string query = kind.kind == torma::engine::SparkStatement::Kind::CacheTable ? kind.query : s;
        std::fprintf(out, "%s\n-- DuckDB:\n%s;\n\n", s.c_str(), torma::engine::translate_spark_sql(query).sql.c_str());
      }
      std::fclose(out);
    }
  }
  std::size_t hand_rows = 0;
  const PlainTimes plain = plain_duckdb_seconds(orders, hand_rows);
  std::printf("  %zu stored features on %zu customers: %.3f s; hand-written DuckDB query %.3f s (%zu rows); "
              "ratio %.2f\n",
              selected.size(), frame.num_rows(), ours, plain.hand, hand_rows, plain.hand > 0 ? ours / plain.hand : 0.0);
  std::printf("  the same in DuckDB with one join per window, as the statements do: %.3f s; ratio %.2f\n",
              plain.one_join_per_window, plain.one_join_per_window > 0 ? ours / plain.one_join_per_window : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {1000000, 2000000, 4000000, 8000000};
  for (const long long n : sizes) {
    if (n < 1000) {
      std::fprintf(stderr, "order rows must be at least 1000\n");
      return 2;
    }
    run(n);
  }
  return 0;
}
