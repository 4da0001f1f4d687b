// Transformers applied again to what they derived: a tool whose output type is among its input
// types (the test-only post transformer takes and gives any type) transforms each column once.
// This program runs against the product's tools plus that test-only tool.
#include <gtest/gtest.h>

#include "torma/tests/private_lib_dir.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

const auto& LIB_DIR = torma::tests::make_private_lib_dir("forge_samples", "");

std::size_t count_nodes(const FeatureNode& node) {
  std::size_t n = 1;
  for (const auto& child : node.children()) n += count_nodes(*child);
  return n;
}

TEST(ApplyTransformersRecursively, AToolWhoseOutputItTakesAgainTransformsEachColumnOnce) {
  ASSERT_FALSE(LIB_DIR.empty());
  const Armory armory(std::vector<std::string>{"BASIC"}, forge::effective_settings(nullptr));
  Tables tables;
  auto lookup = table({.name = "L"}, {original("L", "k", "key"), original("L", "size")});
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "k", "key"),
                        copied(PRIMARY, "L[size]", {{"L", "size"}}, join_on("L", {"k"}, {"k"}))});
  add(tables, lookup);
  add(tables, primary);
  std::vector<ColumnPtr> start;
  for (const auto& [name, column] : *primary->columns) start.push_back(column);
  const auto root = DerivationForge::_apply_transformers_recursively(armory, tables, primary, start, "", nullptr, {});
  // k is original: no post transformer takes it. L[size] gets one transformed column, and
  // that column is not transformed by the same tool again.
  EXPECT_EQ(primary->columns->size(), 3u);
  EXPECT_EQ(count_nodes(*root), 4u);
  EXPECT_EQ(root->render(), (std::vector<std::string>{PRIMARY, "├── L[size]", "│   └── L[size] (again)", "└── k"}));
  // Every transformed column keeps the depth of its input.
  for (const auto& [name, column] : *primary->columns) {
    EXPECT_EQ(column->metadata->value("feature_depth", Json(0)), Json(0)) << name;
  }
}

}  // namespace
}  // namespace torma::vex
