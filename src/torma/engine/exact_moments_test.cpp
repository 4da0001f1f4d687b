// Spark's variances and standard deviations through the engine, against a high-precision
// two-pass computation, and the same bytes whatever the order of the rows or the threads.
#include "torma/engine/exact_moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"

namespace torma::engine {
namespace {

std::string rows(const SQLContext& ctx, const std::string& spark_sql) { return test::rows_text(ctx.sql(spark_sql)); }

// Mean, then the sum of squared deviations, in 113-bit floating point.
__float128 reference_m2(const std::vector<double>& values) {
  __float128 sum = 0;
  for (double v : values) sum += v;
  const __float128 mean = sum / values.size();
  __float128 m2 = 0;
  for (double v : values) m2 += (v - mean) * (v - mean);
  return m2;
}

// The n <= 1 rules as the engine gave them before (Spark's NULL for a sample of one), NaN and
// infinities, equal values exactly 0, FILTER, DISTINCT and windows.
TEST(ExactMomentsTest, SparkVariancesAndTheirEdges) {
  SQLContext ctx;
  struct Case {
    const char* spark_sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT var_samp(x), var_pop(x), stddev_samp(x), stddev_pop(x), stddev(x), variance(x), std(x) "
       "FROM VALUES (1.5D) AS t(x)",
       "NULL|0.0|NULL|0.0|NULL|NULL|NULL"},
      {"SELECT var_samp(x), var_pop(x), stddev(x) FROM VALUES (1.5D) AS t(x) WHERE x > 2", "NULL|NULL|NULL"},
      {"SELECT var_samp(x), var_pop(x), stddev(x) FROM VALUES (CAST(NULL AS DOUBLE)), (NULL) AS t(x)",
       "NULL|NULL|NULL"},
      {"SELECT var_samp(x), stddev_pop(x) FROM VALUES (0.1D), (0.1D), (0.1D), (NULL) AS t(x)", "0.0|0.0"},
      {"SELECT var_samp(x), var_pop(x), stddev_samp(x) FROM VALUES (1), (2), (4) AS t(x)",
       "2.3333333333333335|1.5555555555555556|1.5275252316519468"},
      {"SELECT var_samp(x), var_pop(x) FROM VALUES (1.0D), (CAST('NaN' AS DOUBLE)) AS t(x)", "NaN|NaN"},
      {"SELECT var_samp(x), var_pop(x) FROM VALUES (1.0D), (CAST('Infinity' AS DOUBLE)) AS t(x)", "NaN|NaN"},
      {"SELECT var_samp(x) FROM VALUES (1e300D), (-1e300D) AS t(x)", "Infinity"},
      {"SELECT var_samp(x) FILTER (WHERE x < 4), var_samp(DISTINCT x) FROM VALUES (1), (2), (2), (4) AS t(x)",
       "0.3333333333333333|2.3333333333333335"},
      {"SELECT x, var_samp(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), stddev_pop(x) OVER () "
       "FROM VALUES (1), (2), (4) AS t(x) ORDER BY x",
       "1|NULL|1.247219128924647;2|0.5|1.247219128924647;4|2.0|1.247219128924647"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(ctx, c.spark_sql), c.expected) << c.spark_sql;
}

// Values of one magnitude around a large mean (where sums of squares lose digits), of mixed
// magnitudes, and integers: within a few units in the last place of the reference.
TEST(ExactMomentsTest, AgreesWithAHighPrecisionReference) {
  SQLContext ctx;
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int sweep = 0; sweep < 30; ++sweep) {
    std::vector<double> values;
    const std::size_t n = 2 + random() % 40;
    const double mean = sweep % 3 == 0 ? 1e9 : (sweep % 3 == 1 ? 0 : 1e-5);
    for (std::size_t i = 0; i < n; ++i) {
      values.push_back(sweep % 3 == 1 ? std::ldexp(unit(random), static_cast<int>(random() % 60) - 30)
                                      : mean + unit(random) * mean * 1e-3);
    }
    std::string list;
    for (double v : values) list += fmt::format("{}({:.17g}D)", list.empty() ? "" : ", ", v);
    const Frame f = ctx.sql("SELECT var_samp(x), var_pop(x), stddev_samp(x), stddev_pop(x) FROM VALUES " + list +
                            " AS t(x)")
                        .collect();
    const __float128 m2 = reference_m2(values);
    const double expected[] = {static_cast<double>(m2 / (n - 1)), static_cast<double>(m2 / n),
                               std::sqrt(static_cast<double>(m2 / (n - 1))), std::sqrt(static_cast<double>(m2 / n))};
    for (int k = 0; k < 4; ++k) {
      const double got = f.column(k).at(0).as_float();
      EXPECT_NEAR(got, expected[k], std::abs(expected[k]) * 4e-16) << sweep << " " << k;
    }
  }
}

// Two million rows, threads 1 and 8: the same bytes; DuckDB's own var_samp differs between runs.
TEST(ExactMomentsTest, ParallelVariancesGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::string data =
      "SELECT range % 50 AS g, 1000 + ((hash(range) % 2000001)::DOUBLE - 1000000) / 7e3 AS x FROM range(2000000)";
  std::set<std::string> ours;
  std::set<std::string> own;
  for (const int threads : {1, 8, 8, 8}) {
    SQLContext ctx(Session::create({.threads = threads}));
    ctx.execute_engine_sql("CREATE OR REPLACE TABLE own_numbers AS " + data);
    ctx.create_or_replace_temp_view("numbers", ctx.from_engine_query("SELECT * FROM own_numbers", true, "numbers"));
    ours.insert(rows(ctx, "SELECT g, var_samp(x), stddev_pop(x) FROM numbers GROUP BY g ORDER BY g"));
    own.insert(test::rows_text(ctx.from_engine_query(
        "SELECT g, var_samp(x), stddev_pop(x) FROM own_numbers GROUP BY g ORDER BY g", false, "own")));
  }
  EXPECT_EQ(ours.size(), 1u);
  EXPECT_GT(own.size(), 1u) << "DuckDB's own variance happened to agree on every run";
}

}  // namespace
}  // namespace torma::engine
