// Adding derived columns: new names, the same feature under a taken name, renaming and refusal.
#include "torma/vex/schema_editor/schema_editor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "torma/common/exceptions.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;

// orders aggregated per customer into orders_agg, whose sum the primary table looks up.
struct Schema {
  Tables tables;
  TablePtr agg;
  Schema() {
    const std::vector<std::string> keys{"customer_id"};
    add(tables, table({.name = "orders"}, {original("orders", "customer_id"), original("orders", "amount")}));
    agg = table({.name = "orders_agg", .group_by = GroupBy{{"orders", "customer_id"}}},
                {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})});
    add(tables, agg);
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "customer_id"),
                       copied(PRIMARY, "total", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", keys, keys))}));
  }
  Json snapshot() const {
    Json out = Json::object();
    for (const auto& [name, t] : tables) out[name] = t->to_dict();
    return out;
  }
};

ColumnPtr agg_column(const std::string& name, const std::string& templ) {
  return derived("orders_agg", name, {{"orders", "amount"}}, {.templ = templ});
}

TEST(AddColumnToTable, ANewNameIsAddedWithoutComposingAnySql) {
  Schema s;
  // The mapping does not even hold the table: a copy or a trim would fail.
  const Tables empty;
  auto column = agg_column("amount_max", "max({})");
  add_column_to_table(empty, *s.agg, column, nullptr);
  EXPECT_EQ(s.agg->columns->at("amount_max"), column);
  EXPECT_EQ(column->name(), "amount_max");
}

TEST(AddColumnToTable, TheSameFeatureUnderItsNameIsNotAdded) {
  Schema s;
  const ColumnPtr resident = s.agg->columns->at("amount_sum");
  const Json before = s.snapshot();
  Json extras = {{"pid", "p1"}};
  for (const bool resolve : {true, false}) {
    auto again = agg_column("amount_sum", "sum({})");
    add_column_to_table(s.tables, *s.agg, again, &extras, resolve);
    EXPECT_EQ(s.agg->columns->at("amount_sum"), resident);
    EXPECT_EQ(again->name(), "amount_sum");
  }
  EXPECT_EQ(s.snapshot(), before);
}

TEST(AddColumnToTable, ADifferentFeatureGetsTheFirstFreeSuffixOnItsOriginalSafeName) {
  struct Case {
    std::vector<std::string> taken;  // further names already in the table
    std::string name;
    std::string expected_name;
  };
  const std::vector<Case> cases{
      {{}, "amount_sum", "amount_sum (1)"},
      {{"amount_sum (1)", "amount_sum (2)"}, "amount_sum", "amount_sum (3)"},
      {{"amount_sum (2)"}, "amount_sum", "amount_sum (1)"},
      // The engine takes names that differ in case alone for one column.
      {{}, "AMOUNT_SUM", "AMOUNT_SUM (1)"},
      {{"Amount_Sum (1)"}, "amount_sum", "amount_sum (2)"},
  };
  for (const auto& c : cases) {
    Schema s;
    for (const auto& t : c.taken) s.agg->add_column(agg_column(t, "min({})"));
    const Json before = s.snapshot();
    auto column = agg_column(c.name, "max({})");
    add_column_to_table(s.tables, *s.agg, column, nullptr, true);
    EXPECT_EQ(column->name(), c.expected_name);
    EXPECT_EQ(column->safe_name, c.expected_name);
    EXPECT_EQ(s.agg->columns->at(c.expected_name), column);
    // Nothing else of the caller's records changed: the resident column stays.
    Json after = s.snapshot();
    after["orders_agg"]["columns"].erase(c.expected_name);
    EXPECT_EQ(after, before) << c.expected_name;
  }
}

TEST(AddColumnToTable, AnEncodedSafeNameKeepsItsDecodedDisplayNameBeforeTheSuffix) {
  Schema s;
  // c{616d6f756e74} is "amount".
  auto encoded = [](const std::string& templ) {
    auto definition = std::make_shared<ColumnDefinition>(Inputs{{"orders", "amount"}});
    definition->classname = "testonly.TemplateTool";
    definition->tool = std::make_shared<TemplateTool>(templ, false, false);
    return Column::create({.dtype = "numeric",
                           .table_name = "orders_agg",
                           .name = "SUM(c{616d6f756e74})",
                           .definition = definition});
  };
  auto first = encoded("sum({})");
  ASSERT_EQ(first->name(), "SUM(amount)");
  add_column_to_table(s.tables, *s.agg, first, nullptr, true);
  auto second = encoded("avg({})");
  add_column_to_table(s.tables, *s.agg, second, nullptr, true);
  EXPECT_EQ(second->name(), "SUM(amount) (1)");
  EXPECT_EQ(second->safe_name, "SUM(c{616d6f756e74}) (1)");
  EXPECT_EQ(s.agg->columns->keys(),
            (std::vector<std::string>{"amount_sum", "SUM(amount)", "SUM(amount) (1)"}));
}

