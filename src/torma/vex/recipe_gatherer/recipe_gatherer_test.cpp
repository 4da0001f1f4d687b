// Merging recipe outputs on the row number, and the size estimates a gathered recipe records.
#include "torma/vex/recipe_gatherer/recipe_gatherer.h"

#include <gtest/gtest.h>

#include <deque>

#include "torma/common/exceptions.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;
using engine::Value;
using namespace table_testing;
using Names = std::vector<std::string>;

class Frames final : public RecipeFrameSequence {
 public:
  explicit Frames(std::vector<Frame> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) queue_.push_back({"recipe " + std::to_string(i + 1), frames[i]});
  }
  std::optional<RecipeFrame> next() override {
    ++pulls;
    if (queue_.empty()) return std::nullopt;
    RecipeFrame f = queue_.front();
    queue_.pop_front();
    return f;
  }
  int pulls = 0;

 private:
  std::deque<RecipeFrame> queue_;
};

Series numbers(std::vector<int64_t> v) { return Series::int64("TORMA_ROW_NUMBER", std::move(v)); }

TEST(CombineDataframes, AlignsLaterFramesByRowNumberAndKeepsTheFirstCopyOfAColumn) {
  Frames frames({Frame({numbers({0, 1, 2}), Series::int64("a", {10, 11, 12}), Series::int64("shared", {1, 1, 1})}),
                 Frame({Series::int64("z", {22, 20, 21}), numbers({2, 0, 1}), Series::int64("shared", {9, 9, 9}),
                        Series::int64("c", {32, 30, 31})})});
  const Frame merged = RecipeGatherer::_combine_dataframes(frames);
  EXPECT_EQ(merged.columns(), (Names{"a", "shared", "c", "z"}));
  EXPECT_EQ(merged["z"].int64_values(), (std::vector<int64_t>{20, 21, 22}));
  EXPECT_EQ(merged["c"].int64_values(), (std::vector<int64_t>{30, 31, 32}));
  EXPECT_EQ(merged["shared"].int64_values(), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(frames.pulls, 3);  // once more after the last
  Frames single({Frame({Series::int64("b", {1}), numbers({5})})});
  EXPECT_EQ(RecipeGatherer::_combine_dataframes(single).columns(), (Names{"b"}));
}

// The merged rows come in the order of their row numbers (the primary table's order), whatever
// order the first recipe's output had: the engine's joins give a different one on every run.
TEST(CombineDataframes, GivesTheRowsInTheOrderOfTheirNumbers) {
  const std::vector<std::vector<int64_t>> orders = {{3, 0, 2, 1}, {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
  for (const auto& first : orders) {
    for (const auto& second : orders) {
      std::vector<int64_t> a, b;
      for (int64_t n : first) a.push_back(100 + n);
      for (int64_t n : second) b.push_back(200 + n);
      Frames frames({Frame({numbers(first), Series::int64("a", a)}), Frame({Series::int64("b", b), numbers(second)})});
      const Frame merged = RecipeGatherer::_combine_dataframes(frames);
      EXPECT_EQ(merged["a"].int64_values(), (std::vector<int64_t>{100, 101, 102, 103}));
      EXPECT_EQ(merged["b"].int64_values(), (std::vector<int64_t>{200, 201, 202, 203}));
    }
  }
}

TEST(CombineDataframes, RefusesOutputsThatWouldLoseOrMultiplyRows) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a row missing", {Frame({numbers({0, 1}), Series::int64("a", {1, 2})}), Frame({numbers({0, 7}), Series::int64("b", {1, 2})})},
       "The output of recipe 2 lacks the row of TORMA_ROW_NUMBER 1"},
      {"fewer rows", {Frame({numbers({0, 1}), Series::int64("a", {1, 2})}), Frame({numbers({0}), Series::int64("b", {1})})},
       "The output of recipe 2 has 1 rows where recipe 1 has 2"},
      {"a repeated number", {Frame({numbers({0, 1}), Series::int64("a", {1, 2})}), Frame({numbers({0, 0}), Series::int64("b", {1, 2})})},
       "The output of recipe 2 holds TORMA_ROW_NUMBER 0 more than once"},
      {"no row numbers", {Frame({Series::int64("a", {1})})}, "The output of recipe 1 has no TORMA_ROW_NUMBER column"},
  };
  for (const auto& c : cases) {
    Frames frames(c.frames);
    try {
      RecipeGatherer::_combine_dataframes(frames);
      ADD_FAILURE() << c.what;
    } catch (const common::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  Frames none({});
  EXPECT_THROW(RecipeGatherer::_combine_dataframes(none), common::ValueError);
}

TEST(EstimateFeatureCsvSize, WeighsInputTextColumnsOnly) {
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "num"), original(PRIMARY, "note", "text"),
                        derived(PRIMARY, "made_text", {{PRIMARY, "note"}}, {.templ = "{}"}, "text")});
  OrderedMap<double> sizes{{"num", 8000.0}, {"note", 20000.0}, {"made_text", 1000.0}};
  const auto got = estimate_feature_csv_size(sizes, *primary, 1000);
  EXPECT_DOUBLE_EQ(got.at("num"), 8.0);
  EXPECT_DOUBLE_EQ(got.at("note"), 24.0);
  EXPECT_DOUBLE_EQ(got.at("made_text"), 1.0);
  EXPECT_DOUBLE_EQ(estimate_feature_csv_size(sizes, *primary, 0).at("num"), 0.0);
  // "a\n1\n22\n": 7 bytes, times 1.2.
  EXPECT_DOUBLE_EQ(estimate_dataframe_csv_size_in_bytes(Series::int64("a", {1, 22})), 7 * 1.2);
}

