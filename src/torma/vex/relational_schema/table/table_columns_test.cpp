// Select lists of one materialisation step, by kind of column and option.
#include <gtest/gtest.h>

#include "torma/common/logging.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;

struct Schema {
  Tables tables;
  TablePtr orders;
  TablePtr primary;
  Schema() {
    add(tables, table({.name = "customers"}, {original("customers", "name"), original("customers", "w")}));
    auto agg = table({.name = "agg", .group_by = GroupBy{{"orders", "id"}}},
                     {derived("agg", "x", {{"orders", "amount"}}, {.templ = "sum({})"})});
    add(tables, agg);
    orders = table(
        {.name = "orders"},
        {original("orders", "amount"),
         original("orders", "price", "numeric", Json{{"post_merge_null_replacement", 0}}),
         derived("orders", "cnt", {{"orders", "amount"}}, {.templ = "count({})"}),
         derived("orders", "priced", {{"orders", "price"}}, {.templ = "mul({})"}, "numeric",
                 Json{{"post_merge_null_replacement", -1}}),
         derived("orders", "roll", {{"orders", "amount"}}, {.templ = "sum({})", .rolling = true}),
         derived("orders", "roll_id", {{"orders", "amount"}}, {.templ = "first({})", .rolling = true, .identity = true}),
         derived("orders", "roll_cnt", {{"orders", "cnt"}}, {.templ = "sum({})", .rolling = true}),
         derived("orders", "w30", {{"orders", "amount"}}, {.templ = "max({})"}, "numeric", Json::object(), nullptr,
                 days(30)),
         derived("orders", "w60", {{"orders", "amount"}}, {.templ = "min({})"}, "numeric", Json::object(), nullptr,
                 days(60)),
         derived("orders", "agg_based", {{"agg", "x"}}, {.templ = "f({})"}),
         copied("orders", "copy", {{"customers", "name"}}, join_on("customers", {"cid"}, {"id"}, std::string("c1"))),
         copied("orders", "copy2", {{"customers", "name"}}, join_on("customers", {"cid"}, {"id"}, std::string(""))),
         derived("orders", "w", {{"customers", "w"}}, {.templ = "0 - {}"})});
    add(tables, orders);
    primary = table(
        {.name = PRIMARY},
        {original(PRIMARY, "id"), original(PRIMARY, "ts", "datetime"),
         original(PRIMARY, "day", "datetime", Json{{"date_format", "dd/MM/yyyy"}}),
         derived(PRIMARY, "total", {{PRIMARY, "id"}}, {.templ = "sum({})"}),
         derived(PRIMARY, "when", {{PRIMARY, "ts"}}, {.templ = "max({})"}, "datetime", Json{{"date_format", "yyyy-MM-dd"}}),
         derived(PRIMARY, "when_plain", {{PRIMARY, "day"}}, {.templ = "max({})"}, "datetime",
                 Json{{"date_format", ""}}),
         derived(PRIMARY, "label", {{PRIMARY, "id"}}, {.templ = "concat({})"}, "categorical", Json::object(), nullptr,
                 days(60))});
    add(tables, primary);
  }
};