// The statements that materialise one feature of a table alone.
std::vector<std::string> sql_of(const Tables& tables, const std::string& table_name, const std::string& feature) {
  CloneMemo memo;
  Tables copy;
  for (const auto& [name, t] : tables) copy.insert_or_assign(name, t->clone(memo));
  const Tables trimmed = trim_tables(copy, {feature}, table_name, std::nullopt);
  return trimmed.at(table_name)->materialize(trimmed, {.selected_features = std::vector<std::string>{feature},
                                                       .verbose = false})
      .sql();
}

TEST(AddColumnToTable, WithoutRenamingADifferentFeatureIsRefusedShowingTheLastStatements) {
  Schema s;
  // On the primary table the lookup's plan caches the aggregation first: several statements.
  const std::vector<std::string> old_sqls = sql_of(s.tables, PRIMARY, "total");
  ASSERT_GE(old_sqls.size(), 2u);
  auto column = copied(PRIMARY, "total", {{"orders", "amount"}},
                       join_on("orders", {"customer_id"}, {"customer_id"}));
  Tables with_new = s.tables;
  with_new.at(PRIMARY) = s.tables.at(PRIMARY)->clone();
  with_new.at(PRIMARY)->add_column(column);
  const std::vector<std::string> new_sqls = sql_of(with_new, PRIMARY, "total");
  const Json before = s.snapshot();

  const std::string line = "\n" + std::string(80, '-') + "\n";
  const std::string expected = "Columns with duplicate names:\n" + line + "OLD SQL" + line + old_sqls.back() +
                               "\n" + line + "NEW SQL" + line + new_sqls.back() + "\n";
  try {
    add_column_to_table(s.tables, *s.tables.at(PRIMARY), column, nullptr, false);
    FAIL() << "no error";
  } catch (const common::DuplicateColumnName& e) {
    EXPECT_EQ(std::string(e.what()), expected);
    EXPECT_EQ(std::string(e.what()).find(old_sqls.front()), std::string::npos);
  }
  EXPECT_EQ(column->name(), "total");
  EXPECT_EQ(s.snapshot(), before);
}

// Two collections reach one lookup: orders and returns each copy the product's price, and are
// aggregated per customer (orders also over the last 90 days); the primary table looks up the
// totals.
struct RoutesSchema {
  Tables tables;
  RoutesSchema() {
    const std::vector<std::string> customer{"customer_id"};
    const std::vector<std::string> product{"product_id"};
    add(tables, table({.name = "products"}, {original("products", "product_id"), original("products", "price")}));
    for (const std::string c : {"orders", "returns"}) {
      add(tables, table({.name = c, .time_index = std::vector<std::string>{"ts"}},
                        {original(c, "customer_id"), original(c, "product_id"), original(c, "amount"),
                         original(c, "ts", "datetime"),
                         copied(c, "price", {{"products", "price"}}, join_on("products", product, product))}));
    }
    add(tables, table({.name = "orders_agg", .group_by = GroupBy{{"orders", "customer_id"}}},
                      {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"}),
                       derived("orders_agg", "price_max", {{"orders", "price"}}, {.templ = "max({})"})}));
    add(tables, table({.name = "orders_agg_90",
                       .group_by = GroupBy{{"orders", "customer_id"}},
                       .fdw_windows = std::vector<Duration>{days(90)}},
                      {derived("orders_agg_90", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})}));
    add(tables, table({.name = "returns_agg", .group_by = GroupBy{{"returns", "customer_id"}}},
                      {derived("returns_agg", "price_max", {{"returns", "price"}}, {.templ = "max({})"})}));
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "customer_id"),
                       copied(PRIMARY, "total", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", customer, customer)),
                       copied(PRIMARY, "price_max", {{"orders_agg", "price_max"}},
                              join_on("orders_agg", customer, customer))}));
  }
  Json snapshot() const {
    Json out = Json::object();
    for (const auto& [name, t] : tables) out[name] = t->to_dict();
    return out;
  }
};

