// Schema distances, progress reports, the feature-tree log and alias suffixes.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

TEST(ComputeDistanceFromPrimary, CountsTheShortestNumberOfHops) {
  Tables tables;
  std::map<std::string, TablePtr> t;
  for (const auto* name : {"QV_PRIMARY_TABLE", "a", "b", "c", "d", "lonely"}) {
    t[name] = table({.name = name}, {});
    add(tables, t[name]);
  }
  // primary - a - c - d, primary - b - c: c is two hops away on two paths.
  link(*t[PRIMARY], *t["a"], {"x"}, {"x"}, LOOKUP, LOOKUP);
  link(*t[PRIMARY], *t["b"], {"x"}, {"x"}, COLLECTION, LOOKUP);
  link(*t["a"], *t["c"], {"x"}, {"x"}, LOOKUP, LOOKUP);
  link(*t["b"], *t["c"], {"x"}, {"x"}, LOOKUP, LOOKUP);
  link(*t["c"], *t["d"], {"x"}, {"x"}, LOOKUP, LOOKUP);
  (*t["d"]->foreign_keys)["lonely"];  // an entry without relationships still counts
  const auto distance = DerivationForge::_compute_distance_from_primary(tables, t[PRIMARY]);
  std::vector<std::string> got;
  for (const auto& [name, d] : distance) got.push_back(name + "=" + std::to_string(d));
  EXPECT_EQ(got, (std::vector<std::string>{"QV_PRIMARY_TABLE=0", "a=1", "b=1", "c=2", "d=3", "lonely=4"}))
;
}

TEST(ComputeDistanceFromPrimary, APrimaryWithoutLinksIsAlone) {
  Tables tables;
  auto primary = table({.name = PRIMARY}, {});
  add(tables, primary);
  const auto distance = DerivationForge::_compute_distance_from_primary(tables, primary);
  EXPECT_EQ(distance.keys(), std::vector<std::string>{PRIMARY});
}

TEST(ComputeDistanceFromPrimary, ALinkToAnUnknownTableFails) {
  Tables tables;
  auto primary = table({.name = PRIMARY}, {});
  add(tables, primary);
  (*primary->foreign_keys)["ghost"];
  EXPECT_THROW(DerivationForge::_compute_distance_from_primary(tables, primary), common::KeyError);
}

TEST(UpdateProgress, ReportsTheShareOfProcessedTablesWithinTheRange) {
  struct Case {
    double start, end;
    std::size_t processed, count;
    double percent;
  } cases[] = {{0, 50, 3, 4, 37.5}, {50, 100, 3, 4, 87.5}, {10, 20, 0, 4, 10}, {0, 100, 5, 4, 125}};
  for (const auto& c : cases) {
    RecordingProgress progress;
    std::set<std::string> processed;
    for (std::size_t i = 0; i < c.processed; ++i) processed.insert("t" + std::to_string(i));
    auto orders = table({.name = "orders"}, {});
    for (int i = 0; i < 12; ++i) orders->columns->insert_or_assign("c" + std::to_string(i), original("orders", "c"));
    DerivationForge::_update_progress(*orders, processed, &progress, c.end, c.start, c.count);
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(progress.reports[0].percent, c.percent);
    EXPECT_EQ(progress.reports[0].state, "CANDIDATE_GENERATION");
    EXPECT_EQ(progress.reports[0].message, "Generated 12 candidates from table: orders");
  }
}

TEST(UpdateProgress, WithoutProgressNothingHappensAndAZeroCountFails) {
  auto orders = table({.name = "orders"}, {});
  EXPECT_NO_THROW(DerivationForge::_update_progress(*orders, {}, nullptr, 100, 0, 0));
  RecordingProgress progress;
  EXPECT_THROW(DerivationForge::_update_progress(*orders, {}, &progress, 100, 0, 0), common::ZeroDivisionError);
}

TEST(LogFeaturesTree, WritesOneDebugRecordPerNodeInBoxDrawing) {
  FeatureNode root("orders");
  auto& amount = root.add_child("orders[amount]");
  amount.add_child("orders[amount] (log)");
  auto& day = amount.add_child("orders[amount] (day)");
  day.add_child("orders[amount] (day) (x)");
  root.add_child("orders[ts]").add_child("orders[ts] (hour)");
  const Json extras = {{"pid", 7}};
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  DerivationForge::_log_features_tree(&extras, root);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "orders",
                                    "├── orders[amount]",
                                    "│   ├── orders[amount] (log)",
                                    "│   └── orders[amount] (day)",
                                    "│       └── orders[amount] (day) (x)",
                                    "└── orders[ts]",
                                    "    └── orders[ts] (hour)",
                                }));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.level, common::DEBUG);
    EXPECT_EQ(record.extras, extras);
  }
  capture.clear();
  DerivationForge::_log_features_tree(nullptr, FeatureNode("alone"));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"alone"});
}

TEST(AliasSuffix, QuotesEachKey) {
  EXPECT_EQ(alias_suffix_of(*rel({"a", "b"}, {"c", "d"}, LOOKUP)), "via {\"a\",\"b\"}-{\"c\",\"d\"}");
  EXPECT_EQ(alias_suffix_of(*rel({"a"}, {"c"}, LOOKUP)), "via {\"a\"}-{\"c\"}");
}

}  // namespace
}  // namespace torma::vex
