// Every tool's SQL run on the engine over a small order table, against hand-computed values;
// and the derived names the tools give.
#include <gtest/gtest.h>

#include <map>

#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/records/column.h"

namespace torma::pipeline {
namespace {

using common::Json;

// orders of customers c1 and c2 (c3 has none, so it has no group); o2 and o4 hold NULLs, o4 an
// empty note.
const char* kOrders =
    "SELECT * FROM (VALUES "
    "('o1', 'c1', TIMESTAMP '2020-01-01 10:00:00', 10.0, 1, 'a', 'red fox', TIMESTAMP '2020-01-02 22:00:00'), "
    "('o2', 'c1', TIMESTAMP '2020-01-03 11:00:00', NULL, 2, 'b', NULL, NULL), "
    "('o3', 'c1', TIMESTAMP '2020-01-05 13:00:00', 30.0, 2, 'a', 'the red red fox', TIMESTAMP '2020-01-06 13:00:00'), "
    "('o4', 'c2', TIMESTAMP '2020-01-02 09:00:00', 5.0, NULL, NULL, '', TIMESTAMP '2020-01-02 09:00:00')) "
    "AS t(id, cust, ts, amount, qty, cat, note, shipped)";

engine::SQLContext& context() {
  static engine::SQLContext ctx = [] {
    engine::SQLContext c;
    c.create_or_replace_temp_view("orders", c.sql(std::string(kOrders) + " ORDER BY id"));
    return c;
  }();
  return ctx;
}

ToolInstancePtr tool(const std::string& name, ToolArguments args = {}) {
  auto cls = ToolModules::import_tool_class(name);
  if (cls->is_aggregator() && !args.contains("fdw_meta")) args.set("fdw_meta", Json(nullptr));
  return cls->create(args);
}

vex::ColumnPtr column(const std::string& name, const char* dtype) {
  return vex::Column::create({.dtype = dtype, .table_name = "orders", .name = name});
}

std::string sql_of(const ToolInstancePtr& t, const std::vector<std::pair<std::string, const char*>>& inputs) {
  std::vector<vex::ColumnPtr> columns;
  std::vector<std::string> names;
  for (const auto& [name, dtype] : inputs) {
    columns.push_back(column(name, dtype));
    names.push_back("`" + name + "`");
  }
  return dynamic_cast<Tool&>(*t).sql(columns, names);
}

struct GroupCase {
  const char* tool;
  const char* input;
  const char* dtype;
  const char* expected;  // c1;c2, "|" between key and value
};

TEST(ToolSql, AggregatesPerCustomer) {
  const GroupCase cases[] = {
      {"counts.RecordCountAggregator", "amount", "numeric", "c1|3;c2|1"},
      {"counts.MissingCountAggregator", "amount", "numeric", "c1|1;c2|0"},
      {"counts.MissingCountAggregator", "qty", "integer", "c1|0;c2|1"},
      {"counts.MissingCountAggregator", "cat", "categorical", "c1|0;c2|1"},
      {"statistics.NumericSumAggregator", "amount", "numeric", "c1|40.0;c2|5.0"},
      {"statistics.NumericSumOfSquaresAggregator", "amount", "numeric", "c1|1000.0;c2|25.0"},
      {"statistics.NumericMinAggregator", "amount", "numeric", "c1|10.0;c2|5.0"},
      {"statistics.NumericMaxAggregator", "amount", "numeric", "c1|30.0;c2|5.0"},
      {"statistics.NumericMedianAggregator", "amount", "numeric", "c1|20.0;c2|5.0"},
      {"statistics.NumericSkewnessAggregator", "amount", "numeric", "c1|0.0;c2|NULL"},
      {"statistics.NumericKurtosisAggregator", "amount", "numeric", "c1|-2.0;c2|NULL"},
      {"counts.ValueCountsAggregator", "cat", "categorical", "c1|{a=2, b=1};c2|{'==Missing=='=1}"},
      {"counts.CountDistinctAggregator", "cat", "categorical", "c1|2;c2|0"},
  };
  for (const auto& c : cases) {
    const std::string sql = sql_of(tool(c.tool), {{c.input, c.dtype}});
    EXPECT_EQ(engine::test::rows_text(context().sql("SELECT cust, " + sql + " FROM orders GROUP BY cust ORDER BY cust")),
              c.expected)
        << c.tool << ": " << sql;
  }
}

TEST(ToolSql, RollingAggregatesReadOnTheLastRow) {
  const GroupCase cases[] = {
      {"latest.LatestValueAggregator", "amount", "numeric", "c1|30.0;c2|5.0"},
      {"latest.LatestValueAggregator", "cat", "categorical", "c1|a;c2|NULL"},
      {"latest.LatestValueAggregator", "note", "text", "c1|the red red fox;c2|"},
      {"dates.DaysSincePreviousEventAggregator", "ts", "datetime", "c1|2.0833333333333335;c2|NULL"},
  };
  for (const auto& c : cases) {
    const auto t = tool(c.tool);
    std::string sql = sql_of(t, {{c.input, c.dtype}});
    if (!t->is_identity()) sql += " OVER asc_order";
    const std::string query = "SELECT cust, v FROM (SELECT cust, ts, " + sql +
                              " AS v, row_number() OVER (PARTITION BY cust ORDER BY ts DESC) AS r FROM orders "
                              "WINDOW asc_order AS (PARTITION BY cust ORDER BY ts ASC)) WHERE r = 1 ORDER BY cust";
    EXPECT_EQ(engine::test::rows_text(context().sql(query)), c.expected) << c.tool << ": " << sql;
  }
}

TEST(ToolSql, RowTransformersPerOrder) {
  struct RowCase {
    const char* tool;
    std::vector<std::pair<std::string, const char*>> inputs;
    const char* expected;  // o1;o2;o3;o4
  };
  const RowCase cases[] = {
      {"dates.HourTransformer", {{"ts", "datetime"}}, "10;11;13;9"},
      {"dates.DayTransformer", {{"ts", "datetime"}}, "1;3;5;2"},
      {"dates.DayOfWeekTransformer", {{"ts", "datetime"}}, "4;6;1;5"},
      {"dates.DaysFromPredictionPointTransformer",
       {{"ts", "datetime"}, {"TORMA_CUTOFF", "datetime"}},
       "8.583333333333334;6.541666666666667;4.458333333333333;7.625"},
      {"dates.PairwiseTimeDifferenceTransformer", {{"ts", "datetime"}, {"shipped", "datetime"}}, "1.5;NULL;1.0;0.0"},
      {"text.WordCountTransformer", {{"note", "text"}}, "2;NULL;4;0"},
      {"text.TokenCountsTransformer", {{"note", "text"}}, "{fox=1, red=1};NULL;{fox=1, red=2, the=1};{}"},
      {"text.BigramTokenCountsTransformer", {{"note", "text"}}, "{red fox=1};NULL;{red fox=1, red red=1, the red=1};{}"},
      {"text.TrigramTokenCountsTransformer", {{"note", "text"}}, "{};NULL;{red red fox=1, the red red=1};{}"},
  };
  for (const auto& c : cases) {
    const std::string sql = sql_of(tool(c.tool), c.inputs);
    const std::string query = "SELECT " + sql + " FROM (SELECT *, TIMESTAMP '2020-01-10 00:00:00' AS TORMA_CUTOFF "
                              "FROM orders) ORDER BY id";
    EXPECT_EQ(engine::test::rows_text(context().sql(query)), c.expected) << c.tool << ": " << sql;
  }
}

// The primary table's columns after the lookups: c3 has no orders, so its maps are NULL and its
// counts 0 (the lookups' null replacement).
TEST(ToolSql, PostTransformersOverLookedUpAggregates) {
  struct PostCase {
    const char* tool;
    std::vector<std::pair<std::string, const char*>> inputs;
    const char* expected;  // c1;c2;c3
  };
  const PostCase cases[] = {
      {"counts.ValueCounts2TextTransformer", {{"vc", "level_counts"}}, R"({"a":2,"b":1};{"==Missing==":1};NULL)"},
      {"counts.ValueCountsEntropyTransformer", {{"vc", "level_counts"}}, "0.6365141682948128;0.0;NULL"},
      {"counts.ValueCountsMostFrequentTransformer", {{"vc", "level_counts"}}, "a;NULL;NULL"},
      {"counts.ValueCountsNumUniqueTransformer", {{"vc", "level_counts"}}, "2;0;NULL"},
      {"statistics.NumericAverageTransformer",
       {{"s", "numeric_sum"}, {"rc", "record_counts"}, {"miss", "missing_record_counts"}},
       "20.0;5.0;NULL"},
      {"statistics.NumericAverageTransformer",
       {{"qs", "numeric_sum"}, {"rc", "record_counts"}, {"qmiss", "missing_record_counts"}},
       "1.6666666666666667;NULL;NULL"},
      {"statistics.NumericStandardDevTransformer3",
       {{"sq", "sum_of_squares"}, {"s", "numeric_sum"}, {"rc", "record_counts"}, {"miss", "missing_record_counts"}},
       "14.142135623730951;NULL;NULL"},
      {"counts.CountAverageTransformer", {{"items", "record_counts"}, {"rc", "record_counts"}}, "1.0;0.0;NULL"},
  };
  const std::string primary =
      "SELECT p.cust, a.vc, coalesce(a.rc, 0) AS rc, coalesce(a.miss, 0) AS miss, coalesce(a.qmiss, 0) AS qmiss, "
      "a.s, a.qs, a.sq, coalesce(i.items, 0) AS items FROM (VALUES ('c1'), ('c2'), ('c3')) AS p(cust) "
      "LEFT JOIN (SELECT cust, torma_value_counts(cat) AS vc, count(1) AS rc, "
      "sum(CASE WHEN amount IS NULL THEN 1 ELSE 0 END) AS miss, sum(CASE WHEN qty IS NULL THEN 1 ELSE 0 END) AS qmiss, "
      "sum(amount) AS s, sum(qty) AS qs, sum(amount * amount) AS sq FROM orders GROUP BY cust) a ON a.cust = p.cust "
      "LEFT JOIN (SELECT * FROM (VALUES ('c1', 3), ('c2', 0)) AS t(cust, items)) i ON i.cust = p.cust";
  for (const auto& c : cases) {
    ToolArguments args;
    if (std::string(c.tool) == "counts.CountAverageTransformer") args.set("table_name", Json("t{6f}"));
    const std::string sql = sql_of(tool(c.tool, args), c.inputs);
    EXPECT_EQ(engine::test::rows_text(context().sql("SELECT " + sql + " FROM (" + primary + ") ORDER BY cust")),
              c.expected)
        << c.tool << ": " << sql;
  }
}

// ---- names ------------------------------------------------------------------------------------

// An original column of the orders table.
vex::ColumnPtr original(const char* dtype, const std::string& table = "orders") {
  return vex::Column::create({.dtype = dtype, .table_name = table, .name = "amount",
                              .definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{table, "amount"}})});
}