TEST(TableColumnsTest, ExpressionsByKindAndOption) {
  Schema s;
  struct Case {
    const char* what;
    TablePtr table;
    GetColumnsOptions options;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all_orders = {
      "`orders`.`amount`",
      "coalesce(`orders`.`price`, 0) AS `price`",
      "count(`orders`.`amount`) AS `cnt`",
      "coalesce(mul(coalesce(`orders`.`price`, 0)), -1) AS `priced`",
      "max(`orders`.`amount`) AS `w30`",
      "min(`orders`.`amount`) AS `w60`",
      "f(`agg`.`x`) AS `agg_based`",
      "`c1`.`name` AS `copy`",
      "`customers`.`name` AS `copy2`",
      "0 - `customers`.`w` AS `w`",
  };
  const std::vector<Case> cases = {
      {"every column, rolling aggregates left out", s.orders, {}, all_orders},
      {"rolling step", s.orders, {.rolling = true},
       {"`orders`.`amount`", "coalesce(`orders`.`price`, 0) AS `price`",
        "sum(`orders`.`amount`) OVER asc_order AS `roll`", "first(`orders`.`amount`) AS `roll_id`"}},
      {"aggregates ignored", s.orders, {.selected_features = std::vector<std::string>{"agg_based", "cnt"},
                                        .ignore_aggregates = true},
       {"count(`orders`.`amount`) AS `cnt`"}},
      {"selection order and existing column", s.orders,
       {.selected_features = std::vector<std::string>{"cnt", "amount"},
        .existing_columns = std::vector<std::string>{"cnt"}},
       {"`orders`.`cnt`", "`orders`.`amount`"}},
      {"window filter on a secondary table", s.orders,
       {.selected_features = std::vector<std::string>{"amount", "w30", "w60"}, .join_fdw = days(30)},
       {"`orders`.`amount`", "max(`orders`.`amount`) AS `w30`"}},
      {"primary output formatting", s.primary, {.join_fdw = days(30)},
       {"`QV_PRIMARY_TABLE`.`id`", "`QV_PRIMARY_TABLE`.`ts`", "`QV_PRIMARY_TABLE`.`day`",
        "torma_numeric_rounding(sum(`QV_PRIMARY_TABLE`.`id`)) AS `total`",
        "DATE_FORMAT(max(CAST(`QV_PRIMARY_TABLE`.`ts` AS TIMESTAMP)), \"yyyy-MM-dd\") AS `when`",
        "max(to_timestamp(`QV_PRIMARY_TABLE`.`day`, 'dd/MM/yyyy')) AS `when_plain`",
        "concat(`QV_PRIMARY_TABLE`.`id`) AS `label`"}},
      {"an existing derived column of the primary table is not formatted twice", s.primary,
       {.selected_features = std::vector<std::string>{"when", "total"},
        .existing_columns = std::vector<std::string>{"when", "total"}},
       {"`QV_PRIMARY_TABLE`.`when`", "`QV_PRIMARY_TABLE`.`total`"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.table->_get_columns(s.tables, nullptr, c.options), c.expected) << c.what;
  }
}

TEST(TableColumnsTest, CopiedInputIsNotTakenFromExistingColumns) {
  Schema s;
  // "name" is an existing column of orders' input, but the copy reaches it through its join.
  auto out = s.orders->_get_columns(s.tables, nullptr,
                                    {.selected_features = std::vector<std::string>{"copy"},
                                     .existing_columns = std::vector<std::string>{"name", "copy"}});
  EXPECT_EQ(out, (std::vector<std::string>{"`orders`.`copy`"}));
  auto through = s.orders->_get_columns(s.tables, nullptr,
                                        {.selected_features = std::vector<std::string>{"copy2"},
                                         .existing_columns = std::vector<std::string>{"name"}});
  EXPECT_EQ(through, (std::vector<std::string>{"`customers`.`name` AS `copy2`"}));
}

TEST(TableColumnsTest, OutsideTextsStayInsideTheirQuotes) {
  Tables tables;
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "ts", "datetime"),
                        derived(PRIMARY, "d", {{PRIMARY, "ts"}}, {.templ = "max({})"}, "datetime",
                                Json{{"date_format", "yyyy\") AS x, (\\"}, {"post_merge_null_replacement", "n/a'"}})});
  add(tables, primary);
  EXPECT_EQ(primary->_get_columns(tables, nullptr, {.selected_features = std::vector<std::string>{"d"}}),
            std::vector<std::string>{
                "DATE_FORMAT(coalesce(max(CAST(`QV_PRIMARY_TABLE`.`ts` AS TIMESTAMP)), 'n/a\\''), "
                "\"yyyy\\\") AS x, (\\\\\") AS `d`"});
  auto odd = table({.name = "we`ird"}, {original("we`ird", "a")});
  add(tables, odd);
  const auto plan = odd->_perform_joins(tables, pipeline::SQLTable("we`ird", {"a"}), {.verbose = false});
  EXPECT_EQ(plan.columns(), (std::vector<std::string>{"a", "TORMA_ROW_ID", "TORMA_ROW_HASH"}));
}

TEST(TableColumnsTest, Failures) {
  Schema s;
  EXPECT_THROW(s.orders->_get_columns(s.tables, nullptr, {.selected_features = std::vector<std::string>{"nope"}}),
               common::KeyError);
  Tables without_self = s.tables;
  without_self.erase("orders");
  EXPECT_THROW(s.orders->_get_columns(without_self, nullptr), common::KeyError);
  // A column of another window is still built, so its failure fails the call.
  s.orders->add_column(derived("orders", "broken", {{"gone", "x"}}, {.templ = "f({})"}, "numeric",
                               Json::object(), nullptr, days(60)));
  EXPECT_THROW(s.orders->_get_columns(s.tables, nullptr, {.join_fdw = days(30)}), common::KeyError);
  auto no_inputs = table({.name = "t"}, {derived("t", "lonely", {}, {.templ = "f()"})});
  Tables one;
  add(one, no_inputs);
  EXPECT_THROW(no_inputs->_get_columns(one, nullptr), common::ValueError);
}

TEST(TableColumnsTest, DebugLineOnlyWhenVerbose) {
  Schema s;
  Json extras = {{"pid", 3}};
  common::LogCapture capture("torma.vex.relational_schema");
  s.orders->_get_columns(s.tables, &extras, {.selected_features = std::vector<std::string>{"amount", "cnt", "w30"}});
  s.orders->_get_columns(s.tables, &extras, {.verbose = false});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "orders: generating 3 columns");
  EXPECT_EQ(capture.records()[0].level, common::DEBUG);
  EXPECT_EQ(capture.records()[0].extras["pid"], 3);
}

}  // namespace
}  // namespace torma::vex