// A recipe over id (special), a (derived), b (derived, constant on the sample) and note (text).
pipeline::Pipeline make_recipe() {
  auto tables = std::make_shared<Tables>();
  auto depth = [](int d) { return Json{{"feature_depth", d}}; };
  add(*tables, table({.name = PRIMARY, .metadata = std::make_shared<Json>(Json{{"row_count", 100}})},
                     {original(PRIMARY, "id", "numeric", depth(0)), original(PRIMARY, "note", "text", depth(0)),
                      derived(PRIMARY, "a", {{PRIMARY, "id"}}, {.templ = "{}"}, "numeric", depth(1)),
                      derived(PRIMARY, "b", {{PRIMARY, "id"}}, {.templ = "{}"}, "numeric", depth(1))}));
  return RecipeAssembler("p", std::nullopt, std::nullopt, std::nullopt, {})
      .build_for_relational_schema(std::make_shared<RelationalSchema>(tables));
}

TEST(RecipeGathererCollect, PrunesSizesAndTrimsTheRecipe) {
  auto recipe = make_recipe();
  Frames frames({Frame({numbers({0, 1}), Series::int64("id", {1, 22}), Series::int64("b", {5, 5})}),
                 Frame({numbers({1, 0}), Series::int64("a", {4, 3}), Series::object("note", {Value("yy"), Value("x")})})});
  common::QuarnJournal journal;
  const Frame out = RecipeGatherer(&journal, "counts.ValueCounts2TextTransformer").collect(recipe, frames, nullptr);
  EXPECT_EQ(out.columns(), (Names{"a", "id", "note"}));
  EXPECT_EQ(out["a"].int64_values(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(recipe.output_columns, (Names{"id", "a", "note"}));
  // id: "id\n1\n22\n" 8 bytes; a: "a\n3\n4\n" 6; note: "note\nx\nyy\n" 10; each times 1.2, over 2 rows.
  EXPECT_DOUBLE_EQ(recipe.metadata["csv_output_bytes_per_row"].get<double>(), 24 * 1.2 / 2);
  EXPECT_DOUBLE_EQ(recipe.metadata["total_csv_output_bytes_estimate"].get<double>(), 24 * 1.2 / 2 * 100);
  const Json& per_feature = recipe.metadata["csv_output_bytes_per_feature_per_row"];
  EXPECT_EQ(per_feature.size(), 3u);
  EXPECT_DOUBLE_EQ(per_feature["note"].get<double>(), 10 * 1.2 / 2 * 1.2);
  EXPECT_EQ(journal.to_text(), "Feature b was removed because it is not informative");
}

TEST(RecipeGathererCollect, FindsSummarizedCategoricalsThroughTheToolLibrary) {
  auto tables = std::make_shared<Tables>();
  add(*tables, table({.name = PRIMARY, .metadata = std::make_shared<Json>(Json{{"row_count", 2}})},
                     {original(PRIMARY, "id", "numeric", Json{{"feature_depth", 0}}),
                      original(PRIMARY, "cat", "categorical", Json{{"feature_depth", 0}}),
                      derived(PRIMARY, "cat_counts", {{PRIMARY, "cat"}},
                              {.templ = "{}", .classname = "counts.ValueCounts2TextTransformer"}, "text",
                              Json{{"feature_depth", 1}})}));
  auto recipe = RecipeAssembler("p", std::nullopt, std::nullopt, std::nullopt, {})
                    .build_for_relational_schema(std::make_shared<RelationalSchema>(tables));
  Frames frames({Frame({numbers({0, 1}), Series::int64("id", {1, 2}), Series::object("cat", {Value("x"), Value("y")}),
                        Series::object("cat_counts", {Value(R"({"x": 1})"), Value(R"({"y": 1})")})})});
  common::QuarnJournal journal;
  const Frame out = RecipeGatherer(&journal).collect(recipe, frames, nullptr);
  EXPECT_EQ(out.columns(), (Names{"cat", "id"}));
  EXPECT_EQ(journal.to_text(), "Feature cat_counts was removed because it is redundant with row count features");
}

TEST(RecipeGathererCollect, MissingMetadataFailsBeforePruning) {
  for (const char* key : {"special_features", "feature_depths"}) {
    auto recipe = make_recipe();
    recipe.metadata.erase(key);
    Frames frames({Frame({numbers({0}), Series::int64("a", {1})})});
    common::QuarnJournal journal;
    EXPECT_THROW(RecipeGatherer(&journal, "x").collect(recipe, frames, nullptr), common::KeyError) << key;
    EXPECT_FALSE(recipe.metadata.contains("csv_output_bytes_per_row"));
  }
}

TEST(RecipeGathererCollect, AnEmptySampleGivesZeroSizesAndNoFeature) {
  auto recipe = make_recipe();
  Frames frames({Frame({numbers({}), Series::int64("a", {}), Series::int64("b", {})})});
  const Frame out = RecipeGatherer(nullptr, "counts.ValueCounts2TextTransformer").collect(recipe, frames, nullptr);
  EXPECT_EQ(out.num_columns(), 0u);
  EXPECT_EQ(recipe.metadata["csv_output_bytes_per_row"], 0.0);
  EXPECT_EQ(recipe.metadata["total_csv_output_bytes_estimate"], 0.0);
  EXPECT_TRUE(recipe.metadata["csv_output_bytes_per_feature_per_row"].empty());
  EXPECT_TRUE(recipe.output_columns.empty());
}

}  // namespace
}  // namespace torma::vex