std::vector<std::string> names_of(const ToolInstancePtr& t, const std::vector<vex::ColumnPtr>& inputs) {
  struct One final : vex::TableInterface {
    std::string name = "agg";
    std::optional<std::vector<std::string>> time_index = std::vector<std::string>{"ts"};
    std::optional<std::string> raw;
    const std::string& table_name() const override { return name; }
    vex::ColumnPtr find_column(const std::string&) const override { return nullptr; }
    bool has_group_by() const override { return true; }
    const std::optional<std::vector<std::string>>& table_time_index() const override { return time_index; }
    const std::optional<std::string>& table_raw_table_name() const override { return raw; }
  } table;
  struct Lookup final : vex::TablesLookup {
    const vex::TableInterface* t;
    const vex::TableInterface* find_table(const std::string&) const override { return t; }
  } tables;
  tables.t = &table;
  std::vector<std::string> out;
  for (const auto& c : dynamic_cast<Tool&>(*t).get_columns(table, inputs, tables)) out.push_back(c->safe_name);
  return out;
}

TEST(ToolNames, OperationWordsAndWindows) {
  const auto amount = original("numeric");
  const std::string base = amount->safe_fullname();
  const auto window = vex::Duration::create({-30, "DAY"});
  struct NameCase {
    const char* tool;
    const char* dtype;
    std::string expected_suffix;
  };
  const NameCase cases[] = {
      {"statistics.NumericSumAggregator", "numeric", " (sum)"},
      {"statistics.NumericSumAggregator", "record_counts", " (row count)"},
      {"statistics.NumericSumAggregator", "missing_record_counts", " (missing count)"},
      {"statistics.NumericMinAggregator", "numeric", " (min)"},
      {"counts.MissingCountAggregator", "numeric", " (missing count)"},
      {"counts.ValueCountsAggregator", "categorical", " (value counts)"},
      {"counts.CountDistinctAggregator", "categorical", " (num unique)"},
      {"latest.LatestValueAggregator", "numeric", " (latest)"},
  };
  for (const auto& c : cases) {
    const auto input = original(c.dtype);
    EXPECT_EQ(names_of(tool(c.tool), {input}), std::vector<std::string>{base + c.expected_suffix}) << c.tool;
    // With a window the window text comes before the operation word.
    const auto windowed = names_of(tool(c.tool, ToolArguments{{"fdw_meta", window}}), {input});
    ASSERT_EQ(windowed.size(), 1u);
    const std::string op = c.expected_suffix.substr(2);
    EXPECT_NE(windowed[0], base + c.expected_suffix) << c.tool;
    EXPECT_EQ(windowed[0].rfind(base + " (", 0), 0u) << windowed[0];
    EXPECT_EQ(windowed[0].substr(windowed[0].size() - op.size()), op) << windowed[0];
  }
  EXPECT_EQ(names_of(tool("counts.RecordCountAggregator"), {amount}),
            std::vector<std::string>{amount->safe_table_name() + " (row count)"});
}

