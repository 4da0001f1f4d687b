// The column operations of feature pruning against hand-computed pandas results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "torma/common/error.h"
#include "torma/engine/frame.h"

namespace torma::engine {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(SeriesQuantile, InterpolatesLinearlyBetweenTheSortedNonMissingValues) {
  struct Case {
    Series s;
    double q;
    double expected;  // NaN: none
  };
  const std::vector<Case> cases{
      {Series::float64("a", {4, 1, NaN, 3, 2}), 0.5, 2.5},
      {Series::float64("a", {4, 1, NaN, 3, 2}), 0.25, 1.75},
      {Series::int64("a", {10, 0}), 0.1, 1.0},
      {Series::int64("a", {7}), 0.9, 7.0},
      {Series::boolean("a", {1, 0, 0}), 1.0, 1.0},
      {Series::float64("a", {NaN, NaN}), 0.5, NaN},
      {Series::float64("a", {}), 0.5, NaN},
  };
  for (const auto& c : cases) {
    const double got = c.s.quantile(c.q);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_DOUBLE_EQ(got, c.expected) << c.q;
    }
  }
  EXPECT_THROW(Series::object("t", {Value("x")}).quantile(0.5), common::TypeError);
}

TEST(SeriesEquals, NeedsTheSameDtypeAndCellsWithMissingEqualToMissing) {
  struct Case {
    Series a, b;
    bool expected;
  };
  const std::vector<Case> cases{
      {Series::float64("a", {1, NaN}), Series::float64("b", {1, NaN}), true},
      {Series::float64("a", {1, 2}), Series::float64("a", {1, 3}), false},
      {Series::float64("a", {1, 2}), Series::int64("a", {1, 2}), false},
      {Series::object("a", {Value("x"), Value()}), Series::object("a", {Value("x"), Value()}), true},
      {Series::float64("a", {}), Series::float64("b", {}), true},
      {Series::float64("a", {}), Series::object("b", {}), false},
      {Series::float64("a", {1}), Series::float64("a", {1, 1}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].a.equals(cases[i].b), cases[i].expected) << i;
}

TEST(SeriesNormalisation, EqualNumbersBecomeEqualColumnsAndOtherTextFallsBackToText) {
  const Series ints = Series::int64("i", {1, 2, 3});
  const Series floats = Series::float64("f", {1.0, 2.0, 3.0});
  const Series texts = Series::object("t", {Value("1"), Value(" 2 "), Value("3e0")});
  const Series flags = Series::boolean("b", {1, 0, 1});
  EXPECT_TRUE(ints.as_float64_or_text().equals(floats));
  EXPECT_TRUE(texts.as_float64_or_text().equals(floats));
  EXPECT_TRUE(flags.as_float64_or_text().equals(Series::float64("x", {1, 0, 1})));
  const Series words = Series::object("w", {Value("a"), Value(), Value(1)}).as_float64_or_text();
  EXPECT_EQ(words.dtype(), DType::OBJECT);
  EXPECT_EQ(words.at(1).as_string(), "None");
  // Timestamps do not convert to floats: their text is compared instead.
  EXPECT_EQ(Series::datetime64("d", {0}).as_float64_or_text().dtype(), DType::OBJECT);
}

TEST(SeriesDigest, EqualContentsGiveEqualDigestsAndOrderCounts) {
  const auto d = [](const Series& s) { return s.content_digest(); };
  EXPECT_EQ(d(Series::float64("a", {1, NaN, 0.0})), d(Series::float64("b", {1, -NaN, -0.0})));
  EXPECT_NE(d(Series::float64("a", {1, 2})), d(Series::float64("a", {2, 1})));
  EXPECT_NE(d(Series::float64("a", {1, 2})), d(Series::float64("a", {1, 2, 2})));
  EXPECT_EQ(d(Series::object("a", {Value("x"), Value()})), d(Series::object("b", {Value("x"), Value()})));
  EXPECT_NE(d(Series::object("a", {Value("x"), Value()})), d(Series::object("a", {Value("x"), Value("None")})));
  EXPECT_NE(d(Series::object("a", {Value("ab"), Value("c")})), d(Series::object("a", {Value("a"), Value("bc")})));
  // Stable values: the same hash in every run.
  EXPECT_EQ(Series::object("a", {Value("x")}).hash_values(), Series::object("b", {Value("x")}).hash_values());
  EXPECT_NE(Series::object("a", {Value("x")}).hash_values(), Series::object("a", {Value()}).hash_values());
}

TEST(SeriesNestedAsJson, ListsAndMapsBecomeJsonTextsThatCompareAsTexts) {
  const Series s = Series::object(
      "m", {Value(Value::Map{{Value("b"), Value(1)}, {Value("a"), Value(2.5)}}),
            Value(Value::List{Value(1), Value(), Value("x")}), Value(), Value("plain")});
  const Series j = s.nested_as_json();
  EXPECT_EQ(j.at(0).as_string(), R"({"b": 1, "a": 2.5})");
  EXPECT_EQ(j.at(1).as_string(), R"([1, null, "x"])");
  EXPECT_TRUE(j.is_missing(2));
  EXPECT_EQ(j.at(3).as_string(), "plain");
  EXPECT_EQ(j.name(), "m");
  EXPECT_EQ(Series::int64("i", {1}).nested_as_json().dtype(), DType::INT64);
}

TEST(FrameRows, TakeSelectAndDrop) {
  Frame f({Series::int64("a", {1, 2, 3}), Series::object("b", {Value("x"), Value("y"), Value("z")})});
  const Frame t = f.take({2, 0, 2});
  EXPECT_EQ(t.num_rows(), 3u);
  EXPECT_EQ(t["a"].int64_values(), (std::vector<int64_t>{3, 1, 3}));
  EXPECT_EQ(t["b"].at(1).as_string(), "x");
  EXPECT_THROW(f.take({3}), common::IndexError);
  EXPECT_EQ(f.select({"b"}).columns(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(f.select({}).num_rows(), 3u);
  EXPECT_THROW(f.select({"c"}), common::KeyError);
  EXPECT_TRUE(f.drop("a"));
  EXPECT_FALSE(f.drop("a"));
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Frame().take({0, 0}).num_rows(), 2u);
}

}  // namespace
}  // namespace torma::engine
