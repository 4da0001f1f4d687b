// The tools inside a schema: derived columns made by the tools themselves, looked up into the
// primary table and materialised on the engine, against hand-computed values (rows with NULLs,
// a customer without orders, an empty text).
#include <gtest/gtest.h>

#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::pipeline {
namespace {

using common::Json;
using namespace vex::table_testing;
using vex::ColumnPtr;
using vex::Tables;

void register_data(const engine::SQLContext& ctx) {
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
engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  auto session = engine::Session::create(options);
  engine::SQLContext ctx(session);
  duckdb_connection connection = session->connect();
  duckdb_result result;
  if (duckdb_query(connection, "SELECT torma_numeric_rounding(1.0)", &result) == DuckDBError) {
    duckdb_destroy_result(&result);
    duckdb_query(connection, "CREATE MACRO torma_numeric_rounding(x) AS x", &result);
  }
  duckdb_destroy_result(&result);
  duckdb_disconnect(&connection);
  return ctx;
}

ToolInstancePtr make_tool(const std::string& name, ToolArguments args = {}) {
  return ToolModules::import_tool_class(name)->create(std::move(args));
}

Tool& as_tool(const ToolInstancePtr& t) { return dynamic_cast<Tool&>(*t); }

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
  static std::string spark_quote(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }
};

TEST(ToolsMaterialised, AggregatesLookedUpIntoThePrimaryTable) {
  Fixture f;
  const auto rc = f.aggregate("counts.RecordCountAggregator", "amount");
  const auto miss = f.aggregate("counts.MissingCountAggregator", "amount");
  const auto qmiss = f.aggregate("counts.MissingCountAggregator", "qty");
  const auto sum = f.aggregate("statistics.NumericSumAggregator", "amount");
  const auto qsum = f.aggregate("statistics.NumericSumAggregator", "qty");
  const auto sq = f.aggregate("statistics.NumericSumOfSquaresAggregator", "amount");
  const auto min = f.aggregate("statistics.NumericMinAggregator", "amount");
  const auto max = f.aggregate("statistics.NumericMaxAggregator", "amount");
  const auto median = f.aggregate("statistics.NumericMedianAggregator", "amount");
  const auto skew = f.aggregate("statistics.NumericSkewnessAggregator", "amount");
  const auto kurt = f.aggregate("statistics.NumericKurtosisAggregator", "amount");
  const auto vc = f.aggregate("counts.ValueCountsAggregator", "cat");
  const auto latest_amount = f.aggregate("latest.LatestValueAggregator", "amount");
  const auto latest_cat = f.aggregate("latest.LatestValueAggregator", "cat");
  const auto latest_note = f.aggregate("latest.LatestValueAggregator", "note");
  const auto since = f.aggregate("dates.DaysSincePreviousEventAggregator", "ts");
  const auto dummy = f.aggregate("statistics.NumericSumAggregator", "TORMA_DUMMY");
  const auto avg = f.post("statistics.NumericAverageTransformer", {sum, rc, miss});
  const auto qavg = f.post("statistics.NumericAverageTransformer", {qsum, rc, qmiss});
  const auto std3 = f.post("statistics.NumericStandardDevTransformer3", {sq, sum, rc, miss});
  const auto summary = f.post("counts.ValueCounts2TextTransformer", {vc});
  const auto entropy = f.post("counts.ValueCountsEntropyTransformer", {vc});
  const auto mode = f.post("counts.ValueCountsMostFrequentTransformer", {vc});
  const auto unique = f.post("counts.ValueCountsNumUniqueTransformer", {vc});

  const std::vector<std::pair<ColumnPtr, const char*>> expected = {
      {rc, "3;1;0"},
      {miss, "1;0;0"},
      {qmiss, "0;1;0"},
      {sum, "40.0;5.0;NULL"},
      {sq, "1000.0;25.0;NULL"},
      {avg, "20.0;5.0;NULL"},
      {qavg, "1.666667;NULL;NULL"},
      {std3, "14.142136;NULL;NULL"},
      {min, "10.0;5.0;NULL"},
      {max, "30.0;5.0;NULL"},
      {median, "20.0;5.0;NULL"},
      {skew, "0.0;NULL;NULL"},
      {kurt, "-2.0;NULL;NULL"},
      {summary, R"({"a":2,"b":1};{"==Missing==":1};NULL)"},
      {unique, "2;0;NULL"},
      {entropy, "0.636514;0.0;NULL"},
      {mode, "a;NULL;NULL"},
      {latest_amount, "30.0;5.0;NULL"},
      {latest_cat, "a;NULL;NULL"},
      {latest_note, "the red red fox;;NULL"},
      {since, "2.083333;NULL;NULL"},
      {dummy, "3.0;1.0;NULL"},  // the numeric rounding of primary features gives doubles
  };
  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  f.materialise(ctx);
  for (const auto& [column, values] : expected) EXPECT_EQ(Fixture::values(ctx, *column), values) << column->name();
}

// The distinct count is named as the number of unique values of the value counts (one of the two
// is kept per column), so it has a schema of its own.
TEST(ToolsMaterialised, DistinctCount) {
  Fixture f;
  const auto distinct = f.aggregate("counts.CountDistinctAggregator", "cat");
  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  f.materialise(ctx);
  EXPECT_EQ(Fixture::values(ctx, *distinct), "2;0;NULL");
}

}  // namespace
}  // namespace torma::pipeline