TEST(ToolNames, PostTransformersRewriteTheirInputName) {
  auto post = [](const char* dtype, const std::string& name) {
    auto c = original(dtype, "QV_PRIMARY_TABLE");
    c->safe_name = name;
    return c;
  };
  const std::string vc = "t{6f}[c{78}] (value counts)";
  EXPECT_EQ(names_of(tool("counts.ValueCountsEntropyTransformer"), {post("level_counts", vc)}),
            std::vector<std::string>{"t{6f}[c{78}] (entropy)"});
  EXPECT_EQ(names_of(tool("counts.ValueCounts2TextTransformer"), {post("level_counts", vc)}),
            std::vector<std::string>{vc + " (summary)"});
  // Every sum of a nested sum becomes the statistic: the average is no sum to the detectors.
  const std::string nested = "t{69}[c{78}] (sum) (sum)";
  const auto avg = names_of(tool("statistics.NumericAverageTransformer"),
                            {post("numeric_sum", nested), post("record_counts", "r"), post("missing_record_counts", "m")});
  EXPECT_EQ(avg, std::vector<std::string>{"t{69}[c{78}] (average) (average)"});
  const auto ca = names_of(tool("counts.CountAverageTransformer", ToolArguments{{"table_name", Json("t{6f} (1)")}}),
                           {post("record_counts", "t{69} (row count) (row count)"), post("record_counts", "t{6f} (row count)")});
  EXPECT_EQ(ca, std::vector<std::string>{"t{69} (row count) (row count) (average per t{6f} 1)"});
}

}  // namespace
}  // namespace torma::pipeline