TEST(AddColumnToTable, ATakenNameIsTheSameFeatureExactlyWhenItsWholeSqlIs) {
  const std::vector<std::string> customer{"customer_id"};
  const std::vector<std::string> product{"product_id"};
  struct Case {
    std::string what;
    std::string table;
    ColumnPtr column;  // under a name the table already holds
    bool same;
  };
  const std::vector<Case> cases{
      {"an aggregation rebuilt from new records", "orders_agg",
       derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"}), true},
      {"another tool class with the same SQL", "orders_agg",
       derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})", .classname = "other.Sum"}),
       true},
      {"a lookup through a new but equal join", PRIMARY,
       copied(PRIMARY, "total", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", customer, customer)), true},
      {"a copy from the lookup through an equal join", "orders",
       copied("orders", "price", {{"products", "price"}}, join_on("products", product, product)), true},
      {"another aggregation", "orders_agg",
       derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "max({})"}), false},
      {"the same aggregation of another input", "orders_agg",
       derived("orders_agg", "amount_sum", {{"orders", "price"}}, {.templ = "sum({})"}), false},
      {"the same lookup reached through the other collection", PRIMARY,
       copied(PRIMARY, "price_max", {{"returns_agg", "price_max"}}, join_on("returns_agg", customer, customer)),
       false},
      {"the same aggregation over another window", PRIMARY,
       copied(PRIMARY, "total", {{"orders_agg_90", "amount_sum"}}, join_on("orders_agg_90", customer, customer)),
       false},
      {"a copy from the lookup on other keys", "orders",
       copied("orders", "price", {{"products", "price"}}, join_on("products", customer, product)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoutesSchema s;
    const std::string name = c.column->name();
    // Independently: the feature's statements on whole copies of the schema, before and after.
    Tables with_new = s.tables;
    with_new.at(c.table) = s.tables.at(c.table)->clone();
    with_new.at(c.table)->add_column(c.column);
    std::vector<std::string> old_sqls = sql_of(s.tables, c.table, name);
    std::vector<std::string> new_sqls = sql_of(with_new, c.table, name);
    std::sort(old_sqls.begin(), old_sqls.end());
    std::sort(new_sqls.begin(), new_sqls.end());
    ASSERT_EQ(old_sqls == new_sqls, c.same);

    Table& target = *s.tables.at(c.table);
    const ColumnPtr resident = target.columns->at(name);
    const Json before = s.snapshot();
    add_column_to_table(s.tables, target, c.column, nullptr, true);
    EXPECT_EQ(target.columns->at(name), resident);
    Json after = s.snapshot();
    if (c.same) {
      EXPECT_EQ(c.column->name(), name);
    } else {
      EXPECT_EQ(c.column->name(), name + " (1)");
      EXPECT_EQ(target.columns->at(name + " (1)"), c.column);
      after[c.table]["columns"].erase(name + " (1)");
    }
    EXPECT_EQ(after, before);
    // Refusing instead of renaming follows the same answer.
    RoutesSchema fresh;
    CloneMemo memo;
    auto again = c.column->clone(memo);
    again->set_name(name);
    if (c.same) {
      EXPECT_NO_THROW(add_column_to_table(fresh.tables, *fresh.tables.at(c.table), again, nullptr, false));
    } else {
      EXPECT_THROW(add_column_to_table(fresh.tables, *fresh.tables.at(c.table), again, nullptr, false),
                   common::DuplicateColumnName);
    }
  }
}

TEST(AddColumnToTable, ErrorsOfTheComparisonReachTheCallerAndChangeNothing) {
  Schema s;
  const Json before = s.snapshot();
  // The table is not in the mapping under its name.
  Tables without;
  without.insert_or_assign("orders", s.tables.at("orders"));
  EXPECT_THROW(add_column_to_table(without, *s.agg, agg_column("amount_sum", "max({})"), nullptr),
               common::KeyError);
  // A column whose input does not exist cannot be composed.
  auto broken = derived("orders_agg", "amount_sum", {{"orders", "gone"}}, {.templ = "max({})"});
  EXPECT_ANY_THROW(add_column_to_table(s.tables, *s.agg, broken, nullptr));
  EXPECT_EQ(s.snapshot(), before);
}

}  // namespace
}  // namespace torma::vex
