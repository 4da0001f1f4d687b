// Recipe assembly on small schemas: which primary columns become outputs, the metadata that
// pruning reads, and the trim of the shared schema.
#include "torma/vex/recipe_assembler/recipe_assembler.h"

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;
using Names = std::vector<std::string>;

Json depth(int d) { return Json{{"feature_depth", d}}; }

// customers (a lookup with a time index) and the primary table with its own columns, a lookup
// copy of customers.tier, a feature of two inputs and a column of an unsupported type.
std::shared_ptr<RelationalSchema> make_schema() {
  auto tables = std::make_shared<Tables>();
  const Names keys{"customer_id"};
  add(*tables, table({.name = "customers", .time_index = Names{"updated"}},
                     {original("customers", "customer_id", "numeric", depth(0)),
                      original("customers", "updated", "datetime", depth(0)),
                      original("customers", "tier", "numeric", depth(0)),
                      original("customers", "note", "text", depth(0))}));
  add(*tables, table({.name = PRIMARY},
                     {original(PRIMARY, "id", "numeric", depth(0)),
                      original(PRIMARY, "customer_id", "numeric", depth(0)),
                      original(PRIMARY, "pred_time", "datetime", depth(0)),
                      original(PRIMARY, CUTOFF, "internal_cutoff", depth(0)),
                      original(PRIMARY, "photo", "image", depth(0)),
                      copied(PRIMARY, "tier", {{"customers", "tier"}}, join_on("customers", keys, keys), "numeric",
                             depth(1)),
                      copied(PRIMARY, "note", {{"customers", "note"}}, join_on("customers", keys, keys), "text",
                             depth(1)),
                      derived(PRIMARY, "id_plus_tier (f{33302064617973})", {{PRIMARY, "id"}, {PRIMARY, "tier"}},
                              {.templ = "{}"}, "numeric", depth(2)),
                      derived(PRIMARY, "dummy", {{PRIMARY, "id"}}, {.templ = "1"}, "geospatial", depth(1))}));
  return std::make_shared<RelationalSchema>(tables);
}

RecipeAssembler assembler(SkipColumns skip = {}) {
  return RecipeAssembler("orders", "target", "pred_time", "id", std::move(skip));
}

TEST(RecipeAssembler, OutputColumnsAreTheUsablePrimaryColumnsInOrder) {
  struct Case {
    const char* what;
    SkipColumns skip;
    std::optional<Names> skip_feature_compute;
    Names expected;
  };
  const Names all{"id", "customer_id", "pred_time", "tier", "note", "id_plus_tier (f{33302064617973})"};
  const std::vector<Case> cases{
      {"nothing skipped", {}, std::nullopt, all},
      {"an empty list skips nothing", {}, Names{}, all},
      {"skipped by name", {}, Names{"pred_time", "note"},
       {"id", "customer_id", "tier", "id_plus_tier (f{33302064617973})"}},
      // The lookup copy leads back to customers.tier; the two-input feature is its own source.
      {"a skipped source column takes its copies along", {{"customers", "tier"}}, std::nullopt,
       {"id", "customer_id", "pred_time", "note", "id_plus_tier (f{33302064617973})"}},
      {"an own column skipped by its pair", {{PRIMARY, "id"}}, std::nullopt,
       {"customer_id", "pred_time", "tier", "note", "id_plus_tier (f{33302064617973})"}},
  };
  for (const auto& c : cases) {
    auto schema = make_schema();
    const auto recipe = assembler(c.skip).build_for_relational_schema(schema, c.skip_feature_compute);
    EXPECT_EQ(recipe.output_columns, c.expected) << c.what;
  }
}

