// The exact sum of doubles, against an independent exact summation, and Spark's sum and avg
// through the engine: the same bytes whatever the order of the rows or the number of threads.
#include "torma/engine/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/engine/translator.h"

namespace torma::engine {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double MAX = std::numeric_limits<double>::max();
constexpr double TINY = std::numeric_limits<double>::denorm_min();

// The reference: Shewchuk's non-overlapping partials (exact), rounded once with the half-way
// correction (a different method from the fixed-point digits under test). Valid when no
// partial overflows.
double reference_sum(const std::vector<double>& values) {
  std::vector<double> partials;
  for (double x : values) {
    std::size_t i = 0;
    for (double y : partials) {
      if (std::abs(x) < std::abs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    partials.push_back(x);
  }
  if (partials.empty()) return 0.0;
  std::size_t n = partials.size();
  double hi = partials[--n];
  double lo = 0;
  while (n > 0) {
    const double x = hi;
    const double y = partials[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  if (n > 0 && ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

double exact_sum(const std::vector<double>& values) {
  ExactSum s;
  for (double v : values) s.add(v);
  return s.value();
}

// The values split at random into partial sums, merged in random order.
double split_sum(const std::vector<double>& values, std::mt19937_64& random) {
  std::vector<ExactSum> parts(1 + random() % 5);
  for (double v : values) parts[random() % parts.size()].add(v);
  std::shuffle(parts.begin(), parts.end(), random);
  ExactSum total;
  for (const ExactSum& p : parts) total.add(p);
  ExactSum copy = total;  // copies sum alike
  return copy.value();
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

struct SumCase {
  const char* what;
  std::vector<double> values;
  double expected;  // NaN: NaN expected
};

TEST(ExactSumTest, SumsRoundOnceWhateverTheOrderOrTheSplit) {
  const std::vector<SumCase> cases = {
      {"nothing", {}, 0.0},
      {"negative zeros", {-0.0, -0.0}, 0.0},
      {"one value", {0.1}, 0.1},
      {"ten tenths", std::vector<double>(10, 0.1), 1.0},
      {"cancellation around a tiny value", {1e308, -1e308, 1e-300}, 1e-300},
      {"huge values cancel, small ones stay", {1, 1e100, 1, -1e100}, 2},
      {"an intermediate overflow that the exact sum does not have", {MAX, MAX, -MAX}, MAX},
      {"overflow of the result", {MAX, MAX}, INF},
      {"negative overflow", {-MAX, -MAX / 2}, -INF},
      {"just below the overflow threshold", {MAX, std::ldexp(1.0, 970) * 0.99}, MAX},
      {"a tie at the overflow threshold goes to infinity", {MAX, std::ldexp(1.0, 970)}, INF},
      {"subnormals", {TINY, TINY, TINY}, 3 * TINY},
      {"subnormals into the normal range",
       {std::numeric_limits<double>::min() / 2, std::numeric_limits<double>::min() / 2, TINY},
       std::numeric_limits<double>::min() + TINY},
      {"a tie rounds to even", {1, std::ldexp(1.0, -53)}, 1},
      {"a tie rounds to even, upwards", {1 + std::ldexp(1.0, -52), std::ldexp(1.0, -53)}, 1 + std::ldexp(1.0, -51)},
      {"just above a tie rounds up", {1, std::ldexp(1.0, -53), std::ldexp(1.0, -1000)}, 1 + std::ldexp(1.0, -52)},
      {"just below a tie rounds down", {1, std::ldexp(1.0, -53), -std::ldexp(1.0, -1000)}, 1},
      {"extremes of the range", {MAX, TINY, -MAX}, TINY},
      {"NaN", {1, std::nan(""), 2}, std::nan("")},
      {"infinity", {1, INF, -MAX}, INF},
      {"negative infinity", {1, -INF, MAX}, -INF},
      {"both infinities", {INF, 1, -INF}, std::nan("")},
  };
  std::mt19937_64 random(7);
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> values = c.values;
    for (int order = 0; order < 20; ++order) {
      const double got = order % 2 ? split_sum(values, random) : exact_sum(values);
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(bits(got), bits(c.expected)) << fmt::format("{:a} for {:a}", got, c.expected);
      }
      std::shuffle(values.begin(), values.end(), random);
    }
  }
}

// Random values over the whole exponent range, of one magnitude, with cancellations, many
// carries: the reference, and the same bytes for shuffled orders and random splits.
TEST(ExactSumTest, SweepAgreesWithTheReference) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int sweep = 0; sweep < 400; ++sweep) {
    const int kind = sweep % 4;
    const std::size_t n = 1 + random() % (kind == 3 ? 3000 : 60);
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
      double v = unit(random);
      if (kind == 0) v = std::ldexp(v, static_cast<int>(random() % 2000) - 1070);  // any exponent
      if (kind == 1) v = std::ldexp(v, static_cast<int>(random() % 40));           // one magnitude
      if (kind == 2) v = std::ldexp(std::round(v * 1e6) / 1e6, static_cast<int>(random() % 200) - 100);
      if (kind == 3) v = (i % 2 ? -1 : 1) * std::ldexp(1.0 + v / 4, 900);  // cancelling giants
      values.push_back(v);
    }
    if (kind == 3) values.push_back(0.3);
    const double expected = reference_sum(values);
    SCOPED_TRACE(fmt::format("sweep {} of kind {}: {} values", sweep, kind, values.size()));
    for (int order = 0; order < 4; ++order) {
      EXPECT_EQ(bits(exact_sum(values)), bits(expected));
      EXPECT_EQ(bits(split_sum(values, random)), bits(expected));
      std::shuffle(values.begin(), values.end(), random);
    }
  }
}

// Merged states count as many additions as they hold: repeated doubling passes the point where
// carries must be propagated, for a positive and for a negative sum.
TEST(ExactSumTest, CarriesOfManyMergedAdditions) {
  for (const double sign : {1.0, -1.0}) {
    const std::vector<double> values = {sign * (std::ldexp(1.0, 31) - 1), 0.1, -1e-3, sign * 12345.678};
    ExactSum s;
    for (double v : values) s.add(v);
    for (int doubling = 0; doubling < 40; ++doubling) {
      const ExactSum copy = s;
      s.add(copy);
    }
    EXPECT_EQ(bits(s.value()), bits(std::ldexp(reference_sum(values), 40)));
  }
}

std::string rows(const SQLContext& ctx, const std::string& spark_sql) { return test::rows_text(ctx.sql(spark_sql)); }

// Spark's sum and avg through the engine: exact for doubles and floats; integers and decimals
// keep DuckDB's own (already exact) sums and their types; NULLs skipped; no values, NULL.
TEST(ExactSumTest, SparkSumAndAverage) {
  SQLContext ctx;
  ctx.create_or_replace_temp_view(
      "t", ctx.sql("SELECT * FROM VALUES (1, 1e308D, 1, 1.5, CAST(0.1 AS FLOAT)), (1, -1e308D, 2, 2.5, NULL), "
                   "(1, 0.1D, NULL, NULL, CAST(0.2 AS FLOAT)), (2, 0.1D, 7, 0.5, CAST(0.1 AS FLOAT)), "
                   "(2, 0.2D, 8, 0.5, NULL), (3, NULL, NULL, NULL, NULL) AS t(g, d, i, m, f)"));
  struct Case {
    const char* spark_sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT g, sum(d), avg(d), mean(d) FROM t GROUP BY g ORDER BY g",
       "1|0.1|0.03333333333333333|0.03333333333333333;2|0.30000000000000004|0.15000000000000002|0.15000000000000002;"
       "3|NULL|NULL|NULL"},
      {"SELECT g, sum(i), avg(i), sum(m), avg(m) FROM t GROUP BY g ORDER BY g",
       "1|3|1.5|4.0|2.0;2|15|7.5|1.0|0.5;3|NULL|NULL|NULL|NULL"},
      {"SELECT g, sum(f), avg(f) FROM t GROUP BY g ORDER BY g",
       "1|0.30000000447034836|0.15000000223517418;2|0.10000000149011612|0.10000000149011612;3|NULL|NULL"},
      {"SELECT sum(d), avg(d) FROM t WHERE g > 5", "NULL|NULL"},
      {"SELECT sum(d) FILTER (WHERE g = 2), sum(DISTINCT d), sum(ALL d), avg(DISTINCT i) FROM t",
       "0.30000000000000004|0.30000000000000004|0.4|4.5"},
      {"SELECT g, sum(d) OVER (PARTITION BY g ORDER BY d ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), "
       "avg(d) OVER w, sum(i) OVER w FROM t WINDOW w AS (PARTITION BY g) ORDER BY g, d",
       "1|-1.0E308|0.03333333333333333|3;1|-1.0E308|0.03333333333333333|3;1|1.0E308|0.03333333333333333|3;"
       "2|0.1|0.15000000000000002|15;2|0.30000000000000004|0.15000000000000002|15;3|NULL|NULL|NULL"},
      {"SELECT g, sum(d * 2) FILTER (WHERE g = 2) OVER (), sum(d) FILTER (WHERE g = 1) OVER (ORDER BY d ROWS "
       "BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t ORDER BY g, d",
       "1|0.6000000000000001|-1.0E308;1|0.6000000000000001|-1.0E308;1|0.6000000000000001|1.0E308;"
       "2|0.6000000000000001|0.1;2|0.6000000000000001|NULL;3|0.6000000000000001|NULL"},
      {"SELECT g, sum(sum(d)) OVER (), avg(sum(d)) OVER (ORDER BY g) FROM t GROUP BY g ORDER BY g",
       "1|0.4|0.1;2|0.4|0.2;3|0.4|0.2"},
      // Arguments whose type the text shows: counts stay integers, casts to DOUBLE are exact.
      {"SELECT g, sum(CASE WHEN d IS NULL THEN 1 ELSE 0 END), sum(CAST(d AS DOUBLE) * CAST(d AS DOUBLE) - CAST(i AS "
       "DOUBLE)), avg(CAST(i AS DOUBLE) / CAST(2 AS DOUBLE)), sum(CASE WHEN d IS NULL THEN 1 ELSE 0.5 END) FROM t "
       "GROUP BY g ORDER BY g",
       "1|0|Infinity|0.75|1.5;2|0|-14.95|3.75|1.0;3|1|NULL|NULL|1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(ctx, c.spark_sql), c.expected) << c.spark_sql;
}

// An argument whose text shows its type is written with one aggregate only: integer counts
// with DuckDB's sum, casts to DOUBLE with the exact one; others need both.
TEST(ExactSumTest, ArgumentsOfEvidentTypeNeedOneAggregate) {
  struct Case {
    const char* spark;
    const char* holds;
    bool both;
  };
  const Case cases[] = {
      {"sum(CASE WHEN x IS NULL OR isnan(x) THEN 1 ELSE 0 END)", "sum(CASE", false},
      {"sum(CAST(x AS DOUBLE) * CAST(x AS DOUBLE))", "torma_exact_sum(TRY_CAST", false},
      {"avg(DISTINCT CAST(x AS DOUBLE))", "torma_exact_avg(DISTINCT", false},
      {"sum(CASE WHEN x IS NULL THEN 1 ELSE 0.5 END)", "struct_extract", true},
      {"sum(CASE WHEN a THEN CASE WHEN b THEN 2.5 ELSE 1 END ELSE 0 END)", "struct_extract", true},
      {"sum(CAST(x AS DOUBLE) * y)", "struct_extract", true},
      {"sum(CAST(x AS BIGINT))", "struct_extract", true},
      {"sum(x)", "struct_extract", true},
  };
  for (const Case& c : cases) {
    const std::string sql = translate_spark_sql(std::string("SELECT ") + c.spark + " FROM t").sql;
    EXPECT_NE(sql.find(c.holds), std::string::npos) << c.spark << " -> " << sql;
    EXPECT_EQ(sql.find("torma_exact") != std::string::npos && sql.find("sum(") != std::string::npos &&
                  sql.find("struct_extract") != std::string::npos,
              c.both)
        << sql;
  }
}

// Two million rows in many row groups, so that DuckDB runs partial aggregates in parallel and
// merges them in the order its threads finish: its own sum of doubles then varies with the
// number of threads, Spark's sum through the engine (and the per-category statistics) does not,
// and it equals the reference.
TEST(ExactSumTest, ParallelSumsGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::string data =
      "SELECT range AS id, range % 50 AS g, CAST(range % 3 AS VARCHAR) AS c, "
      "((hash(range) % 2000001)::DOUBLE - 1000000) / 7 * pow(10, (hash(range * 3) % 13)::DOUBLE - 6) AS x "
      "FROM range(2000000)";
  const std::string ours =
      "SELECT g, sum(x), avg(x), element_at(torma_categorical_stats(c, x), '1').sum AS cs FROM numbers GROUP BY g "
      "ORDER BY g";
  const std::string own = "SELECT g, sum(x) FROM own_numbers GROUP BY g ORDER BY g";
  std::set<std::string> our_results;
  std::set<std::string> own_results;
  std::string ours_one_thread;
  std::vector<double> xs;
  std::vector<std::int64_t> gs;
  std::vector<std::string> cs;
  for (const int threads : {1, 8, 8, 8}) {
    SQLContext ctx(Session::create({.threads = threads}));
    ctx.create_or_replace_temp_view("numbers", ctx.from_engine_query(data, true, "numbers"));
    const std::string result = rows(ctx, ours);
    if (threads == 1) ours_one_thread = result;
    our_results.insert(result);
    ctx.execute_engine_sql("CREATE OR REPLACE TABLE own_numbers AS " + data);
    own_results.insert(test::rows_text(ctx.from_engine_query(own, false, "own")));
    if (xs.empty()) {
      const Frame f = ctx.sql("SELECT g, c, x FROM numbers").collect();
      for (std::size_t r = 0; r < f.num_rows(); ++r) {
        gs.push_back(static_cast<std::int64_t>(f.column(0).at(r).as_int()));
        cs.push_back(f.column(1).at(r).as_string());
        xs.push_back(f.column(2).at(r).as_float());
      }
    }
  }
  EXPECT_EQ(our_results.size(), 1u);
  EXPECT_GT(own_results.size(), 1u) << "DuckDB's own sum happened to agree on every run";
  // Against the reference, group by group.
  std::map<std::int64_t, std::vector<double>> by_group;
  std::map<std::int64_t, std::vector<double>> by_group_category;
  for (std::size_t r = 0; r < xs.size(); ++r) {
    by_group[gs[r]].push_back(xs[r]);
    if (cs[r] == "1") by_group_category[gs[r]].push_back(xs[r]);
  }
  SQLContext ctx;
  std::string expected;
  for (const auto& [g, values] : by_group) {
    const double sum = reference_sum(values);
    const double category = reference_sum(by_group_category[g]);
    // The texts as the engine writes doubles.
    const std::string line = rows(ctx, fmt::format("SELECT {}, CAST({:.17g} AS DOUBLE), CAST({:.17g} AS DOUBLE) / {}, "
                                                   "CAST({:.17g} AS DOUBLE)",
                                                   g, sum, sum, values.size(), category));
    expected += (expected.empty() ? "" : ";") + line;
  }
  EXPECT_EQ(ours_one_thread, expected);
}

}  // namespace
}  // namespace torma::engine
