// The recipe record on the engine: SQL of selected features, execution of the statements, and
// trimming with its size estimates, on a primary table with a lookup and an aggregation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/engine/translator.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;
using Names = std::vector<std::string>;

engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  return engine::SQLContext(engine::Session::create(options));
}

void register_data(const engine::SQLContext& ctx) {
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT * FROM VALUES (1, 1), (2, 1), (3, 2), (4, 3) AS t(id, customer_id)"));
  ctx.create_or_replace_temp_view("orders",
                                  ctx.sql("SELECT * FROM VALUES (1, 10), (1, 5), (2, 7) AS t(customer_id, amount)"));
  ctx.create_or_replace_temp_view("customers",
                                  ctx.sql("SELECT * FROM VALUES (1, 100), (2, 200) AS t(customer_id, tier)"));
}

// The recipe over: total (sum of the customer's orders), tier (the customer's tier).
pipeline::Pipeline make_recipe() {
  auto tables = std::make_shared<Tables>();
  const Names keys{"customer_id"};
  add(*tables, table({.name = "orders"}, {original("orders", "customer_id"), original("orders", "amount")}));
  add(*tables, table({.name = "orders_agg", .group_by = GroupBy{{"orders", "customer_id"}}},
                     {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})}));
  add(*tables, table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "tier")}));
  add(*tables, table({.name = PRIMARY},
                     {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                      copied(PRIMARY, "total", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", keys, keys),
                             "integer", Json{{"feature_depth", 2}}),
                      copied(PRIMARY, "tier", {{"customers", "tier"}}, join_on("customers", keys, keys), "integer",
                             Json{{"feature_depth", 1}})}));
  return RecipeAssembler("p", std::nullopt, std::nullopt, std::nullopt, {})
      .build_for_relational_schema(std::make_shared<RelationalSchema>(tables));
}

std::string sorted_rows(const engine::SQLContext& ctx, const engine::DataFrame& frame) {
  ctx.create_or_replace_temp_view("result_rows", frame);
  return engine::test::rows_text(ctx.sql("SELECT * FROM result_rows ORDER BY id"));
}

bool mentions(const Names& statements, const std::string& text) {
  for (const auto& s : statements) {
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PipelineSql, ComputesOnlyTheTablesOfTheSelectedFeatures) {
  const auto recipe = make_recipe();
  const Names all = recipe.generate_sql();
  EXPECT_TRUE(mentions(all, "orders_agg"));
  EXPECT_TRUE(mentions(all, "customers"));
  const Names tier_only = recipe.generate_sql(Names{"id", "tier"});
  EXPECT_FALSE(mentions(tier_only, "orders_agg"));
  EXPECT_TRUE(mentions(tier_only, "customers"));
  // The schema itself is not trimmed by generating SQL.
  EXPECT_EQ(schema_of(recipe).tables->size(), 4u);
  EXPECT_EQ(recipe.generate_sql(), all);
}

TEST(PipelineSql, RefusesUnknownFeaturesAndEmptyRecipes) {
  const auto recipe = make_recipe();
  EXPECT_THROW(recipe.generate_sql(Names{"id", "nope"}), common::KeyError);
  auto empty = make_recipe();
  empty.output_columns.clear();
  EXPECT_THROW(empty.generate_sql(), common::ValueError);
  const pipeline::Pipeline no_schema(std::nullopt, std::nullopt, nullptr, {"a"}, std::nullopt, std::nullopt);
  EXPECT_THROW(no_schema.generate_sql(), common::TypeError);
}

TEST(PipelineExecute, GivesOneRowPerPrimaryRowUnderDisplayNamesAndCanRunAgain) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  const auto recipe = make_recipe();
  const Names sqls = recipe.generate_sql();
  RecordingProgress progress;
  const auto frame = pipeline::Pipeline::execute(ctx, sqls, &progress, 10, 30);
  EXPECT_EQ(frame.columns(), (Names{"id", "customer_id", "total", "tier"}));
  EXPECT_EQ(sorted_rows(ctx, frame), "1|1|15|100;2|1|15|100;3|2|7|200;4|3|NULL|NULL");
  ASSERT_EQ(progress.reports.size(), sqls.size());
  EXPECT_DOUBLE_EQ(progress.reports.back().percent, 30);
  EXPECT_DOUBLE_EQ(progress.reports.front().percent, 10 + 20.0 / double(sqls.size()));
  // The same names again (a second run in the same context) replace the cached tables.
  const auto again = pipeline::Pipeline::execute(ctx, recipe.generate_sql(Names{"id", "total"}), nullptr);
  EXPECT_EQ(sorted_rows(ctx, again), "1|15;2|15;3|7;4|NULL");
}

