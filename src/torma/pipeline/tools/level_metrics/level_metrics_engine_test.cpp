// The per-category statistics chain end to end: a profiled secondary table, the tools the
// catalogue offers under the run's settings, the plan of the primary table, its rows on the
// engine against the same statistics written in plain SQL and against hand-computed values.
#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/pipeline/tools/level_metrics/level_metrics.h"
#include "torma/vex/armory/armory.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_profile.h"
#include "torma/vex/relational_schema/table/table_test_support.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::pipeline::tools::level_metrics {
namespace {

using common::Json;
using common::QVTormaType;
using vex::GroupBy;
using vex::TablePtr;
using vex::Tables;
using namespace vex::table_testing;

// Categories that need escaping on their way into SQL, a NULL category and NULL numbers. The
// numbers depend on the category, so profiling pairs the two columns.
const char* kPurchases =
    "SELECT * FROM VALUES "
    "(1, 'credit', 3.0), (1, 'credit', 20.0), (1, 'credit', 3.0), (4, 'credit', 10.0), (5, 'credit', 5.0), "
    "(4, 'debit', 120.0), (5, 'debit', 110.0), (5, 'debit', NULL), "
    "(1, 'it\\'s', 50.0), (4, 'it\\'s', 52.0), (4, 'it\\'s', 51.0), "
    "(1, 'back\\\\slash', 70.0), (5, 'back\\\\slash', 72.0), (5, 'back\\\\slash', 71.0), "
    "(4, 'quote\\\\\\'d', 90.0), (4, 'quote\\\\\\'d', 92.0), (1, 'quote\\\\\\'d', 91.0), "
    "(5, 'two\\nlines', 30.0), (5, 'two\\nlines', 32.0), (4, 'two\\nlines', 31.0), "
    "(1, 'Zürich ☃', 200.0), (1, 'Zürich ☃', 202.0), (4, 'Zürich ☃', 201.0), "
    "(1, NULL, 1000.0), (4, NULL, 1000.0) AS t(customer_id, cat, val)";

const std::vector<std::string> kCategories = {"credit", "debit", "it's", "back\\slash", "quote\\'d", "two\nlines",
                                              "Zürich ☃"};

struct Chain {
  Tables tables;
  TablePtr purchases, agg, primary;
  std::vector<ColumnPtr> maps, per_category, per_statistic;
};

// What candidate generation does with the offered tools, for this one relationship: the
// aggregators for each categorical column of purchases, the map copied into the primary table,
// then the transformers of each new column type.
Chain build_chain(const engine::SQLContext& ctx, const vex::Armory& armory) {
  Chain c;
  vex::TableProfileArgs profile;
  profile.max_catstats_composition_allowed = 10;
  c.purchases = vex::create_table(ctx.table("purchases"), ctx.table("purchases").count(), "purchases", profile);
  c.agg = table({.name = "purchases_agg", .group_by = GroupBy{{"purchases", "customer_id"}}}, {});
  c.primary = table({.name = PRIMARY}, {original(PRIMARY, "id"), original(PRIMARY, "customer_id")});
  add(c.tables, c.purchases);
  add(c.tables, c.agg);
  add(c.tables, c.primary);
  const vex::MappingTables lookup(c.tables);

  for (const auto& [name, column] : *c.purchases->columns) {
    for (const auto& cls : armory.get_aggregators(column->dtype)) {
      if (cls->module_path() != "torma.pipeline.tools.level_metrics" || !cls->validate(*c.agg, *column, "")) continue;
      auto tool = cls->create({{"fdw_meta", Json(nullptr)}});
      for (const auto& derived : tool->get_columns(*c.agg, {column}, lookup)) {
        if (c.agg->columns->contains(derived->name())) continue;  // every paired column gives every pair
        c.agg->columns->insert_or_assign(derived->name(), derived);
        c.maps.push_back(derived);
      }
    }
  }
  const auto join = join_on("purchases_agg", {"customer_id"}, {"customer_id"});
  std::vector<ColumnPtr> copies;
  for (const auto& m : c.maps) {
    auto copy = copied(PRIMARY, m->name(), {{"purchases_agg", m->name()}}, join, m->dtype, *m->metadata);
    copy->safe_name = m->safe_name;
    c.primary->columns->insert_or_assign(copy->name(), copy);
    copies.push_back(copy);
  }
  const auto transform = [&](const std::vector<ColumnPtr>& inputs, std::vector<ColumnPtr>& into) {
    for (const auto& input : inputs) {
      for (const auto& cls : armory.get_transformers(input->dtype)) {
        if (cls->module_path() != "torma.pipeline.tools.level_metrics" || !cls->validate(*c.primary, *input, "")) continue;
        for (const auto& derived : cls->create()->get_columns(*c.primary, {input}, lookup)) {
          c.primary->columns->insert_or_assign(derived->name(), derived);
          into.push_back(derived);
        }
      }
    }
  };
  transform(copies, c.per_category);
  transform(c.per_category, c.per_statistic);
  return c;
}

// The column of one statistic of the i-th category.
ColumnPtr statistic(const Chain& c, std::size_t i, const std::string& op) {
  for (std::size_t k = 4 * i; k < 4 * i + 4; ++k) {
    if (c.per_statistic[k]->definition->tool->sql({}, {"r"}) == "r." + op) return c.per_statistic[k];
  }
  throw std::runtime_error("no " + op + " column");
}

// The class of that name among the offered ones.
ToolClassInfoPtr cls_of(const vex::ToolList& offered, const std::string& name) {
  for (const auto& c : offered) {
    if (c->class_name() == name) return c;
  }
  throw std::runtime_error(name + " is not offered");
}

engine::DataFrame run(const engine::SQLContext& ctx, const Chain& c) {
  const auto plan = c.primary->materialize(c.tables, {.verbose = false});
  std::optional<engine::DataFrame> last;
  for (const auto& statement : plan.sql()) last = ctx.sql(statement);
  return *last;
}

engine::SQLContext& context() {
  static engine::SQLContext ctx = [] {
    engine::SQLContext c;
    c.create_or_replace_temp_view("purchases", c.sql(kPurchases));
    c.create_or_replace_temp_view("QV_PRIMARY_TABLE",
                                  c.sql("SELECT * FROM VALUES (1, 1), (2, 4), (3, 5), (4, 9) AS t(id, customer_id)"));
    return c;
  }();
  return ctx;
}

std::shared_ptr<vex::QuarnSettings> settings(const char* list) {
  return std::make_shared<vex::QuarnSettings>(Json::parse(list), vex::get_settings_registry());
}

const std::vector<std::string> kComplexities = {std::string(common::FeatureComplexity::BASIC),
                                                std::string(common::FeatureComplexity::MODERATE)};

TEST(LevelMetricsEngineTest, ProfilingKeepsTheCategoriesAsTheEngineWritesThem) {
  const auto purchases =
      vex::create_table(context().table("purchases"), 25, "purchases", {.max_catstats_composition_allowed = 10});
  const auto& cat = purchases->columns->at("cat");
  EXPECT_EQ(cat->dtype, std::string(QVTormaType::CATEGORICAL));
  std::vector<std::string> listed = cat->metadata->at("unique_list").get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = kCategories;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(purchases->metadata->at("catstats_pairs"), Json::parse(R"([["val", "cat"]])"));
}

TEST(LevelMetricsEngineTest, SwitchedOnTheChainGivesEveryCategorysStatistics) {
  const vex::Armory armory(kComplexities, settings(R"([{"name": "enable_level_metrics", "value": true}])"));
  const Chain c = build_chain(context(), armory);
  ASSERT_EQ(c.maps.size(), 1u);
  ASSERT_EQ(c.per_category.size(), kCategories.size());
  ASSERT_EQ(c.per_statistic.size(), 4 * kCategories.size());
  context().create_or_replace_temp_view("chain_result", run(context(), c));

  // Our columns, in the order category by category, sum, max, min, avg...
  std::vector<std::string> ours = {"id"};
  std::vector<std::string> plain = {"p.id"};
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    const std::string literal = "'" + common::escape_single_quote_string(kCategories[i]) + "'";
    for (const char* op : {"sum", "max", "min", "avg"}) {
      const auto& column = statistic(c, i, op);
      ours.push_back(common::sql_escape_string(column->name()));
      // ...against the same statistic in plain SQL per (customer, category), written with the
      // rounding of every numeric output (ten significant digits).
      plain.push_back(std::string("torma_numeric_rounding((SELECT ") + op +
                      "(val) FROM purchases s WHERE s.customer_id = p.customer_id AND s.cat = " + literal + "))");
    }
  }
  const std::string ours_sql = "SELECT " + common::join_texts(ours, ", ") + " FROM chain_result ORDER BY id";
  const std::string plain_sql = "SELECT " + common::join_texts(plain, ", ") + " FROM QV_PRIMARY_TABLE p ORDER BY p.id";
  EXPECT_EQ(engine::test::rows_text(context().sql(ours_sql)), engine::test::rows_text(context().sql(plain_sql)));

