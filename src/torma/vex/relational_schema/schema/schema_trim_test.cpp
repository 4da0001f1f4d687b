#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using namespace table_testing;  // NOLINT: fixture builders

const std::string COLLECTION(common::Relationships::FK_COLLECTION_RELATION);
const std::string LOOKUP(common::Relationships::FK_LOOKUP_RELATION);

void relate(const TablePtr& from, const std::string& to, const std::string& kind) {
  (*from->foreign_keys)[to].insert(std::make_shared<Relationship>(
      std::vector<std::string>{"k"}, std::vector<std::string>{"k"}, kind, false));
}

// The primary table reaches products by a lookup (prod_price) and an aggregation of orders
// (sum_amount); history is a copy of orders' events read from the raw table events.
std::shared_ptr<Tables> fixture() {
  auto tables = std::make_shared<Tables>();
  auto primary = table(
      {.name = PRIMARY},
      {original(PRIMARY, "id"), original(PRIMARY, "product_id"), original(PRIMARY, "name"),
       original(PRIMARY, "pp"), original(PRIMARY, CUTOFF),
       copied(PRIMARY, "prod_price", {{"products", "price"}},
              join_on("products", {"product_id", "no_such_key"}, {"id"})),
       copied(PRIMARY, "total", {{"by_customer", "sum_amount"}},
              join_on("by_customer", {"id"}, {"customer_id"})),
       copied(PRIMARY, "last_event", {{"history", "event"}}, join_on("history", {"id"}, {}))});
  relate(primary, "products", LOOKUP);
  relate(primary, "orders", COLLECTION);
  relate(primary, "by_customer", LOOKUP);
  add(*tables, primary);

  auto products = table({.name = "products"},
                        {original("products", "id"), original("products", "price"),
                         original("products", "colour")});
  relate(products, PRIMARY, COLLECTION);
  add(*tables, products);

  auto orders = table({.name = "orders", .time_index = std::vector<std::string>{"ts", "%Y"}},
                      {original("orders", "customer_id"), original("orders", "ts"),
                       original("orders", "amount"), original("orders", "note")});
  relate(orders, PRIMARY, LOOKUP);
  add(*tables, orders);

  auto by_customer =
      table({.name = "by_customer", .group_by = GroupBy{{"orders", "customer_id"}}},
            {derived("by_customer", "sum_amount", {{"orders", "amount"}}, {"SUM({})", false}),
             original("by_customer", "unused")});
  add(*tables, by_customer);

  auto history = table({.name = "history", .raw_table_name = std::string("events")},
                       {original("history", "event"), original("history", CUTOFF)});
  add(*tables, history);
  add(*tables, table({.name = "events"}, {original("events", "event"), original("events", "x")}));
  return tables;
}

using Kept = std::vector<std::pair<std::string, std::vector<std::string>>>;

Kept kept(const Tables& tables) {
  Kept out;
  for (const auto& [name, t] : tables) out.emplace_back(name, t->columns->keys());
  return out;
}

TEST(TrimTables, KeepsWhatTheSelectedFeaturesNeed) {
  struct Case {
    std::string title;
    std::vector<std::string> selected;
    std::optional<std::string> cutoff;
    bool keep_time_index;
    Kept expected;
  };
  const std::vector<Case> cases = {
      {"plain column", {"name"}, std::nullopt, false, {{PRIMARY, {"name"}}}},
      {"same feature twice", {"name", "name"}, std::nullopt, false, {{PRIMARY, {"name"}}}},
      {"lookup keeps join keys that are columns",
       {"prod_price"},
       std::nullopt,
       false,
       {{PRIMARY, {"product_id", "prod_price"}}, {"products", {"id", "price"}}}},
      {"aggregation keeps its group-by key",
       {"total"},
       std::nullopt,
       false,
       {{PRIMARY, {"id", "total"}},
        {"orders", {"customer_id", "amount"}},
        {"by_customer", {"sum_amount"}}}},
      {"a cutoff adds time indexes and the prediction point",
       {"total"},
       std::string("pp"),
       false,
       {{PRIMARY, {"id", "pp", CUTOFF, "total"}},
        {"orders", {"customer_id", "ts", "amount"}},
        {"by_customer", {"sum_amount"}}}},
      {"a plain column needs its raw table's column",
       {"last_event"},
       std::nullopt,
       false,
       {{PRIMARY, {"id", "last_event"}}, {"history", {"event"}}, {"events", {"event"}}}},
      {"empty selection", {}, std::nullopt, false, {}},
      {"time indexes kept on request", {}, std::nullopt, true, {{"orders", {"ts"}}}},
      {"time index of an unreached table",
       {"name"},
       std::nullopt,
       true,
       {{PRIMARY, {"name"}}, {"orders", {"ts"}}}},
  };
  for (const auto& c : cases) {
    auto tables = fixture();
    const Tables before = *tables;
    const auto result = trim_tables(*tables, c.selected, PRIMARY, c.cutoff, c.keep_time_index);
    EXPECT_EQ(kept(result), c.expected) << c.title;
    // The caller's mapping keeps every key; tables that do not stay keep every column.
    EXPECT_EQ(tables->keys(), before.keys()) << c.title;
    if (!result.contains("products")) {
      EXPECT_EQ(tables->at("products")->columns->size(), 3u) << c.title;
    }
    for (const auto& [name, t] : result) EXPECT_EQ(t, tables->at(name)) << c.title;
  }
}