TEST(PipelineExecute, APrimaryTableWithRowNumbersGivesThemFirst) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  ctx.create_or_replace_temp_view("QV_PRIMARY_TABLE",
                                  ctx.sql("SELECT *, id * 10 AS TORMA_ROW_NUMBER FROM QV_PRIMARY_TABLE"));
  auto recipe = make_recipe();
  schema_of(recipe).tables->at(PRIMARY)->add_column(original(PRIMARY, "TORMA_ROW_NUMBER", "integer"));
  const auto frame = pipeline::Pipeline::execute(ctx, recipe.generate_sql(Names{"id", "tier"}), nullptr);
  EXPECT_EQ(frame.columns(), (Names{"TORMA_ROW_NUMBER", "id", "tier"}));
  EXPECT_EQ(sorted_rows(ctx, frame), "10|1|100;20|2|100;30|3|200;40|4|NULL");
}

// The result in the input order of the primary table, lazy or collected into memory, on all
// threads (whose joins give their rows in any order): the rows in the order of the primary's
// scan, or of the row numbers it carries itself, without those numbers, and the two forms alike.
TEST(PipelineExecute, RowsInTheInputOrderAreTheSameLazyOrCollected) {
  const engine::SQLContext ctx(engine::Session::create({}));
  register_data(ctx);
  constexpr int kRows = 3000;
  struct Case {
    const char* name;
    const char* numbers;  // the primary's own TORMA_ROW_NUMBER, or none
  };
  for (const Case c : {Case{"scan order", nullptr}, Case{"own numbers, reversed", "(3000 - id) * 10"},
                       Case{"own numbers with gaps", "((id * 17) % 3000) * 3"}}) {
    SCOPED_TRACE(c.name);
    // Ids in a shuffled scan order; customers 0 and 4 have no orders and no tier.
    ctx.create_or_replace_temp_view(
        "QV_PRIMARY_TABLE",
        ctx.sql(fmt::format("SELECT id, id % 5 AS customer_id{} FROM (SELECT (range * 1237) % {} AS id FROM range({})) "
                            "ORDER BY (id * 7) % 11, id",
                            c.numbers ? std::string(", ") + c.numbers + " AS TORMA_ROW_NUMBER" : "", kRows, kRows))
            .cache());
    auto recipe = make_recipe();
    if (c.numbers) schema_of(recipe).tables->at(PRIMARY)->add_column(original(PRIMARY, "TORMA_ROW_NUMBER", "integer"));
    // The expected order, computed here: the scan order, stably sorted by the numbers if any.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kRows; ++i) ids.push_back(i);
    std::stable_sort(ids.begin(), ids.end(), [](std::int64_t a, std::int64_t b) {
      return std::pair((a * 7) % 11, a) < std::pair((b * 7) % 11, b);
    });
    if (c.numbers) {
      const auto number = [&](std::int64_t id) {
        return std::string(c.numbers).starts_with("(3000") ? (3000 - id) * 10 : ((id * 17) % 3000) * 3;
      };
      std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) { return number(a) < number(b); });
    }
    const engine::Frame lazy = recipe.execute_in_input_order(ctx, nullptr, 0, 100).collect();
    const engine::Frame collected = recipe.collect_in_input_order(ctx, nullptr, 0, 100);
    EXPECT_EQ(collected.columns(), (Names{"id", "customer_id", "total", "tier"}));
    EXPECT_EQ(collected.to_csv(), lazy.to_csv());
    ASSERT_EQ(collected.num_rows(), static_cast<std::size_t>(kRows));
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < collected.num_rows(); ++r) {
      const std::int64_t id = ids[r], customer = id % 5;
      const std::optional<std::int64_t> total = customer == 1 ? 15 : customer == 2 ? std::optional<std::int64_t>(7) : std::nullopt;
      const std::optional<std::int64_t> tier = customer == 1 ? 100 : customer == 2 ? std::optional<std::int64_t>(200) : std::nullopt;
      const auto cell = [&](const char* name) -> std::optional<std::int64_t> {
        const engine::Value v = collected[name].at(r);
        if (v.is_missing()) return std::nullopt;
        return static_cast<std::int64_t>(collected[name].dtype() == engine::DType::FLOAT64 ? v.as_float() : v.as_int());
      };
      if (cell("id") != id || cell("customer_id") != customer || cell("total") != total || cell("tier") != tier) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PipelineExecute, RefusesAnEmptyListAndStatementsThatAreNotCaches) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  EXPECT_THROW(pipeline::Pipeline::execute(ctx, {}, nullptr), common::ValueError);
  EXPECT_THROW(pipeline::Pipeline::execute(ctx, {"SELECT 1", "SELECT 2"}, nullptr), common::ValueError);
}

