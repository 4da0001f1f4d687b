#include "torma/pipeline/tools/level_digest_unroll/level_digest_unroll.h"

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/utils.h"
#include "torma/common/utils_text.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/armory/armory.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_profile.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::pipeline::tools::level_digest_unroll {
namespace {

using common::Json;
using common::QVTormaType;
using vex::GroupBy;
using vex::TablePtr;
using vex::Tables;
using namespace vex::table_testing;

const std::string COUNTS(QVTormaType::LEVEL_COUNTS);

ToolClassInfoPtr unroll_class() {
  return ToolModules::import_tool_class("level_digest_unroll.LevelDigestUnrollTransformer");
}

std::shared_ptr<LevelDigestUnrollTransformer> unroll(ToolArguments args = {}) {
  return std::dynamic_pointer_cast<LevelDigestUnrollTransformer>(unroll_class()->create(std::move(args)));
}

ColumnPtr counts_column(Json metadata, const std::string& safe_name = "X (W value counts)") {
  auto c = derived(PRIMARY, "vc", {{"agg", "vc"}}, {.templ = "vc"}, COUNTS, std::move(metadata));
  c->safe_name = safe_name;
  c->fdw = vex::Duration::create({30, "DAY"});
  return c;
}

TEST(LevelDigestUnrollTest, OneCountColumnPerCategory) {
  const auto t = table({.name = PRIMARY, .raw_table_name = std::string("raw")}, {});
  Tables tables;
  const vex::MappingTables lookup(tables);
  const auto tool = unroll({{"category", Json("given")}});
  const auto c = counts_column(Json{{"unique_list", {"a", "it's", "==Missing==", "a"}}});
  const auto out = tool->get_columns(*t, {c}, lookup);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->safe_name, "X (W count of " + common::hex_encode_value_name("a") + ")");
  EXPECT_EQ(out[1]->safe_name,
            "X (W count of " + common::hex_encode_value_name(common::replace_symbols("it's")) + ")");
  EXPECT_EQ(out[0]->dtype, std::string(QVTormaType::FLATTEN_SUMMARIZED_CATEGORICAL));
  EXPECT_EQ(out[0]->table_name, PRIMARY);
  EXPECT_EQ(out[0]->raw_table_name, std::optional<std::string>("raw"));
  EXPECT_EQ(out[0]->fdw, c->fdw);
  EXPECT_EQ(out[0]->definition->classname, "level_digest_unroll.LevelDigestUnrollTransformer");
  EXPECT_EQ(out[0]->definition->inputs, (vex::Inputs{{PRIMARY, "vc"}}));
  EXPECT_EQ(out[1]->definition->arguments->at("category"), vex::ArgumentValue(Json("it's")));
  EXPECT_NE(out[0]->definition->arguments, out[1]->definition->arguments);
  EXPECT_EQ(tool->parameters()->at("category"), vex::ArgumentValue(Json("given")));
  // The category reaches SQL only as an escaped literal; further inputs are ignored.
  EXPECT_EQ(out[0]->definition->tool->sql({}, {"E", "F"}), "coalesce(element_at(E, 'a'), 0)");
  EXPECT_EQ(out[1]->definition->tool->sql({}, {"E"}), "coalesce(element_at(E, 'it\\'s'), 0)");

  // A name without "value counts)" stays; one holding it twice has both replaced.
  EXPECT_EQ(tool->get_column_name(*counts_column(Json::object(), "plain"), "a"), "plain");
  EXPECT_EQ(tool->get_column_name(*counts_column(Json::object(), "A (value counts) B (value counts)"), "b"),
            "A (count of v{62}) B (count of v{62})");

