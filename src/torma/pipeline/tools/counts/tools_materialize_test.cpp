// The tools inside a schema: derived columns made by the tools themselves, looked up into the
// primary table and materialised on the engine, against hand-computed values (rows with NULLs,
// a customer without orders, an empty text).
#include "torma/pipeline/tools/counts/tools_fixture.h"

namespace torma::pipeline {
namespace {

using namespace tools_testing;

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

// Per-order values: a primary table of the orders themselves, each looking its order up.
TEST(ToolsMaterialised, RowTransformersOfTheOrders) {
  Fixture f;
  f.orders->columns->insert_or_assign("id", original("orders", "id", "key"));
  f.primary = table({.name = PRIMARY}, {original(PRIMARY, "id", "key"), original(PRIMARY, "pred_time", "datetime"),
                                         original(PRIMARY, CUTOFF, "datetime")});
  add(f.tables, f.primary);
  (*f.orders->columns->at("ts")->metadata)["median"] = 1577966400;
  (*f.orders->columns->at("shipped")->metadata)["median"] = 1578052800;
  const std::vector<std::string> by_id{"id", CUTOFF};
  std::vector<std::pair<ColumnPtr, const char*>> expected;
  auto per_row = [&](const std::string& tool_name, const std::string& input, const char* values) {
    auto tool = make_tool(tool_name);
    auto cols = as_tool(tool).get_columns(*f.orders, {f.orders->columns->at(input)}, f.lookup());
    ASSERT_EQ(cols.size(), 1u) << tool_name;
    f.orders->add_column(cols.at(0));
    auto mapper = make_tool("mapper.Mapper", ToolArguments{{"left_by", Json(by_id)}, {"right_by", Json(by_id)}});
    const auto mapped = as_tool(mapper).get_columns(*f.primary, {cols.at(0)}, f.lookup());
    f.primary->add_column(mapped.at(0));
    expected.emplace_back(mapped.at(0), values);
  };
  per_row("dates.HourTransformer", "ts", "10;11;13;9");
  per_row("dates.DayTransformer", "ts", "1;3;5;2");
  per_row("dates.DayOfWeekTransformer", "ts", "4;6;1;5");
  per_row("dates.DaysFromPredictionPointTransformer", "ts", "8.583333;6.541667;4.458333;7.625");
  per_row("dates.PairwiseTimeDifferenceTransformer", "ts", "1.5;NULL;1.0;0.0");
  per_row("text.WordCountTransformer", "note", "2;NULL;4;0");
  per_row("text.TokenCountsTransformer", "note", "{fox=1, red=1};NULL;{fox=1, red=2, the=1};{}");
  per_row("text.BigramTokenCountsTransformer", "note", "{red fox=1};NULL;{red fox=1, red red=1, the red=1};{}");
  per_row("text.TrigramTokenCountsTransformer", "note", "{};NULL;{red red fox=1, the red red=1};{}");

  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT * FROM (VALUES ('o1'), ('o2'), ('o3'), ('o4')) AS t(id), "
                                  "(SELECT TIMESTAMP '2020-01-10 00:00:00' AS pred_time)"));
  const auto plan = f.primary->materialize(f.tables, {.cutoff = std::string("pred_time"), .verbose = false});
  std::optional<engine::DataFrame> last;
  for (const auto& statement : plan.sql()) last = ctx.sql(statement);
  ctx.create_or_replace_temp_view("result_rows", *last);
  for (const auto& [column, values] : expected) {
    std::string value = Fixture::spark_quote(column->name());
    if (column->dtype == "numeric") value = "round(" + value + ", 6)";
    EXPECT_EQ(engine::test::rows_text(ctx.sql("SELECT " + value + " FROM result_rows ORDER BY id")), values)
        << column->name();
  }
}

// Items counted per order and summed per customer; the customer's tokens merged from its orders'.
TEST(ToolsMaterialised, NestedCountsAndMergedTokenCounts) {
  Fixture f;
  const auto items_of_order = f.add_items_per_order();
  const auto nested = f.aggregate("statistics.NumericSumAggregator", items_of_order->name());
  const auto rc = f.aggregate("counts.RecordCountAggregator", "amount");
  const auto per = f.post("counts.CountAverageTransformer", {nested, rc}, ToolArguments{{"table_name", Json(Fixture::table_between(*rc))}});

  auto tokens = make_tool("text.TokenCountsTransformer");
  const auto note_tokens = as_tool(tokens).get_columns(*f.orders, {f.orders->columns->at("note")}, f.lookup()).at(0);
  f.orders->add_column(note_tokens);
  const auto merged = f.aggregate("counts.ValueCountsAggregator", note_tokens->name());

  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  Fixture::register_items(ctx);
  f.materialise(ctx);
  EXPECT_EQ(nested->dtype, "record_counts_sum");
  EXPECT_EQ(merged->dtype, "token_counts");
  EXPECT_EQ(Fixture::values(ctx, *nested), "3;0;0");
  EXPECT_EQ(Fixture::values(ctx, *per), "1.0;0.0;NULL");
  EXPECT_EQ(Fixture::values(ctx, *merged), "{fox=2, red=3, the=1};{};NULL");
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