// Each statement through the context in turn, every CACHE TABLE stored (a name taken is replaced).
engine::DataFrame cache_every_table(const engine::SQLContext& ctx, const Names& sqls) {
  for (std::size_t i = 0; i + 1 < sqls.size(); ++i) {
    const auto name = engine::classify_spark_statement(sqls[i]).table;
    if (ctx.table_exists(name)) {
      ctx.uncache_table(engine::spark_quote_identifier(name));
      ctx.drop_temp_view(name);
    }
    ctx.sql(sqls[i]);
  }
  return ctx.sql(sqls.back());
}

// However the run lays out its statements (a table read once folded into its reader, a table
// read more than once cached), the result is the one of caching every table in turn.
TEST(PipelineExecute, GivesTheRowsOfCachingEveryTable) {
  struct Case {
    const char* what;
    Names sqls;
    Names cached;  // the tables left cached after the run
  };
  const std::string orders = "SELECT * FROM VALUES (1, 10), (1, 5), (2, NULL), (NULL, 7), (1, 5) AS t(customer_id, amount)";
  const std::vector<Case> cases = {
      {"a chain of tables read once",
       {"CACHE TABLE `a` AS SELECT customer_id, amount * 2 AS twice FROM orders",
        "-- Create \"b\"\n-- - Aggregate.\nCACHE TABLE `b` AS\nSELECT customer_id, sum(twice) AS s FROM `a` GROUP BY customer_id",
        "CACHE TABLE `c` AS SELECT customer_id, s + 1 AS s1 FROM b;",
        "SELECT p.id, c.s1 FROM QV_PRIMARY_TABLE p LEFT JOIN c ON p.customer_id = c.customer_id"},
       {}},
      {"a table read by two statements",
       {"CACHE TABLE `a` AS SELECT customer_id, amount FROM orders WHERE amount IS NOT NULL",
        "CACHE TABLE `n` AS SELECT customer_id, count(1) AS cnt FROM a GROUP BY customer_id",
        "CACHE TABLE `m` AS SELECT customer_id, max(amount) AS top FROM a GROUP BY customer_id",
        "SELECT p.id, n.cnt, m.top FROM QV_PRIMARY_TABLE p LEFT JOIN n ON p.customer_id = n.customer_id "
        "LEFT JOIN m ON p.customer_id = m.customer_id"},
       {"a"}},
      {"a table read twice by one statement, through a table read once",
       {"CACHE TABLE `a` AS SELECT customer_id, amount FROM orders",
        "CACHE TABLE `b` AS SELECT x.customer_id, count(1) AS pairs FROM a AS x JOIN a AS y "
        "ON x.customer_id = y.customer_id GROUP BY x.customer_id",
        "SELECT p.id, b.pairs FROM QV_PRIMARY_TABLE p LEFT JOIN b ON p.customer_id = b.customer_id"},
       {"a"}},
      {"row ids of a table read twice are the same for both readers",
       {"CACHE TABLE `r` AS SELECT customer_id, amount, monotonically_increasing_id() AS rid FROM orders",
        "CACHE TABLE `j` AS SELECT count(1) AS matched, count(DISTINCT x.rid) AS ids FROM r AS x JOIN r AS y "
        "ON x.rid = y.rid AND x.amount <=> y.amount",
        "SELECT p.id, j.matched, j.ids FROM QV_PRIMARY_TABLE p CROSS JOIN j"},
       {"r"}},
      {"a table read under its own name and as a qualifier",
       {"CACHE TABLE `a` AS SELECT customer_id, amount FROM orders",
        "SELECT p.id, a.amount FROM QV_PRIMARY_TABLE p LEFT JOIN a ON p.customer_id = a.customer_id"},
       {}},
      {"queries that open with WITH",
       {"CACHE TABLE `a` AS WITH o AS (SELECT * FROM orders) SELECT customer_id, amount FROM o",
        "CACHE TABLE `b` AS SELECT customer_id, min(amount) AS lo FROM a GROUP BY customer_id",
        "WITH q AS (SELECT * FROM b) SELECT p.id, q.lo FROM QV_PRIMARY_TABLE p LEFT JOIN q ON p.customer_id = q.customer_id"},
       {}},
      {"a table nobody reads",
       {"CACHE TABLE `unused` AS SELECT 1 AS one",
        "CACHE TABLE `a` AS SELECT customer_id, amount FROM orders",
        "SELECT p.id, count(a.amount) AS n FROM QV_PRIMARY_TABLE p LEFT JOIN a ON p.customer_id = a.customer_id GROUP BY p.id"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto expected_ctx = single_threaded_context();
    const auto ctx = engine::SQLContext();  // every thread: the same rows
    for (const auto* context : {&expected_ctx, &ctx}) {
      register_data(*context);
      context->create_or_replace_temp_view("orders", context->sql(orders));
    }
    const std::string expected = sorted_rows(expected_ctx, cache_every_table(expected_ctx, c.sqls));
    EXPECT_EQ(sorted_rows(ctx, pipeline::Pipeline::execute(ctx, c.sqls, nullptr)), expected);
    Names cached;
    for (const auto& name : ctx.table_names()) {
      if (ctx.is_cached(name) && name != "QV_PRIMARY_TABLE" && name != "orders" && name != "customers") {
        cached.push_back(name);
      }
    }
    EXPECT_EQ(cached, c.cached);
    // A second run in the same context gives the same rows.
    EXPECT_EQ(sorted_rows(ctx, pipeline::Pipeline::execute(ctx, c.sqls, nullptr)), expected);
  }
}

TEST(PipelineTrim, KeepsTheGivenFeaturesAndUpdatesTheSizeEstimates) {
  struct Case {
    const char* what;
    Json metadata;  // the size entries before the trim
    bool skip;
    Json expected;
  };
  const Json sizes = {{"row_count", 1000},
                      {"csv_output_bytes_per_row", 10.0},
                      {"total_csv_output_bytes_estimate", 10000.0},
                      {"csv_output_bytes_per_feature_per_row", {{"id", 2.0}, {"total", 3.0}, {"tier", 5.0}}}};
  Json without_count = sizes;
  without_count.erase("row_count");
  const std::vector<Case> cases{
      {"sizes follow the dropped features", sizes, false,
       {{"row_count", 1000},
        {"csv_output_bytes_per_row", 2.0},
        {"total_csv_output_bytes_estimate", 2000.0},
        {"csv_output_bytes_per_feature_per_row", {{"id", 2.0}}}}},
      {"without a row count the total is scaled", without_count, false,
       {{"csv_output_bytes_per_row", 2.0},
        {"total_csv_output_bytes_estimate", 2000.0},
        {"csv_output_bytes_per_feature_per_row", {{"id", 2.0}}}}},
      {"skipped, nothing changes", sizes, true, sizes},
      {"no size entries yet", Json::object(), false, Json::object()},
  };
  for (const auto& c : cases) {
    auto recipe = make_recipe();
    for (const auto& [k, v] : c.metadata.items()) recipe.metadata[k] = v;
    recipe.trim({"customer_id", "id", "customer_id"}, c.skip);
    EXPECT_EQ(recipe.output_columns, (Names{"customer_id", "id"})) << c.what;
    Json got = Json::object();
    for (const auto& [k, v] : c.expected.items()) got[k] = recipe.metadata[k];
    EXPECT_EQ(got, c.expected) << c.what;
    for (const auto& k : {"csv_output_bytes_per_row", "row_count"}) {
      if (!c.expected.contains(k)) {
        EXPECT_FALSE(recipe.metadata.contains(k)) << c.what;
      }
    }
    EXPECT_EQ(schema_of(recipe).tables->keys(), (Names{PRIMARY})) << c.what;
  }
}

TEST(PipelineTrim, AnUnknownNameChangesNothing) {
  auto recipe = make_recipe();
  EXPECT_THROW(recipe.trim({"id", "nope"}), common::KeyError);
  EXPECT_EQ(recipe.output_columns, (Names{"id", "customer_id", "total", "tier"}));
  EXPECT_EQ(schema_of(recipe).tables->size(), 4u);
}

}  // namespace
}  // namespace torma::vex
