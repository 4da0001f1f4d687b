// Duplicate and target-copy decisions on small frames, and the resolution of their chains.
#include "torma/vex/column_culling/duplicates.h"

#include <gtest/gtest.h>

#include <limits>

#include "torma/common/error.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;
using engine::Value;
using Names = std::vector<std::string>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

std::map<std::string, std::string> as_map(const OrderedMap<std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

TEST(DuplicateFeatures, ResolvesChainsToTheNameThatFinallyStays) {
  DuplicateFeatures d;
  d.register_duplicate("B", "A");
  d.register_duplicate("C", "B");
  d.register_duplicate("C", "D");
  d.register_duplicate("A", "E");  // its chain shares the tail already resolved
  EXPECT_EQ(d.get_duplicated_columns(), (Names{"A", "B", "D", "E"}));
  EXPECT_EQ(d.get_retained_features().keys(), (Names{"A", "B", "D", "E"}));
  EXPECT_EQ(as_map(d.get_retained_features()),
            (std::map<std::string, std::string>{{"A", "C"}, {"B", "C"}, {"D", "C"}, {"E", "C"}}));
  EXPECT_TRUE(d.is_duplicate("A"));
  EXPECT_FALSE(d.is_duplicate("C"));  // it only stays in place of others
  // Registered again: first position kept, new name that stays.
  d.register_duplicate("Z", "A");
  EXPECT_EQ(d.get_duplicated_columns().front(), "A");
  EXPECT_EQ(d.get_retained_features().at("A"), "Z");
  EXPECT_TRUE(DuplicateFeatures().get_retained_features().empty());
}

TEST(DuplicateFeatures, ACycleIsReportedByTheNameWhereTheWalkCameBack) {
  DuplicateFeatures d;
  d.register_duplicate("B", "A");
  d.register_duplicate("A", "B");
  try {
    d.get_retained_features();
    FAIL();
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cycle detected: A");
  }
}

TEST(FindDuplicateFeatureGroups, GroupsEqualContentsWithoutNormalising) {
  const Frame df({Series::int64("i", {1, 2, 3}), Series::float64("f", {1, 2, 3}), Series::float64("g", {1, 2, 3}),
                  Series::float64("rev", {3, 2, 1}), Series::object("t", {Value("x"), Value(), Value("y")}),
                  Series::int64("j", {1, 2, 3}), Series::object("u", {Value("x"), Value(), Value("y")})});
  EXPECT_EQ(find_duplicate_feature_groups(df), (std::vector<Names>{{"i", "j"}, {"f", "g"}, {"t", "u"}}));
  EXPECT_TRUE(find_duplicate_feature_groups(Frame()).empty());
}

struct Case {
  const char* what;
  Frame df;
  std::set<std::string> keep;
  Json depths;  // null: none
  std::optional<std::string> target;
  std::map<std::string, std::string> expected;  // discarded -> finally retained
  Names order;                                  // discarded names in registration order
};

TEST(DetectDuplicatedColumns, DecidesWhichColumnStays) {
  const std::vector<Case> cases{
      {"numbers as integers, floats and texts are one group; first name stays",
       Frame({Series::float64("b", {1, 2, 3}), Series::int64("a", {1, 2, 3}),
              Series::object("c", {Value("1"), Value("2"), Value("3")}), Series::float64("d", {3, 2, 1})}),
       {}, nullptr, std::nullopt, {{"b", "a"}, {"c", "a"}}, {"b", "c"}},
      {"two columns to keep stay, the other goes to the first by name",
       Frame({Series::int64("z", {1, 2}), Series::int64("y", {1, 2}), Series::int64("x", {1, 2})}),
       {"z", "y"}, nullptr, std::nullopt, {{"x", "y"}}, {"x"}},
      {"the shallower derivation stays",
       Frame({Series::int64("b", {1, 2}), Series::int64("c", {1, 2})}), {}, Json{{"b", 2}, {"c", 1}}, std::nullopt,
       {{"b", "c"}}, {"b"}},
      {"a copy of the target on the rows where both are present",
       Frame({Series::float64("target", {1, 0, NaN, 1}), Series::float64("copy", {1, NaN, 5, 1}),
              Series::float64("other", {1, 1, 1, 1})}),
       {"target"}, nullptr, std::string("target"), {{"copy", "target"}}, {"copy"}},
      {"a column without a common row copies the target",
       Frame({Series::float64("target", {1, NaN}), Series::float64("sparse", {NaN, 7})}), {}, nullptr,
       std::string("target"), {{"sparse", "target"}}, {"sparse"}},
      {"a float target and a text column do not compare equal",
       Frame({Series::float64("target", {1, NaN}), Series::object("word", {Value(), Value("x")})}), {}, nullptr,
       std::string("target"), {}, {}},
      // Without the target staying in its group, it would point to x and x back to it.
      {"the target stays in its group though not kept and deeper",
       Frame({Series::int64("target", {0, 1}), Series::int64("x", {0, 1})}), {}, Json{{"target", 3}, {"x", 1}},
       std::string("target"), {{"x", "target"}}, {"x"}},
      {"a stayer that copies the target takes its discards along",
       Frame({Series::float64("t", {0, 1, NaN}), Series::int64("a", {0, 1, 5}), Series::int64("b", {0, 1, 5})}),
       {"t"}, nullptr, std::string("t"), {{"b", "t"}, {"a", "t"}}, {"b", "a"}},
      {"a target that is no column is no test",
       Frame({Series::int64("a", {1, 2})}), {}, nullptr, std::string("nope"), {}, {}},
  };
  for (const auto& c : cases) {
    const Json* depths = c.depths.is_null() ? nullptr : &c.depths;
    const DuplicateFeatures d = detect_duplicated_columns(c.df, c.keep, depths, c.target);
    EXPECT_EQ(d.get_duplicated_columns(), c.order) << c.what;
    EXPECT_EQ(as_map(d.get_retained_features()), c.expected) << c.what;
  }
}

TEST(DetectDuplicatedColumns, LeavesTheFrameAloneAndRefusesMixedDepths) {
  const Frame df({Series::int64("a", {1, 2}), Series::object("b", {Value("1"), Value("2")})});
  detect_duplicated_columns(df, {});
  EXPECT_EQ(df["b"].dtype(), engine::DType::OBJECT);
  EXPECT_EQ(df["a"].dtype(), engine::DType::INT64);
  const Json depths = {{"a", 1}};
  EXPECT_THROW(detect_duplicated_columns(df, {}, &depths), common::TypeError);
}

}  // namespace
}  // namespace torma::vex
