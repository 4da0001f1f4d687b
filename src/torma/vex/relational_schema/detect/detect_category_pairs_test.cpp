#include "torma/vex/relational_schema/detect/detect_category_pairs.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"

namespace torma::vex {
namespace {

using common::Json;
using common::QVTormaType;
using engine::DType;
using engine::Frame;
using engine::Series;
using engine::Value;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const double PI = std::acos(-1.0);

// Reference values of the two-sided test, worked out from the closed forms of Student's t
// distribution for small degrees of freedom (n - 1):
//   df 1: p = 1 - (2 / pi) * atan(|t|)
//   df 2: p = 1 - |t| / sqrt(2 + t^2)
//   df 4: p = 1 - (3/4) * x * (1 - t^2 / (12 * (1 + t^2 / 4))), x = |t| / sqrt(1 + t^2 / 4)
// with t = (mean - popmean) / (s / sqrt(n)), s the sample standard deviation (ddof 1).
struct TTestCase {
  const char* name;
  std::vector<double> sample;
  double popmean;
  double statistic;  // NaN: undefined
  double pvalue;     // NaN: undefined
};

double df4_p(double t) {
  const double x = std::fabs(t) / std::sqrt(1 + t * t / 4);
  return 1 - 0.75 * x * (1 - t * t / (12 * (1 + t * t / 4)));
}

TEST(TTest1Samp, MatchesTheClosedFormsAndTheUndefinedCases) {
  const std::vector<TTestCase> cases = {
      // mean 3, s = sqrt(2.5), se = sqrt(0.5): t = sqrt(2) = 1.4142136, p = 0.2301996
      {"five values, df 4", {1, 2, 3, 4, 5}, 2, std::sqrt(2.0), df4_p(std::sqrt(2.0))},
      // mean 2, s = 1, se = 1/sqrt(3): t = 2*sqrt(3) = 3.4641016, p = 1 - t/sqrt(14) = 0.0741799
      {"three values, df 2", {1, 2, 3}, 0, 2 * std::sqrt(3.0), 0.07417990022744858},
      {"negative statistic", {3, 2, 1}, 4, -2 * std::sqrt(3.0), 0.07417990022744858},
      // t = 3*sqrt(3) = 5.1961524, p = 1 - t/sqrt(29) = 0.0350987
      {"significant, df 2", {1, 2, 3}, -1, 3 * std::sqrt(3.0), 0.03509871864598457},
      // mean 2, s = sqrt(2), se = 1: t = 2, p = 1 - 2/pi*atan(2) = 0.2951672
      {"two values, df 1", {1, 3}, 0, 2, 1 - 2 / PI * std::atan(2.0)},
      {"missing values left out", {1, NaN, 3, NaN}, 0, 2, 1 - 2 / PI * std::atan(2.0)},
      {"one value", {5}, 0, NaN, NaN},
      {"one value besides missing ones", {NaN, 5, NaN}, 0, NaN, NaN},
      {"no value", {}, 0, NaN, NaN},
      {"constant sample at the mean", {2, 2, 2}, 2, NaN, NaN},
      {"constant sample off the mean", {2, 2, 2}, 1, std::numeric_limits<double>::infinity(), 0},
      {"constant fractions off the mean", {0.1, 0.1, 0.1}, 0.2,
       -std::numeric_limits<double>::infinity(), 0},
      {"undefined population mean", {1, 2, 3}, NaN, NaN, NaN},
  };
  for (const TTestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TTestResult r = ttest_1samp(c.sample, c.popmean);
    if (std::isnan(c.statistic)) {
      EXPECT_TRUE(std::isnan(r.statistic)) << r.statistic;
    } else if (std::isinf(c.statistic)) {
      EXPECT_EQ(r.statistic, c.statistic);
    } else {
      EXPECT_NEAR(r.statistic, c.statistic, 1e-12);
    }
    if (std::isnan(c.pvalue)) {
      EXPECT_TRUE(std::isnan(r.pvalue)) << r.pvalue;
    } else {
      EXPECT_NEAR(r.pvalue, c.pvalue, 1e-12);
    }
  }
}

// ---- is_valid_catstat_pair ------------------------------------------------------------------

std::vector<Value> repeat(const Value& v, int n) { return std::vector<Value>(n, v); }

std::vector<Value> concat(std::vector<std::vector<Value>> parts) {
  std::vector<Value> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<double> concat(std::vector<std::vector<double>> parts) {
  std::vector<double> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<double> alternating(int n, double a, double b) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(i % 2 ? b : a);
  return out;
}

struct PairCase {
  const char* name;
  std::vector<double> num;
  std::vector<Value> cat;
  bool valid;
};

TEST(IsValidCatstatPair, AcceptsOnlyUndominatedSignificantPairs) {
  const Value none;
  const std::vector<PairCase> cases = {
      // Global mean 5; a: [1,2,3] and b: [7,8,9] each give |t| = 3*sqrt(3), p = 0.0351.
      {"two significant categories", {1, 2, 3, 7, 8, 9}, {"a", "a", "a", "b", "b", "b"}, true},
      // Global mean 0; a: [1,2,3] and b: [-3,-2,-1] each give |t| = 2*sqrt(3), p = 0.0742.
      {"p of 0.074 does not qualify", {1, 2, 3, -3, -2, -1}, {"a", "a", "a", "b", "b", "b"}, false},
      // Category means equal to the global mean: t = 0, p = 1.
      {"no category differs", {1, 3, 1, 3}, {"a", "a", "b", "b"}, false},
      // a holds 95 of 100 rows (0/1 values, mean far below the global mean 5.57).
      {"largest share of exactly 0.95 passes",
       concat({alternating(95, 0, 1), {100, 101, 102, 103, 104}}),
       concat({repeat("a", 95), repeat("b", 5)}), true},
      {"largest share of 0.96 is rejected", concat({alternating(96, 0, 1), {100, 101, 102, 103}}),
       concat({repeat("a", 96), repeat("b", 4)}), false},
      {"96 % missing categories are rejected",
       concat({alternating(96, 0, 1), {100, 101, 102, 103}}),
       concat({repeat(none, 96), repeat("b", 4)}), false},
      // q: [10, 10.5] against the global mean 0 (t = 41, p = 0.0155) holds 2 of 8 rows; r:
      // [-1, 1] sits at the mean; the four rows without a category (-5.125 each) count in the
      // denominator only.
      {"qualified share of exactly 0.25 is accepted", {10, 10.5, -1, 1, -5.125, -5.125, -5.125, -5.125},
       concat({repeat("q", 2), repeat("r", 2), repeat(none, 4)}), true},
      {"qualified share below 0.25 is rejected",
       {10, 10.5, -1, 1, -5.125, -5.125, -5.125, -5.125, 0},
       concat({repeat("q", 2), repeat("r", 2), repeat(none, 5)}), false},
      // a has a single row far from the mean; b sits at the mean (global mean 0).
      {"a single-row category never qualifies", {1000, -1, 1, -1000}, {"a", "b", "b", none}, false},
      {"all-missing numbers have no mean", {NaN, NaN, NaN, NaN}, {"a", "a", "b", "b"}, false},
      {"no rows", {}, {}, false},
      // The missing-category text of the data itself joins the missing rows in the majority
      // test: 50 + 46 of 100 rows. The same data with another text pass.
      {"missing rows merge with the missing-category text",
       concat({alternating(50, 0, 1), std::vector<double>(50, 10)}),
       concat({repeat("TORMA_MISSING_CATEGORY", 50), repeat(none, 46), repeat("b", 4)}), false},
      {"another text keeps its own share", concat({alternating(50, 0, 1), std::vector<double>(50, 10)}),
       concat({repeat("x", 50), repeat(none, 46), repeat("b", 4)}), true},
      // Numbers and texts of equal value are one category (1 == 1.0).
      {"categories compare by value", {1, 2, 3, 7, 8, 9},
       {Value(1), Value(1.0), Value(1), Value("b"), Value("b"), Value("b")}, true},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_catstat_pair(c.num, Series::object("cat", c.cat)), c.valid);
  }
}

// ---- detect_catstats_pairs ------------------------------------------------------------------

// Every numeric column holds the same qualifying numbers and every categorical column the same
// categories, so every tested pair qualifies and the result shows which pairs were tested.
struct Table {
  Frame df;
  std::vector<Json> metadata;
  std::vector<CatstatsColumn> columns;
};

Table make_table(int numeric, const std::vector<std::int64_t>& nunique) {
  Table t;
  t.metadata.reserve(numeric + nunique.size());
  std::vector<Series> series;
  for (int i = 0; i < numeric; ++i) {
    const std::string name = "n" + std::to_string(i);
    series.push_back(Series::float64(name, {1, 2, 3, 7, 8, 9}));
    t.metadata.push_back(Json::object());
    t.columns.push_back({name, true, std::string(QVTormaType::NUMERIC), &t.metadata.back()});
  }
  for (std::size_t i = 0; i < nunique.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    series.push_back(Series::int64(name, {1, 1, 1, 2, 2, 2}));
    t.metadata.push_back(Json{{"nunique", nunique[i]}});
    t.columns.push_back({name, true, std::string(QVTormaType::CATEGORICAL), &t.metadata.back()});
  }
  t.df = Frame(std::move(series));
  return t;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs all_pairs(int numeric, const std::vector<int>& categorical) {
  Pairs out;
  for (int n = 0; n < numeric; ++n)
    for (const int c : categorical) out.emplace_back("n" + std::to_string(n), "c" + std::to_string(c));
  return out;
}

struct BudgetCase {
  const char* name;
  int numeric;
  std::vector<std::int64_t> nunique;
  std::optional<std::int64_t> budget;
  Pairs expected;
};

TEST(DetectCatstatsPairs, BudgetKeepsTheCategoricalColumnsWithFewestValues) {
  const std::vector<BudgetCase> cases = {
      // 4 x 9 = 36 > 30: k = 30 / 4 = 7 (7.5 truncated); the fewest distinct values first,
      // equal counts in column order.
      {"cut to seven categorical columns", 4, {9, 3, 8, 3, 7, 6, 5, 4, 2}, 30,
       all_pairs(4, {8, 1, 3, 7, 6, 5, 4})},
      {"3 x 10 = 30 is within the budget", 3, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 30,
       all_pairs(3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"more numeric columns than the budget", 31, {5}, 30, {}},
      {"a budget of zero", 1, {5}, 0, {}},
      {"no budget", 2, {5}, std::nullopt, {}},
      {"no numeric column", 0, {5, 6}, 30, {}},
      {"a categorical column of 50 values is a candidate, 51 is not", 1, {50, 51}, 30,
       all_pairs(1, {0})},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = make_table(c.numeric, c.nunique);
    EXPECT_EQ(detect_catstats_pairs(t.df, t.columns, c.budget), c.expected);
  }
}

TEST(DetectCatstatsPairs, ConvertsTestedCategoricalColumnsToObjects) {
  Table t = make_table(0, {5, 6});
  EXPECT_TRUE(detect_catstats_pairs(t.df, t.columns, 30).empty());
  EXPECT_EQ(t.df["c0"].dtype(), DType::OBJECT);
  EXPECT_EQ(t.df["c0"].at(0), Value(1));

  Table untouched = make_table(1, {5});
  EXPECT_TRUE(detect_catstats_pairs(untouched.df, untouched.columns, std::nullopt).empty());
  EXPECT_EQ(untouched.df["c0"].dtype(), DType::INT64);
}

TEST(DetectCatstatsPairs, OnlyOriginalNumericAndCategoricalColumnsTakePart) {
  Table t = make_table(2, {5, 5});
  t.columns[0].is_original = false;                             // n0 derived
  t.columns[3].dtype = std::string(QVTormaType::LOW_CARD_INTEGER);  // c1
  t.columns[1].dtype = std::string(QVTormaType::INTEGER);          // n1 still numeric
  EXPECT_EQ(detect_catstats_pairs(t.df, t.columns, 30), (Pairs{{"n1", "c0"}}));
}

TEST(DetectCatstatsPairs, SkipsNumericColumnsWhoseTextIsNoNumber) {
  Table t = make_table(2, {5});
  t.df.set_column("n0", Series::object("n0", {"1", "2", "3", "7", "8", "x"}));
  EXPECT_EQ(detect_catstats_pairs(t.df, t.columns, 30), (Pairs{{"n1", "c0"}}));
  // Number texts convert.
  t.df.set_column("n0", Series::object("n0", {"1", " 2", "3.0", "7", "8", "9"}));
  EXPECT_EQ(detect_catstats_pairs(t.df, t.columns, 30), (Pairs{{"n0", "c0"}, {"n1", "c0"}}));
}

TEST(DetectCatstatsPairs, FailsOnMissingFacts) {
  Table t = make_table(1, {5});
  t.metadata[1] = Json::object();
  EXPECT_THROW(detect_catstats_pairs(t.df, t.columns, 30), common::KeyError);

  Table absent = make_table(1, {5});
  absent.columns.push_back({"not_in_frame", true, std::string(QVTormaType::NUMERIC), &absent.metadata[0]});
  EXPECT_THROW(detect_catstats_pairs(absent.df, absent.columns, 30), common::KeyError);
}

TEST(DetectCatstatsPairs, EmptySampleGivesNoPair) {
  Table t = make_table(1, {5});
  t.df = Frame({Series::float64("n0", {}), Series::object("c0", {})});
  EXPECT_TRUE(detect_catstats_pairs(t.df, t.columns, 30).empty());
}

}  // namespace
}  // namespace torma::vex