  // Hand-computed: customer 1 has credit 3 + 20 + 3 (average 26/3, to ten significant digits),
  // customer 5 debit 110 with a NULL that does not count, customer 9 nothing.
  const auto value = [&](const ColumnPtr& column, int id) {
    return engine::test::rows_text(context().sql("SELECT " + common::sql_escape_string(column->name()) +
                                                 " FROM chain_result WHERE id = " + std::to_string(id)));
  };
  EXPECT_EQ(value(statistic(c, 0, "sum"), 1), "26.0");  // credit sum
  EXPECT_EQ(value(statistic(c, 0, "avg"), 1), "8.666666667");
  EXPECT_EQ(value(statistic(c, 1, "avg"), 3), "110.0");  // debit avg
  EXPECT_EQ(value(statistic(c, 0, "sum"), 4), "NULL");
  // The names read as the statistic of the numeric column by category value.
  EXPECT_EQ(statistic(c, 0, "sum")->name(), "purchases[val] (sum by cat=credit)");
}

// Two relationships: per customer, then merged per region. The merged statistics must be those
// of every purchase of the region's customers (the average the merged sum over the merged count).
TEST(LevelMetricsEngineTest, MapsMergedOverAFurtherRelationship) {
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("purchases", ctx.sql(kPurchases));
  ctx.create_or_replace_temp_view("customers",
                                  ctx.sql("SELECT * FROM VALUES (1, 10), (4, 10), (5, 20), (6, 30) AS t(customer_id, region_id)"));
  ctx.create_or_replace_temp_view("QV_PRIMARY_TABLE",
                                  ctx.sql("SELECT * FROM VALUES (1, 10), (2, 20), (3, 30), (4, 40) AS t(id, region_id)"));
  const vex::Armory armory(kComplexities, settings(R"([{"name": "enable_level_metrics", "value": true}])"));

  Tables tables;
  vex::TableProfileArgs profile;
  profile.max_catstats_composition_allowed = 10;
  const auto purchases = vex::create_table(ctx.table("purchases"), 25, "purchases", profile);
  const auto by_customer = table({.name = "purchases_agg", .group_by = GroupBy{{"purchases", "customer_id"}}}, {});
  const auto customers = table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "region_id")});
  const auto by_region = table({.name = "customers_agg", .group_by = GroupBy{{"customers", "region_id"}}}, {});
  const auto primary = table({.name = PRIMARY}, {original(PRIMARY, "id"), original(PRIMARY, "region_id")});
  for (const auto& t : {purchases, by_customer, customers, by_region, primary}) add(tables, t);
  const vex::MappingTables lookup(tables);

  const auto cat = purchases->columns->at("cat");
  const auto stats = cls_of(armory.get_aggregators(cat->dtype), "CatStatsAggregator");
  ASSERT_TRUE(stats->validate(*by_customer, *cat, ""));
  const auto map = stats->create({{"fdw_meta", Json(nullptr)}})->get_columns(*by_customer, {cat}, lookup).at(0);
  by_customer->columns->insert_or_assign(map->name(), map);
  const auto in_customers = copied("customers", map->name(), {{"purchases_agg", map->name()}},
                                   join_on("purchases_agg", {"customer_id"}, {"customer_id"}), map->dtype, *map->metadata);
  in_customers->safe_name = map->safe_name;
  customers->columns->insert_or_assign(in_customers->name(), in_customers);

  const auto merge = cls_of(armory.get_aggregators(in_customers->dtype), "CatStatsMergeMapAggregator");
  ASSERT_TRUE(merge->validate(*by_region, *in_customers, ""));
  const auto merged = merge->create({{"fdw_meta", Json(nullptr)}})->get_columns(*by_region, {in_customers}, lookup).at(0);
  by_region->columns->insert_or_assign(merged->name(), merged);
  const auto in_primary = copied(PRIMARY, merged->name(), {{"customers_agg", merged->name()}},
                                 join_on("customers_agg", {"region_id"}, {"region_id"}), merged->dtype, *merged->metadata);
  in_primary->safe_name = merged->safe_name;
  primary->columns->insert_or_assign(in_primary->name(), in_primary);

  const auto split = cls_of(armory.get_transformers(in_primary->dtype), "CatStatsToSeparateColumnTransformer");
  const auto records = split->create()->get_columns(*primary, {in_primary}, lookup);
  ASSERT_EQ(records.size(), kCategories.size());
  std::vector<std::string> ours = {"id"}, plain = {"p.id"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    primary->columns->insert_or_assign(records[i]->name(), records[i]);
    const std::string literal = "'" + common::escape_single_quote_string(kCategories[i]) + "'";
    for (const char* op : {"sum", "min", "max", "count", "avg"}) {
      ours.push_back(common::sql_escape_string(records[i]->name()) + "." + op);
      plain.push_back(std::string("(SELECT ") + (std::string(op) == "count" ? "CASE WHEN count(*) > 0 THEN count(s.val) END" : std::string(op) + "(s.val)") +
                      " FROM purchases s JOIN customers c ON s.customer_id = c.customer_id WHERE c.region_id = p.region_id"
                      " AND s.cat = " + literal + ")");
    }
  }
  const auto plan = primary->materialize(tables, {.verbose = false});
  std::optional<engine::DataFrame> last;
  for (const auto& statement : plan.sql()) last = ctx.sql(statement);
  ctx.create_or_replace_temp_view("merged_result", *last);
  EXPECT_EQ(engine::test::rows_text(ctx.sql("SELECT " + common::join_texts(ours, ", ") + " FROM merged_result ORDER BY id")),
            engine::test::rows_text(ctx.sql("SELECT " + common::join_texts(plain, ", ") + " FROM QV_PRIMARY_TABLE p ORDER BY p.id")));
  // Hand-computed: region 10 holds customers 1 and 4, whose credit purchases are 3, 20, 3 and 10.
  EXPECT_EQ(engine::test::rows_text(ctx.sql("SELECT " + common::sql_escape_string(records[0]->name()) +
                                            ".avg = 36.0 / 4 FROM merged_result WHERE id = 1")),
            "true");
}

TEST(LevelMetricsEngineTest, SwitchedOffByDefaultNoneIsOffered) {
  for (const char* list : {"[]", R"([{"name": "enable_level_metrics", "value": false}])"}) {
    const vex::Armory armory(kComplexities, settings(list));
    const Chain c = build_chain(context(), armory);
    EXPECT_TRUE(c.maps.empty()) << list;
    EXPECT_TRUE(c.per_category.empty()) << list;
    EXPECT_TRUE(c.per_statistic.empty()) << list;
  }
  // Without moderate complexity neither.
  const vex::Armory basic(std::nullopt, settings(R"([{"name": "enable_level_metrics", "value": true}])"));
  EXPECT_TRUE(build_chain(context(), basic).maps.empty());
}

}  // namespace
}  // namespace torma::pipeline::tools::level_metrics
