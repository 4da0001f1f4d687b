#include "torma/vex/relational_schema/detect/detect_redundant_categoricals.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {
namespace {

using engine::Frame;
using engine::Series;
using engine::Value;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(OrdinalEncoding, GivesThePositionOfFirstAppearance) {
  EXPECT_EQ(_ordinal_encoding_by_order_of_appearance(
                Series::object("day_code", {"d0", "d1", "d0", "d2", "d6"})),
            (std::vector<std::int64_t>{0, 1, 0, 3, 4}));
  EXPECT_EQ(_ordinal_encoding_by_order_of_appearance(
                Series::float64("x", {2.5, NaN, 2.5, -0.0, 0.0})),
            (std::vector<std::int64_t>{0, -1, 0, 3, 3}));
  EXPECT_EQ(_ordinal_encoding_by_order_of_appearance(
                Series::object("mixed", {Value(1), Value(true), Value(1.0), Value("1"), Value()})),
            (std::vector<std::int64_t>{0, 0, 0, 3, -1}));
}

struct RedundantCase {
  const char* name;
  std::vector<Series> columns;
  std::set<std::string> keep;
  std::map<std::string, std::string> expected;  // redundant -> retained
};

std::vector<Value> words(std::initializer_list<const char*> items) {
  std::vector<Value> out;
  for (const char* item : items) out.push_back(item ? Value(item) : Value());
  return out;
}

TEST(DetectRedundantCategoricalFeatures, GroupsColumnsThatSplitRowsAlike) {
  const std::vector<RedundantCase> cases = {
      // Mean text lengths 2.0 and 6.6: the longer name texts are kept.
      {"day code and day name",
       {Series::object("day_code", words({"d0", "d1", "d0", "d2", "d6"})),
        Series::object("day_name", words({"Sunday", "Monday", "Sunday", "Tuesday", "Saturday"}))},
       {},
       {{"day_code", "day_name"}}},
      {"equal mean lengths keep the smaller name",
       {Series::object("b", words({"x", "y", "x"})), Series::object("a", words({"p", "q", "p"}))},
       {},
       {{"b", "a"}}},
      {"missing values in other rows are not grouped",
       {Series::object("first", words({"x", "y", nullptr})), Series::object("second", words({"x", "y", "y"}))},
       {},
       {}},
      // Both have the mean text length 2.0 ("None" counts 4): the smaller name is kept.
      {"missing values in the same rows are grouped",
       {Series::object("first", words({"x", "y", nullptr})), Series::object("third", words({"a", "b", nullptr}))},
       {},
       {{"third", "first"}}},
      // Numbers as text are longer than the one-digit numbers ("10.0" vs "1").
      {"values of another type replaced one to one",
       {Series::int64("level", {1, 2, 1, 3}), Series::float64("score", {10.0, 20.0, 10.0, 30.0})},
       {},
       {{"level", "score"}}},
      {"two kept members stay, the third maps to the smaller kept name",
       {Series::object("c", words({"x", "y"})), Series::object("b", words({"p", "q"})),
        Series::object("a", words({"long", "longer"}))},
       {"c", "b"},
       {{"a", "b"}}},
      {"kept names that are no candidates change nothing",
       {Series::object("u", words({"x", "y"})), Series::object("v", words({"pp", "qq"}))},
       {"w"},
       {{"u", "v"}}},
      {"a single column", {Series::object("only", words({"x", "y"}))}, {}, {}},
      {"no column", {}, {}, {}},
      // Without rows every code sequence is empty; no length orders the members, so the first
      // candidate is kept.
      {"a frame without rows", {Series::object("z", {}), Series::object("a", {}), Series::float64("m", {})},
       {},
       {{"a", "z"}, {"m", "z"}}},
  };
  for (const RedundantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RedundantCategoricals r =
        detect_redundant_categorical_features(Frame(c.columns), c.keep);
    EXPECT_EQ(r.retained, c.expected);
    std::set<std::string> names;
    for (const auto& [redundant, retained] : c.expected) names.insert(redundant);
    EXPECT_EQ(r.redundant, names);
  }
}

std::uint64_t same_signature(const std::vector<std::int32_t>&) { return 7; }

TEST(DetectRedundantCategoricalFeatures, EqualSignaturesAloneDoNotGroup) {
  // Every column gets the same signature: only columns whose codes are equal are grouped.
  const Frame df({Series::object("a", words({"x", "y", "x"})), Series::object("b", words({"x", "x", "y"})),
                  Series::object("c", words({"pp", "qq", "pp"})), Series::object("d", words({"u", "u", "v"}))});
  const RedundantCategoricals r =
      detect_redundant_among(df, df.columns(), {}, &same_signature);
  EXPECT_EQ(r.retained, (std::map<std::string, std::string>{{"a", "c"}, {"d", "b"}}));
}

TEST(DetectRedundantCategoricalFeatures, LooksAtMostAtTheCandidateLimit) {
  const int limit = REDUNDANT_FEATURES_DETECTION_MAX_NUM_FEATURES;
  std::vector<Series> columns;
  for (int i = 0; i < limit; ++i) columns.push_back(Series::int64("c" + std::to_string(i), {0, 1}));
  Frame df(columns);
  EXPECT_EQ(detect_redundant_categorical_features(df).redundant.size(),
            static_cast<std::size_t>(limit - 1));
  df.set_column("one_more", Series::int64("one_more", {0, 1}));
  const RedundantCategoricals over = detect_redundant_categorical_features(df);
  EXPECT_TRUE(over.redundant.empty());
  EXPECT_TRUE(over.retained.empty());
}

}  // namespace
}  // namespace torma::vex
