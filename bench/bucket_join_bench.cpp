// The time-bucket join as the stored statements write it (keys equal, and a prediction point's
// bucket or the one before it equal to an order's bucket, then the window's range), run through
// the engine's translation, beside the same join in plain DuckDB with the disjunction as
// written, on one database holding the same tables. Customers have 1 to 24 prediction points
// (the more points a key has, the more pairs a join on the key alone makes for the
// disjunction to throw away). Both sides give the same count of pairs and sum of order ids, which is checked.
//
//   bench/run_bucket_join_bench.sh [order rows (4000000)] [rounds (5)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

namespace {

std::string rows_text(const torma::engine::Frame& f) {
  std::string out;
  for (std::size_t c = 0; c < f.num_columns(); ++c) {
    out += (c ? "|" : "") + (f.column(c).is_missing(0) ? std::string("NULL") : f.column(c).at(0).as_string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long long orders = argc > 1 ? std::atoll(argv[1]) : 4000000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const long long customers = std::max(40LL, orders * 10 / 234);
  torma::engine::SQLContext ctx;
  const auto orders_frame = ctx.from_engine_query(
      fmt::format("SELECT range + 1 AS order_id, 1 + CAST((range * 2654435761) % {0} AS BIGINT) AS customer_id,"
                  " TIMESTAMP '2023-01-01 00:00:00' + to_seconds(CAST((range * 40503) % (731 * 86400) AS BIGINT)) AS order_time,"
                  " round(((range * 37) % 10000) / 100.0, 2) AS amount FROM range({1})",
                  customers, orders),
      true, "orders");
  ctx.create_or_replace_temp_view("orders", orders_frame);
  std::printf("%lld orders, %lld customers; best of %d rounds\n", orders, customers, rounds);
  for (const int points : {1, 4, 24}) {
    const auto points_frame = ctx.from_engine_query(
        fmt::format("SELECT range + 1 AS customer_id, TIMESTAMP '2023-12-01 00:00:00' + to_days(CAST((range * 7919) % 380 "
                    "AS INTEGER)) - to_days(CAST(m * (300 / {0}) AS INTEGER)) AS TORMA_CUTOFF FROM range({1}), range({0}) AS r(m)",
                    points, customers),
        true, "points");
    ctx.create_or_replace_temp_view("points", points_frame);
    for (const auto& [window, width] : {std::pair{30, 37}, std::pair{90, 97}}) {
      const std::string spark = fmt::format(
          "SELECT CAST(count(1) AS STRING), CAST(sum(`o`.`order_id`) AS STRING) FROM (SELECT *, WINDOW(`TORMA_CUTOFF`, \"{1} days\").start AS `TORMA_WINDOW`, "
          "WINDOW(`TORMA_CUTOFF`, \"{1} days\").start - INTERVAL {1} days AS `TORMA_WINDOW_MINUS` FROM points) AS `p` "
          "INNER JOIN (SELECT *, WINDOW(`order_time`, \"{1} days\").start AS `TORMA_WINDOW` FROM orders) AS `o` "
          "ON `p`.`customer_id` = `o`.`customer_id` AND (`p`.`TORMA_WINDOW` = `o`.`TORMA_WINDOW` OR "
          "`p`.`TORMA_WINDOW_MINUS` = `o`.`TORMA_WINDOW`) WHERE (`o`.`order_time` < (`p`.`TORMA_CUTOFF` - INTERVAL 7 days)) "
          "AND (`o`.`order_time` >= (`p`.`TORMA_CUTOFF` - (INTERVAL 7 days + INTERVAL {0} days)))",
          window, width);
      const std::string bucket = fmt::format("time_bucket(INTERVAL {} DAY, {{}}, TIMESTAMP '1970-01-01')", width);
      const std::string plain = fmt::format(
          "SELECT CAST(count(1) AS VARCHAR), CAST(sum(o.order_id) AS VARCHAR) FROM (SELECT *, {0} AS W, {0} - INTERVAL {2} DAY AS WM FROM ({3})) AS p "
          "INNER JOIN (SELECT *, {1} AS W FROM ({4})) AS o ON p.customer_id = o.customer_id AND (p.W = o.W OR p.WM = o.W) "
          "WHERE o.order_time < p.TORMA_CUTOFF - INTERVAL 7 DAY AND o.order_time >= p.TORMA_CUTOFF - INTERVAL {5} DAY",
          fmt::format(fmt::runtime(bucket), "TORMA_CUTOFF"), fmt::format(fmt::runtime(bucket), "order_time"), width,
          points_frame.sql(), orders_frame.sql(), window + 7);
      double ours = 1e300;
      double theirs = 1e300;
      std::string ours_rows;
      std::string theirs_rows;
      for (int r = 0; r < rounds; ++r) {
        auto t = bench::Clock::now();
        ours_rows = rows_text(ctx.sql(spark).collect());
        ours = std::min(ours, bench::seconds_since(t));
        t = bench::Clock::now();
        theirs_rows = rows_text(ctx.from_engine_query(plain, false, "plain").collect());
        theirs = std::min(theirs, bench::seconds_since(t));
      }
      if (ours_rows != theirs_rows) {
        std::fprintf(stderr, "different results: %s against %s\n", ours_rows.c_str(), theirs_rows.c_str());
        return 1;
      }
      std::printf("  %2d points per customer, %d-day window: translated %.3f s, disjunction in DuckDB %.3f s, ratio %.2f"
                  " (%s)\n",
                  points, window, ours, theirs, ours / theirs, ours_rows.c_str());
    }
  }
  return 0;
}