  struct Case {
    const char* what;
    Json metadata;
  };
  const std::vector<Case> none = {
      {"no list", Json::object()},
      {"an empty list", Json{{"unique_list", Json::array()}}},
      {"too many categories", Json{{"unique_list", Json::parse(R"(["1","2","3","4","5","6","7","8","9","10",
                                     "11","12","13","14","15","16","17","18","19","20","21"])")}}},
  };
  for (const auto& c2 : none) EXPECT_TRUE(tool->get_columns(*t, {counts_column(c2.metadata)}, lookup).empty()) << c2.what;
  EXPECT_THROW(tool->get_columns(*t, {}, lookup), common::AssertionFailure);
  EXPECT_THROW(tool->get_columns(*t, {c, c}, lookup), common::AssertionFailure);
  EXPECT_THROW(tool->get_columns(*t, {original(PRIMARY, "n")}, lookup), common::ValueError);
  EXPECT_EQ(unroll_class()->get_verbose_name(), "Extract value for each category");
  EXPECT_EQ(unroll_class()->get_short_description(), "Extract summarized categorical values to separate columns");
  EXPECT_FALSE(unroll_class()->attributes().settings);
}

// Value counts of a categorical column over a relationship, looked up into the primary table
// and unrolled, on the engine.
TEST(LevelDigestUnrollTest, UnrolledCountsOnTheEngine) {
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view(
      "purchases", ctx.sql("SELECT * FROM VALUES (1, 'credit'), (1, 'credit'), (1, 'it\\'s'), (4, 'debit'), "
                           "(4, 'it\\'s'), (4, NULL), (5, 'credit'), (5, 'credit'), (5, 'debit'), (1, 'debit'), "
                           "(4, 'credit'), (5, 'it\\'s') AS t(customer_id, cat)"));
  ctx.create_or_replace_temp_view("QV_PRIMARY_TABLE",
                                  ctx.sql("SELECT * FROM VALUES (1, 1), (2, 4), (3, 5), (4, 9) AS t(id, customer_id)"));
  Tables tables;
  const auto purchases = vex::create_table(ctx.table("purchases"), 12, "purchases");
  const auto agg = table({.name = "purchases_agg", .group_by = GroupBy{{"purchases", "customer_id"}}}, {});
  const auto primary = table({.name = PRIMARY}, {original(PRIMARY, "id"), original(PRIMARY, "customer_id")});
  add(tables, purchases);
  add(tables, agg);
  add(tables, primary);
  const vex::MappingTables lookup(tables);
  const auto& cat = purchases->columns->at("cat");
  ASSERT_EQ(cat->dtype, std::string(QVTormaType::CATEGORICAL));

  const auto counts = ToolModules::import_tool_class("counts.ValueCountsAggregator")->create({{"fdw_meta", Json(nullptr)}});
  const auto maps = counts->get_columns(*agg, {cat}, lookup);
  ASSERT_EQ(maps.size(), 1u);
  agg->columns->insert_or_assign(maps[0]->name(), maps[0]);
  auto copy = copied(PRIMARY, maps[0]->name(), {{"purchases_agg", maps[0]->name()}},
                     join_on("purchases_agg", {"customer_id"}, {"customer_id"}), maps[0]->dtype, *maps[0]->metadata);
  copy->safe_name = maps[0]->safe_name;
  primary->columns->insert_or_assign(copy->name(), copy);

  // The catalogue offers the unroll for the looked-up map, and it applies there.
  const vex::Armory armory;
  bool offered = false;
  for (const auto& cls : armory.get_transformers(copy->dtype)) offered = offered || cls->class_name() == "LevelDigestUnrollTransformer";
  EXPECT_TRUE(offered);
  EXPECT_TRUE(unroll_class()->validate(*primary, *copy, ""));
  const auto unrolled = unroll()->get_columns(*primary, {copy}, lookup);
  ASSERT_EQ(unrolled.size(), 3u);
  std::vector<std::string> selected = {"id"};
  for (const auto& u : unrolled) {
    primary->columns->insert_or_assign(u->name(), u);
    selected.push_back(common::sql_escape_string(u->name()));
  }
  EXPECT_EQ(unrolled[0]->name(), "purchases[cat] (count of credit)");

  const auto plan = primary->materialize(tables, {.verbose = false});
  std::optional<engine::DataFrame> last;
  for (const auto& statement : plan.sql()) last = ctx.sql(statement);
  ctx.create_or_replace_temp_view("unrolled", *last);
  // Hand-computed counts of credit, it's, debit (profiling's order of first appearance); the
  // NULL category is not a column; 0 where a customer lacks the category or has no rows.
  EXPECT_EQ(engine::test::rows_text(ctx.sql("SELECT " + common::join_texts(selected, ", ") + " FROM unrolled ORDER BY id")),
            "1|2|1|1;2|1|1|1;3|2|1|1;4|0|0|0");
}

}  // namespace
}  // namespace torma::pipeline::tools::level_digest_unroll
