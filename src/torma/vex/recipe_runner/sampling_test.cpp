// Reproducible and class-aware sampling on the engine, against hand-computed sizes and weights.
#include "torma/vex/recipe_runner/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "torma/common/logging.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"

namespace torma::vex {
namespace {

using engine::DataFrame;
using engine::Frame;
using engine::Series;
using engine::Value;

engine::SQLContext context_with_threads(int threads) {
  engine::SessionOptions options;
  options.threads = threads;
  return engine::SQLContext(engine::Session::create(options));
}

// n rows: key i, a value derived from it, target 1 on every 100th row, row numbers as given.
Frame rows(std::int64_t n, const std::vector<std::int64_t>& order, std::int64_t number_offset = 0) {
  std::vector<std::int64_t> key, target, number;
  std::vector<double> value;
  for (const auto i : order) {
    key.push_back(i);
    value.push_back(static_cast<double>(i % 37) / 7);
    target.push_back(i % 100 == 0 ? 1 : 0);
    number.push_back(static_cast<std::int64_t>(number.size()) + number_offset);
  }
  (void)n;
  return Frame({Series::int64("TORMA_ROW_NUMBER", number), Series::int64("key", key), Series::float64("value", value),
                Series::int64("target", target)});
}

std::vector<std::int64_t> in_order(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

std::vector<std::int64_t> shuffled(std::int64_t n) {
  auto v = in_order(n);
  std::mt19937 g(7);
  std::shuffle(v.begin(), v.end(), g);
  return v;
}

std::vector<std::int64_t> sampled_keys(const DataFrame& df) {
  const Frame f = df.collect();
  std::vector<std::int64_t> keys = f["key"].int64_values();
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(SampleDataframeReproducibly, TheSameRowsGiveTheSameSampleWhateverTheirOrderNumbersAndThreads) {
  const auto one = context_with_threads(1);
  const auto four = context_with_threads(4);
  const DataFrame a = one.create_data_frame(rows(5000, in_order(5000)));
  const DataFrame b = four.create_data_frame(rows(5000, shuffled(5000), 1000));
  const auto keys_a = sampled_keys(sample_dataframe_reproducibly(a, 0.2));
  const auto keys_b = sampled_keys(sample_dataframe_reproducibly(b, 0.2));
  EXPECT_EQ(keys_a, keys_b);
  EXPECT_GT(keys_a.size(), 850u);
  EXPECT_LT(keys_a.size(), 1150u);
  const auto columns = sample_dataframe_reproducibly(a, 0.2).columns();
  EXPECT_EQ(columns, (std::vector<std::string>{"TORMA_ROW_NUMBER", "key", "value", "target"}));
  EXPECT_EQ(sample_dataframe_reproducibly(a, 1.0).sql(), a.sql());
  EXPECT_EQ(sample_dataframe_reproducibly(a, 0.0).count(), 0);
}

TEST(SampleDataframeReproducibly, RowsOfEqualContentAreDrawnOneByOne) {
  const auto ctx = context_with_threads(2);
  std::vector<std::int64_t> same(2000, 5);
  const DataFrame df = ctx.create_data_frame(Frame({Series::int64("x", same)}));
  const auto n = sample_dataframe_reproducibly(df, 0.5).count();
  EXPECT_GT(n, 850);
  EXPECT_LT(n, 1150);
}

TEST(SubsampleDataframeToFraction, BoundsTheSampleSize) {
  const auto ctx = context_with_threads(1);
  const DataFrame df = ctx.create_data_frame(rows(1000, in_order(1000)));
  // 1000 x 0.1 = 100, raised to 500: half of the rows.
  const auto half = subsample_dataframe_to_fraction(df, 1000, 0.1, 500).spark_df.count();
  EXPECT_GT(half, 420);
  EXPECT_LT(half, 580);
  // A minimum beyond the table: the whole frame, no weights.
  const SamplingResult whole = subsample_dataframe_to_fraction(df, 1000, 0.1, 2000, std::nullopt, "target");
  EXPECT_EQ(whole.spark_df.sql(), df.sql());
  EXPECT_FALSE(whole.majority_class);
  // The maximum wins over the minimum: 100 of 1000.
  const auto capped = subsample_dataframe_to_fraction(df, 1000, 0.5, 800, 100).spark_df.count();
  EXPECT_GT(capped, 60);
  EXPECT_LT(capped, 140);
  EXPECT_EQ(subsample_dataframe_to_fraction(df, 0, 0.5).spark_df.sql(), df.sql());
}

TEST(SmartDownsampleDataframe, KeepsTheRareClassAndWeightsBothParts) {
  // 10,000 rows, 100 of class 1; fraction 0.05: 5 proportional minority rows, below 50.
  const SamplingLimits limits{.minority_imbalance_threshold = 0.1, .min_minority_count = 50};
  const auto ctx = context_with_threads(3);
  const DataFrame df = ctx.create_data_frame(rows(10000, in_order(10000)));
  const SamplingResult r = smart_downsample_dataframe(df, 10000, 0.05, "target", limits);
  ASSERT_TRUE(r.majority_class);
  EXPECT_EQ(*r.majority_class, Value(0));
  // Planned: 500 rows, 50 of the minority (sampled at 0.5) and 450 of the majority.
  EXPECT_NEAR(*r.majority_weight, (9900.0 / 10000) / (450.0 / 500), 1e-12);
  EXPECT_NEAR(*r.minority_weight, (100.0 / 10000) / (50.0 / 500), 1e-12);
  EXPECT_NEAR(*r.majority_weight, 1.1, 1e-12);
  EXPECT_NEAR(*r.minority_weight, 0.1, 1e-12);
  const Frame sample = r.spark_df.collect();
  std::int64_t minority = 0;
  for (const auto t : sample["target"].int64_values()) minority += t;
  EXPECT_GT(minority, 30);
  EXPECT_LT(minority, 70);
  EXPECT_GT(sample.num_rows() - minority, 380u);
  EXPECT_LT(sample.num_rows() - minority, 520u);
  // The same rows in another order: the same sample and weights.
  const DataFrame other = ctx.create_data_frame(rows(10000, shuffled(10000), 77));
  const SamplingResult r2 = smart_downsample_dataframe(other, 10000, 0.05, "target", limits);
  EXPECT_EQ(sampled_keys(r2.spark_df), sampled_keys(r.spark_df));
  EXPECT_EQ(*r2.majority_weight, *r.majority_weight);
  EXPECT_EQ(*r2.minority_weight, *r.minority_weight);
}

TEST(SmartDownsampleDataframe, PlainSamplingWhenThereIsNothingToRebalance) {
  const SamplingLimits limits{.minority_imbalance_threshold = 0.1, .min_minority_count = 50};
  const auto ctx = context_with_threads(1);
  struct Case {
    const char* what;
    std::vector<std::int64_t> targets;
    double fraction;
  };
  std::vector<std::int64_t> single(1000, 0), three(1000, 1), balanced(1000, 0), tiny(1000, 0);
  for (std::size_t i = 0; i < three.size(); i += 50) three[i] = 2;
  for (std::size_t i = 1; i < three.size(); i += 50) three[i] = 3;
  for (std::size_t i = 0; i < balanced.size(); i += 2) balanced[i] = 1;
  tiny[0] = 1;
  const std::vector<Case> cases{
      {"a single class (no minority)", single, 0.1},
      {"three classes without 0", three, 0.1},
      {"a balanced target", balanced, 0.1},
      {"a sample of one row", tiny, 0.001},
  };
  for (const auto& c : cases) {
    const DataFrame df = ctx.create_data_frame(Frame({Series::int64("target", c.targets)}));
    const SamplingResult r = smart_downsample_dataframe(df, 1000, c.fraction, "target", limits);
    EXPECT_FALSE(r.majority_class) << c.what;
    EXPECT_FALSE(r.majority_weight) << c.what;
  }
}

// Above the sampling threshold, rows whose target is missing take no part in the class counts,
// the planned sample or the weights: the weighted share of the positives is their share among
// the labelled rows, and the rows left out are counted and logged.
TEST(SmartDownsampleDataframe, RowsWithoutATargetTakeNoPartAndAreCounted) {
  struct Case {
    const char* what;
    std::int64_t zeros, ones, missing;
    // By hand: the planned sample int(labelled x 0.1), 500 positives in it, the rest zeros.
    double majority_weight, minority_weight;
  };
  const std::vector<Case> cases{
      {"no missing target", 117600, 2400, 0, (117600.0 / 120000) / (11500.0 / 12000), (2400.0 / 120000) / (500.0 / 12000)},
      {"2 % missing", 115294, 2326, 2380, (115294.0 / 117620) / (11262.0 / 11762), (2326.0 / 117620) / (500.0 / 11762)},
      {"50 % missing", 58800, 1200, 60000, (58800.0 / 60000) / (5500.0 / 6000), (1200.0 / 60000) / (500.0 / 6000)},
  };
  const auto ctx = context_with_threads(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t n = c.zeros + c.ones + c.missing;
    ASSERT_EQ(n, 120000);
    std::vector<std::int64_t> key, label;
    for (std::int64_t i = 0; i < n; ++i) {
      key.push_back(i);
      // Ones, then missing targets (-1 until the cast below), then zeros, spread over the keys.
      const std::int64_t slot = (i * 7919) % n;
      label.push_back(slot < c.ones ? 1 : slot < c.ones + c.missing ? -1 : 0);
    }
    const DataFrame df = ctx.create_data_frame(Frame({Series::int64("key", key), Series::int64("target", label)}))
                             .with_column("target", "CASE WHEN target >= 0 THEN target END");
    common::LogCapture logs("torma.vex.recipe_runner");
    // As the primary sample calls it: 0.1 of the rows, at least 10,000 and at most 100,000.
    const SamplingResult r = subsample_dataframe_to_fraction(df, n, 0.1, 10000, 100000, "target");
    ASSERT_TRUE(r.majority_class);
    EXPECT_EQ(*r.majority_class, Value(0));
    EXPECT_NEAR(*r.majority_weight, c.majority_weight, 1e-12);
    EXPECT_NEAR(*r.minority_weight, c.minority_weight, 1e-12);
    EXPECT_EQ(r.rows_without_target, c.missing);
    const auto line = logs.find_containing("rows: their target target is missing");
    if (c.missing == 0) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(line->message, fmt::format("Class-aware sampling left out {} of 120000 rows: their target target is missing",
                                           c.missing));
    }
    // The sample holds no row without a target; about 500 positives; the weighted share of
    // the positives is their share among the labelled rows, within the sampling noise.
    Frame sample = r.spark_df.collect();
    std::int64_t positives = 0, negatives = 0;
    for (std::size_t row = 0; row < sample.num_rows(); ++row) {
      ASSERT_FALSE(sample["target"].is_missing(row));
      (sample["target"].at(row).as_int() == 1 ? positives : negatives) += 1;
    }
    EXPECT_GT(positives, 430);
    EXPECT_LT(positives, 570);
    r.apply_weight(sample);
    double weighted_positives = 0, weights = 0;
    for (std::size_t row = 0; row < sample.num_rows(); ++row) {
      const double w = sample["TORMA_WEIGHT"].at(row).as_float();
      weights += w;
      if (sample["target"].at(row).as_int() == 1) weighted_positives += w;
    }
    const double share = static_cast<double>(c.ones) / static_cast<double>(c.ones + c.zeros);
    EXPECT_NEAR(weighted_positives / weights, share, 0.15 * share);
  }
}

// The classes are counted over targets of every kind the engine reads: the majority class
// (the larger one; the smaller value on equal counts), the weights and the rows left out
// without a target, against counts made by hand from the rows given.
TEST(SmartDownsampleDataframe, CountsTheClassesOfEveryTargetKind) {
  const SamplingLimits limits{.minority_imbalance_threshold = 0.1, .min_minority_count = 50};
  struct Case {
    const char* what;
    Value majority, minority, missing;  // missing: the value of rows without a target
    std::int64_t majorities, minorities, missings;
  };
  const std::vector<Case> cases{
      {"integers with nulls", Value(0), Value(1), Value(), 1900, 60, 40},
      {"texts with nulls", Value("no"), Value("yes"), Value(), 1880, 70, 50},
      {"doubles with NaN", Value(2.5), Value(-1.0), Value(std::nan("")), 1950, 45, 5},
      {"texts, the minority first in byte order", Value("b"), Value("a"), Value(), 1990, 10, 0},
  };
  const auto ctx = context_with_threads(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> targets;
    const std::int64_t n = c.majorities + c.minorities + c.missings;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t slot = (i * 7919) % n;  // the classes spread over the rows
      targets.push_back(slot < c.minorities ? c.minority : slot < c.minorities + c.missings ? c.missing : c.majority);
    }
    const DataFrame df = ctx.create_data_frame(Frame({Series::object("target", targets)}));
    const SamplingResult r = smart_downsample_dataframe(df, n, 0.05, "target", limits);
    ASSERT_TRUE(r.majority_class);
    EXPECT_EQ(*r.majority_class, c.majority);
    EXPECT_EQ(r.rows_without_target, c.missings);
    // By hand: the planned sample int(labelled x 0.05), min(50, minority) minority rows in it.
    const std::int64_t labelled = c.majorities + c.minorities;
    const auto planned = static_cast<std::int64_t>(static_cast<double>(labelled) * 0.05);
    std::int64_t minority_sampled = std::min<std::int64_t>(50, c.minorities);
    std::int64_t majority_sampled = planned - minority_sampled;
    if (majority_sampled < minority_sampled) minority_sampled = majority_sampled = planned / 2;
    const double total = static_cast<double>(labelled);
    EXPECT_NEAR(*r.majority_weight,
                (static_cast<double>(c.majorities) / total) / (static_cast<double>(majority_sampled) / planned), 1e-12);
    EXPECT_NEAR(*r.minority_weight,
                (static_cast<double>(c.minorities) / total) / (static_cast<double>(minority_sampled) / planned), 1e-12);
  }
}

TEST(SamplingResultApplyWeight, WeighsMajorityRowsAndLeavesUnweightedFramesAlone) {
  const auto ctx = context_with_threads(1);
  const DataFrame any = ctx.create_data_frame(Frame({Series::int64("x", {1})}));
  Frame f({Series::float64("target", {0, 1, std::nan(""), 0})});
  SamplingResult(any).apply_weight(f);
  EXPECT_FALSE(f.has_column("TORMA_WEIGHT"));
  SamplingResult(any, "target", 1.1, Value(0), 0.1).apply_weight(f);
  EXPECT_EQ(f["TORMA_WEIGHT"].float64_values(), (std::vector<double>{1.1, 0.1, 0.1, 1.1}));
  // A text class compares the text forms of the target.
  Frame g({Series::int64("target", {7, 8})});
  SamplingResult(any, "target", 2.0, Value("7"), 0.5).apply_weight(g);
  EXPECT_EQ(g["TORMA_WEIGHT"].float64_values(), (std::vector<double>{2.0, 0.5}));
  Frame no_target({Series::int64("x", {1})});
  EXPECT_THROW(SamplingResult(any, "target", 2.0, Value(0), 0.5).apply_weight(no_target), common::KeyError);
}

TEST(SparkLiteral, EscapesDataValues) {
  EXPECT_EQ(spark_literal(Value("it's \\ x")), "'it\\'s \\\\ x'");
  EXPECT_EQ(spark_literal(Value(3)), "3");
  EXPECT_EQ(spark_literal(Value(0.5)), "CAST(0.5 AS DOUBLE)");
  EXPECT_EQ(spark_literal(Value(std::nan(""))), "CAST('NaN' AS DOUBLE)");
  EXPECT_EQ(spark_literal(Value(true)), "true");
  EXPECT_THROW(spark_literal(Value(Value::List{})), common::TypeError);
}

}  // namespace
}  // namespace torma::vex
