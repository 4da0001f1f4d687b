#pragma once
// For the tool tests: a small schema of orders per customer (30-day window per prediction
// point) and its data, with the tools themselves making the derived columns.
#include <gtest/gtest.h>

#include <regex>

#include "torma/engine/errors.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/engine/translator.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::pipeline::tools_testing {

using common::Json;
using namespace vex::table_testing;
using vex::ColumnPtr;
using vex::Tables;

// Customers c1, c2, c3 (c3 without orders), one prediction point; o2 and o4 hold NULLs, o4 an
// empty note.
inline void register_data(const engine::SQLContext& ctx) {
  auto view = [&](const char* name, const std::string& query) {
    ctx.create_or_replace_temp_view(name, ctx.sql(query));
  };
  view("QV_PRIMARY_TABLE",
       "SELECT * FROM (VALUES ('c1'), ('c2'), ('c3')) AS t(cust), "
       "(SELECT TIMESTAMP '2020-01-10 00:00:00' AS pred_time)");
  view("orders",
       "SELECT *, 1 AS TORMA_DUMMY FROM (VALUES "
       "('o1', 'c1', TIMESTAMP '2020-01-01 10:00:00', 10.0, 1, 'a', 'red fox', TIMESTAMP '2020-01-02 22:00:00'), "
       "('o2', 'c1', TIMESTAMP '2020-01-03 11:00:00', NULL, 2, 'b', NULL, NULL), "
       "('o3', 'c1', TIMESTAMP '2020-01-05 13:00:00', 30.0, 2, 'a', 'the red red fox', "
       "TIMESTAMP '2020-01-06 13:00:00'), "
       "('o4', 'c2', TIMESTAMP '2020-01-02 09:00:00', 5.0, NULL, NULL, '', TIMESTAMP '2020-01-02 09:00:00')) "
       "AS t(id, cust, ts, amount, qty, cat, note, shipped)");
}

// One engine thread; the output rounding of numbers, until the engine has its own, leaves the
// values as they are (the comparisons below round to 6 digits themselves).
inline engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  auto session = engine::Session::create(options);
  engine::SQLContext ctx(session);
  const engine::Connection connection = session->connect();
  try {
    engine::run_statement(connection.get(), "SELECT torma_numeric_rounding(1.0)");
  } catch (const engine::SQLError&) {
    engine::run_statement(connection.get(), "CREATE MACRO torma_numeric_rounding(x) AS x");
  }
  return ctx;
}

inline ToolInstancePtr make_tool(const std::string& name, ToolArguments args = {}) {
  return ToolModules::import_tool_class(name)->create(std::move(args));
}

inline Tool& as_tool(const ToolInstancePtr& t) { return dynamic_cast<Tool&>(*t); }

// orders (with a 30-day window per customer and prediction point) and the primary table.
struct Fixture {
  Tables tables;
  vex::TablePtr orders, agg, primary;
  const std::vector<std::string> keys{"cust", CUTOFF};
  std::vector<std::string> outputs;  // display names of the primary table's derived columns
  vex::MappingTables<Tables> lookup_{tables};

  Fixture() {
    auto needed = [] { return std::make_shared<Json>(Json{{"cutoff_needed", true}}); };
    orders = table({.name = "orders", .time_index = std::vector<std::string>{"ts"}, .metadata = needed()},
                   {original("orders", "cust", "key"), original("orders", "ts", "datetime", Json{{"time_index", true}}),
                    original("orders", "amount", "numeric"), original("orders", "qty", "integer"),
                    original("orders", "cat", "categorical", Json{{"unique_list", {"a", "b"}}}),
                    original("orders", "note", "text"), original("orders", "shipped", "datetime"),
                    original("orders", CUTOFF, "datetime"), original("orders", "TORMA_DUMMY", "internal_dummy")});
    add(tables, orders);
    agg = table({.name = "orders_agg",
                 .group_by = vex::GroupBy{{"orders", "cust"}, {"orders", CUTOFF}},
                 .fdw_windows = std::vector<vex::Duration>{days(30)}},
                {});
    add(tables, agg);
    primary = table({.name = PRIMARY}, {original(PRIMARY, "cust", "key"), original(PRIMARY, "pred_time", "datetime"),
                                         original(PRIMARY, CUTOFF, "datetime")});
    add(tables, primary);
  }