TEST(TrimTables, PredictionPointIsNotTracedToTheRawTable) {
  auto tables = fixture();
  EXPECT_EQ(kept(trim_tables(*tables, {CUTOFF}, "history", std::nullopt)),
            (Kept{{"history", {CUTOFF}}}));
  auto again = fixture();
  EXPECT_EQ(kept(trim_tables(*again, {"event"}, "history", std::nullopt)),
            (Kept{{"history", {"event"}}, {"events", {"event"}}}));
}

TEST(TrimTables, FiltersForeignKeysOfTablesThatStay) {
  auto tables = fixture();
  const auto result = trim_tables(*tables, {"prod_price"}, PRIMARY, std::nullopt);
  EXPECT_EQ(result.at(PRIMARY)->foreign_keys->keys(), std::vector<std::string>{"products"});
  EXPECT_EQ(result.at("products")->foreign_keys->keys(), std::vector<std::string>{PRIMARY});
  // A table that does not stay keeps its relationships.
  EXPECT_EQ(tables->at("orders")->foreign_keys->keys(), std::vector<std::string>{PRIMARY});

  auto alone = fixture();
  const auto primary_only = trim_tables(*alone, {"name"}, PRIMARY, std::nullopt);
  EXPECT_TRUE(primary_only.at(PRIMARY)->foreign_keys->empty());
}

TEST(TrimTables, FailedLookupsChangeNothing) {
  struct Case {
    std::string title;
    std::function<void(Tables&)> spoil;
    std::vector<std::string> selected;
    std::optional<std::string> cutoff;
  };
  const std::vector<Case> cases = {
      {"unknown start feature", [](Tables&) {}, {"nope"}, std::nullopt},
      {"empty selection with a cutoff", [](Tables&) {}, {}, std::string("pp")},
      {"group-by key that is not a column",
       [](Tables& t) { t.at("orders")->columns->erase("customer_id"); },
       {"name", "total"},
       std::nullopt},
      {"input table missing", [](Tables& t) { t.erase("products"); }, {"name", "prod_price"},
       std::nullopt},
      {"raw table missing", [](Tables& t) { t.erase("events"); }, {"name", "last_event"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto tables = fixture();
    c.spoil(*tables);
    std::vector<std::pair<std::string, std::size_t>> sizes;
    for (const auto& [name, t] : *tables) sizes.emplace_back(name, t->columns->size());
    EXPECT_THROW(trim_tables(*tables, c.selected, PRIMARY, c.cutoff), common::KeyError) << c.title;
    std::vector<std::pair<std::string, std::size_t>> after;
    for (const auto& [name, t] : *tables) after.emplace_back(name, t->columns->size());
    EXPECT_EQ(after, sizes) << c.title;
  }
  auto tables = fixture();
  EXPECT_THROW(trim_tables(*tables, {"name"}, "nope", std::nullopt), common::KeyError);
}

TEST(RelationalSchemaTrim, ReplacesTheSchemasTables) {
  auto tables = fixture();
  RelationalSchema schema(tables);
  std::vector<std::string> selected{"prod_price"};
  schema.trim(selected, std::string("pp"), true);
  EXPECT_EQ(selected, std::vector<std::string>{"prod_price"});
  EXPECT_EQ(schema.tables->keys(), (std::vector<std::string>{PRIMARY, "products", "orders"}));
  // The earlier mapping still holds every table; those that stayed are trimmed.
  EXPECT_EQ(tables->size(), 6u);
  EXPECT_EQ(tables->at(PRIMARY)->columns->keys(),
            (std::vector<std::string>{"product_id", "pp", CUTOFF, "prod_price"}));
}

TEST(TrimTables, DeepCopiesLeaveTheOriginalWhole) {
  auto tables = fixture();
  CloneMemo memo;
  Tables copy;
  for (const auto& [name, t] : *tables) copy.insert_or_assign(name, t->clone(memo));
  trim_tables(copy, {"name"}, PRIMARY, std::nullopt);
  EXPECT_EQ(tables->at(PRIMARY)->columns->size(), 8u);
  EXPECT_EQ(copy.at(PRIMARY)->columns->size(), 1u);
}

}  // namespace
}  // namespace torma::vex
