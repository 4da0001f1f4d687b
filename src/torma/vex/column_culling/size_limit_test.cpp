// Size-limited pruning of a recipe: when it runs, which features stay, the events and the
// order of preference.
#include "torma/vex/column_culling/size_limit.h"

#include <gtest/gtest.h>

#include "torma/common/exceptions.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;
using Names = std::vector<std::string>;

struct Feature {
  std::string name;
  double bytes_per_row;
  int depth;
  bool added_window = false;
};

// A recipe over the primary columns: "id" (special) and one derived feature per entry.
pipeline::Pipeline recipe_of(const std::vector<Feature>& features, double id_bytes = 1) {
  auto tables = std::make_shared<Tables>();
  std::vector<ColumnPtr> cols{original(PRIMARY, "id", "numeric", Json{{"feature_depth", 0}})};
  Json sizes = {{"id", id_bytes}};
  double per_row = id_bytes;
  for (const auto& f : features) {
    std::optional<Duration> fdw;
    if (f.added_window) fdw = Duration::create({3, "DAY"}, false);
    cols.push_back(derived(PRIMARY, f.name, {{PRIMARY, "id"}}, {.templ = "{}"}, "numeric",
                           Json{{"feature_depth", f.depth}}, nullptr, fdw));
    sizes[f.name] = f.bytes_per_row;
    per_row += f.bytes_per_row;
  }
  add(*tables, table({.name = PRIMARY}, cols));
  auto recipe = RecipeAssembler("p", std::nullopt, std::nullopt, std::nullopt, {})
                    .build_for_relational_schema(std::make_shared<RelationalSchema>(tables));
  recipe.metadata["csv_output_bytes_per_feature_per_row"] = sizes;
  recipe.metadata["csv_output_bytes_per_row"] = per_row;
  return recipe;
}

std::string text_of(const common::QuarnJournal& journal) { return journal.to_text(); }

TEST(ReduceFeaturesToAllowableSize, DoesNothingBelowTheLimit) {
  // 99 bytes per row x 10 rows.
  auto recipe = recipe_of({{"b", 48, 1}, {"a", 50, 2}});
  common::QuarnJournal journal;
  reduce_features_to_allowable_size(recipe, 10, 1000, nullptr, &journal);
  EXPECT_EQ(recipe.output_columns, (Names{"id", "b", "a"}));
  // At the limit it goes on: everything fits, only the order changes.
  reduce_features_to_allowable_size(recipe, 10, 990, nullptr, &journal);
  EXPECT_EQ(recipe.output_columns, (Names{"id", "b", "a"}));
  reduce_features_to_allowable_size(recipe, 10, 991, nullptr, &journal);
  EXPECT_TRUE(journal.events().empty());
}

TEST(ReduceFeaturesToAllowableSize, KeepsSpecialFeaturesThenFillsGreedily) {
  struct Case {
    const char* what;
    std::vector<Feature> features;
    double limit;
    double id_bytes;
    Names expected;
    std::string events;
  };
  const std::vector<Case> cases{
      // Sorted by depth: 600, 500, 300 bytes over 10 rows. The second breaches, the third fits.
      {"skips a feature that breaches and goes on",
       {{"f600", 60, 0}, {"f500", 50, 1}, {"f300", 30, 2}}, 950, 0, {"id", "f600", "f300"},
       "Feature f500 was removed because of dataset size constraint (estimated size of feature is 0.00 MB)"},
      {"a feature that reaches the limit exactly stays",
       {{"a", 50, 0}, {"b", 40, 1}}, 900, 0, {"id", "a", "b"}, ""},
      {"special features stay beyond the limit",
       {{"a", 1, 0}, {"b", 2, 1}}, 5, 100, {"id"},
       "Feature a was removed because of dataset size constraint (estimated size of feature is 0.00 MB)\n"
       "Feature b was removed because of dataset size constraint (estimated size of feature is 0.00 MB)"},
      {"an added window goes first though it is smaller and shallower",
       {{"small (avg)", 1, 0, true}, {"big (avg)", 90, 3}}, 905, 0, {"id", "big (avg)"},
       "Feature small (avg) was removed because of dataset size constraint (estimated size of feature is 0.00 MB)"},
  };
  for (const auto& c : cases) {
    auto recipe = recipe_of(c.features, c.id_bytes);
    common::QuarnJournal journal;
    reduce_features_to_allowable_size(recipe, 10, c.limit, nullptr, &journal);
    EXPECT_EQ(recipe.output_columns, c.expected) << c.what;
    EXPECT_EQ(text_of(journal), c.events) << c.what;
  }
}

TEST(ReduceFeaturesToAllowableSize, OrdersByImportancePerByteThenOperatorDepthSizeAndName) {
  auto recipe = recipe_of({{"x (sum)", 10, 0}, {"x (avg)", 10, 0}, {"x (min)", 10, 0}, {"y (counts)", 10, 1},
                           {"z (num unique)", 5, 0}, {"w", 10, 0}, {"v", 10, 0}, {"free", 0, 5}});
  const Json importance = {{"z (num unique)", 1.0}, {"x (sum)", 1.0}, {"free", 0.5}};
  common::QuarnJournal journal;
  reduce_features_to_allowable_size(recipe, 1, 0, &importance, &journal);
  // A limit of 0: everything is dropped but the special id.
  EXPECT_EQ(recipe.output_columns, (Names{"id"}));
  auto sorted = recipe_of({{"x (sum)", 10, 0}, {"x (avg)", 10, 0}, {"x (min)", 10, 0}, {"y (counts)", 10, 1},
                           {"z (num unique)", 5, 0}, {"w", 10, 0}, {"v", 10, 0}, {"free", 0, 5}});
  // A limit that keeps everything still reorders: a free feature with an importance first, then
  // importance per byte, operator priority (counts as avg), depth, size, name.
  reduce_features_to_allowable_size(sorted, 1, 66, &importance, &journal);
  EXPECT_EQ(sorted.output_columns,
            (Names{"free", "z (num unique)", "x (sum)", "id", "v", "w", "x (avg)", "y (counts)", "x (min)"}));
}

TEST(ReduceFeaturesToAllowableSize, OperatorPriorities) {
  const std::vector<std::pair<std::string, int>> cases{
      {"x (avg)", 0}, {"x (counts)", 0}, {"x", 0}, {"x (sum)", 3}, {"x (num unique)", 3},
      {"x (min)", 1}, {"x (entropy)", 1}, {"x (most frequent)", 2}, {"x (max)", 2}, {"x (sum) y", 0}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(_determine_feature_operator_priority(name), expected) << name;
}

TEST(ReduceFeaturesToAllowableSize, RefusesAMissingMetadataEntryAndLeavesFailedRecipesAlone) {
  for (const char* key : {"csv_output_bytes_per_feature_per_row", "feature_depths", "special_features",
                          "csv_output_bytes_per_row"}) {
    auto recipe = recipe_of({{"a", 1, 0}});
    recipe.metadata[key] = nullptr;
    try {
      reduce_features_to_allowable_size(recipe, 10, 1);
      FAIL() << key;
    } catch (const common::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Pipeline metadata must be populated, missing '") + key + "'");
    }
  }
  auto recipe = recipe_of({{"b", 1, 0}, {"a", 1, 0}});
  recipe.metadata["csv_output_bytes_per_feature_per_row"].erase("a");
  EXPECT_THROW(reduce_features_to_allowable_size(recipe, 10, 1), common::KeyError);
  EXPECT_EQ(recipe.output_columns, (Names{"id", "b", "a"}));
}

}  // namespace
}  // namespace torma::vex