  const vex::MappingTables<Tables>& lookup() const { return lookup_; }

  // Aggregates orders.<input> with the tool over the window, and looks the result up.
  ColumnPtr aggregate(const std::string& tool_name, const std::string& input) {
    auto tool = make_tool(tool_name, ToolArguments{{"fdw_meta", days(30)}});
    const auto cols = as_tool(tool).get_columns(*agg, {orders->columns->at(input)}, lookup());
    EXPECT_EQ(cols.size(), 1u) << tool_name;
    agg->add_column(cols.at(0));
    return look_up(cols.at(0));
  }
  ColumnPtr look_up(const ColumnPtr& column) {
    auto mapper = make_tool("mapper.Mapper", ToolArguments{{"left_by", Json(keys)}, {"right_by", Json(keys)}});
    const auto cols = as_tool(mapper).get_columns(*primary, {column}, lookup());
    primary->add_column(cols.at(0));
    outputs.push_back(cols.at(0)->name());
    return cols.at(0);
  }
  ColumnPtr post(const std::string& tool_name, const std::vector<ColumnPtr>& inputs, ToolArguments args = {}) {
    auto tool = make_tool(tool_name, std::move(args));
    const auto cols = as_tool(tool).get_columns(*primary, inputs, lookup());
    EXPECT_EQ(cols.size(), 1u) << tool_name;
    primary->add_column(cols.at(0));
    outputs.push_back(cols.at(0)->name());
    return cols.at(0);
  }

  // The items of each order (data: o1 has 2, o3 has 1) counted per order and looked up into the
  // orders: a record count with a lineage.
  ColumnPtr add_items_per_order() {
    orders->columns->insert_or_assign("id", original("orders", "id", "key"));
    auto items = table({.name = "items"}, {original("items", "item", "key"), original("items", "order_id", "key")});
    add(tables, items);
    auto items_agg = table({.name = "items_agg", .group_by = vex::GroupBy{{"items", "order_id"}}}, {});
    add(tables, items_agg);
    auto count = make_tool("counts.RecordCountAggregator", ToolArguments{{"fdw_meta", Json(nullptr)}});
    const auto per_order = as_tool(count).get_columns(*items_agg, {items->columns->at("item")}, lookup()).at(0);
    items_agg->add_column(per_order);
    auto mapper = make_tool("mapper.Mapper", ToolArguments{{"left_by", Json::array({"id"})},
                                                           {"right_by", Json::array({"order_id"})}});
    const auto items_of_order = as_tool(mapper).get_columns(*orders, {per_order}, lookup()).at(0);
    orders->add_column(items_of_order);
    return items_of_order;
  }
  static void register_items(const engine::SQLContext& ctx) {
    ctx.create_or_replace_temp_view(
        "items", ctx.sql("SELECT * FROM (VALUES ('i1', 'o1'), ('i2', 'o1'), ('i3', 'o3')) AS t(item, order_id)"));
  }
  // The table between of a count average, as candidate generation names it: the middle count's
  // name less every count act.
  static std::string table_between(const vex::Column& count) {
    static const std::regex count_acts(R"( (\(([^(]*count)\)))");
    return std::regex_replace(count.safe_name, count_acts, "");
  }

  // Runs the primary table's plan into the view "result_rows".
  void materialise(const engine::SQLContext& ctx) const {
    const auto plan = primary->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
    std::optional<engine::DataFrame> last;
    for (const auto& statement : plan.sql()) last = ctx.sql(statement);
    ctx.create_or_replace_temp_view("result_rows", *last);
  }
  // Numbers rounded to 6 digits.
  static std::string values(const engine::SQLContext& ctx, const vex::Column& column) {
    std::string value = spark_quote(column.name());
    if (column.dtype == "numeric" || common::QVTormaType::NUMERIC_OUTPUT_TYPES.contains(column.dtype)) {
      value = "round(" + value + ", 6)";
    }
    return engine::test::rows_text(ctx.sql("SELECT " + value + " FROM result_rows ORDER BY cust"));
  }
  static std::string spark_quote(const std::string& name) { return engine::spark_quote_identifier(name); }
};

}  // namespace torma::pipeline::tools_testing