TEST(RecipeAssembler, RecordsTheRecipeFieldsAndTheMetadataOfEveryPrimaryColumn) {
  auto schema = make_schema();
  const auto recipe = assembler().build_for_relational_schema(schema);
  EXPECT_EQ(recipe.target, "target");
  EXPECT_EQ(recipe.cutoff, "pred_time");
  EXPECT_EQ(recipe.primary_table, "orders");
  EXPECT_EQ(recipe.row_idx_col, "id");
  EXPECT_EQ(recipe.relational_schema, schema);
  // Unsupported original columns are special features all the same.
  EXPECT_EQ(recipe.metadata["special_features"], Json({"id", "customer_id", "pred_time", CUTOFF, "photo"}));
  EXPECT_EQ(recipe.metadata["feature_depths"],
            Json({{"id", 0}, {"customer_id", 0}, {"pred_time", 0}, {CUTOFF, 0}, {"photo", 0}, {"tier", 1},
                  {"note", 1}, {"id_plus_tier (f{33302064617973})", 2}, {"dummy", 1}}));
  const Json& fdw = recipe.metadata["fdw_metadatas"];
  EXPECT_EQ(fdw.size(), 9u);
  EXPECT_EQ(fdw["id_plus_tier (f{33302064617973})"], Json({{"safe_name_without_fdw", "id_plus_tier"}}));
  EXPECT_EQ(fdw["tier"], Json({{"safe_name_without_fdw", "tier"}}));
  EXPECT_EQ(recipe.metadata.size(), 3u);
}

TEST(RecipeAssembler, TrimsTheSharedSchemaKeepingPredictionPointAndTimeIndexes) {
  auto schema = make_schema();
  const auto recipe = assembler().build_for_relational_schema(schema, Names{"note"});
  EXPECT_EQ(schema->tables->keys(), (Names{"customers", PRIMARY}));
  EXPECT_EQ(schema->tables->at("customers")->columns->keys(), (Names{"customer_id", "updated", "tier"}));
  EXPECT_EQ(schema->tables->at(PRIMARY)->columns->keys(),
            (Names{"id", "customer_id", "pred_time", CUTOFF, "tier", "id_plus_tier (f{33302064617973})"}));
  // Built again on the trimmed schema, the dropped columns are gone from the metadata too.
  const auto again = assembler().build_for_relational_schema(schema);
  EXPECT_FALSE(again.metadata["feature_depths"].contains("photo"));
  EXPECT_EQ(again.output_columns,
            (Names{"id", "customer_id", "pred_time", "tier", "id_plus_tier (f{33302064617973})"}));
}

TEST(RecipeAssembler, NoUsableColumnGivesAnEmptyRecipe) {
  auto tables = std::make_shared<Tables>();
  add(*tables, table({.name = PRIMARY}, {original(PRIMARY, "photo", "image", depth(0))}));
  auto schema = std::make_shared<RelationalSchema>(tables);
  const auto recipe = RecipeAssembler(std::nullopt, std::nullopt, "", std::nullopt, {})
                          .build_for_relational_schema(schema);
  EXPECT_TRUE(recipe.output_columns.empty());
  EXPECT_EQ(recipe.metadata["special_features"], Json({"photo"}));
  // Nothing is needed: the trim keeps no table.
  EXPECT_TRUE(schema->tables->empty());
}

TEST(RecipeAssembler, ErrorsLeaveTheSchemaUntrimmed) {
  auto no_primary = std::make_shared<RelationalSchema>();
  EXPECT_THROW(assembler().build_for_relational_schema(no_primary), common::KeyError);
  EXPECT_THROW(RecipeAssembler::get_special_features(*no_primary), common::KeyError);

  auto schema = make_schema();
  schema->tables->at(PRIMARY)->columns->at("tier")->metadata->erase("feature_depth");
  EXPECT_THROW(assembler().build_for_relational_schema(schema), common::KeyError);
  EXPECT_EQ(schema->tables->at(PRIMARY)->columns->size(), 9u);

  auto broken = make_schema();
  broken->tables->erase("customers");
  EXPECT_THROW(assembler().build_for_relational_schema(broken), common::KeyError);
}

TEST(SchemaOf, RefusesAPipelineWithoutARelationalSchema) {
  const pipeline::Pipeline empty(std::nullopt, std::nullopt, nullptr, {}, std::nullopt, std::nullopt);
  EXPECT_THROW(schema_of(empty), common::TypeError);
  auto schema = make_schema();
  const pipeline::Pipeline p(std::nullopt, std::nullopt, schema, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(&schema_of(p), schema.get());
}

}  // namespace
}  // namespace torma::vex
