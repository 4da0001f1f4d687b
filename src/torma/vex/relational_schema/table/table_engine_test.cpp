// Materialised plans executed on the engine: a primary table with a time-aware lookup and a
// windowed collection whose rows carry a second lookup, against hand-computed results.
#include <gtest/gtest.h>

#include <set>

#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;

std::string ts(const char* day) { return std::string("CAST('") + day + " 00:00:00' AS TIMESTAMP)"; }

// customers: a lookup that changes over time. orders: the rows aggregated per prediction point.
// The primary table's rows 1 and 5 are equal on purpose: both must come out.
void register_data(const engine::SQLContext& ctx) {
  auto view = [&](const char* name, const std::string& query) {
    ctx.create_or_replace_temp_view(name, ctx.sql(query));
  };
  view("QV_PRIMARY_TABLE",
       "SELECT 1 AS id, 1 AS customer_id, " + ts("2024-02-01") + " AS pred_time UNION ALL "
       "SELECT 2, 1, " + ts("2024-03-05") + " UNION ALL SELECT 3, 2, " + ts("2024-02-20") +
       " UNION ALL SELECT 4, 3, " + ts("2024-02-01") + " UNION ALL SELECT 5, 1, " + ts("2024-02-01"));
  view("customers",
       "SELECT 1 AS customer_id, " + ts("2024-01-01") + " AS updated, 'Ann-old' AS name, 1 AS tier UNION ALL "
       "SELECT 1, " + ts("2024-03-01") + ", 'Ann-new', 2 UNION ALL SELECT 2, " + ts("2024-01-15") +
       ", 'Bob', 3 UNION ALL SELECT 2, " + ts("2024-02-20") + ", 'Bob-late', 4");
  // Customer 1, prediction point 2024-02-01 (window 2023-12-26 to 2024-01-25, end excluded):
  // 2 + 4. Prediction point 2024-03-05 (2024-01-28 to 2024-02-27): 16 + 32. Customer 2,
  // 2024-02-20 (2024-01-14 to 2024-02-13): 200; its 2024-02-13 row lies in the gap.
  view("orders",
       "SELECT 1 AS customer_id, " + ts("2023-12-20") + " AS order_time, 1 AS amount UNION ALL "
       "SELECT 1, " + ts("2023-12-26") + ", 2 UNION ALL SELECT 1, " + ts("2024-01-10") + ", 4 UNION ALL "
       "SELECT 1, " + ts("2024-01-25") + ", 8 UNION ALL SELECT 1, " + ts("2024-01-30") + ", 16 UNION ALL "
       "SELECT 1, " + ts("2024-02-02") + ", 32 UNION ALL SELECT 2, " + ts("2024-02-13") + ", 100 UNION ALL "
       "SELECT 2, " + ts("2024-01-20") + ", 200");
}

struct Scenario {
  Tables tables;
  TablePtr primary;
  Scenario() {
    const std::vector<std::string> keys{"customer_id", CUTOFF};
    auto needed = [] { return std::make_shared<Json>(Json{{"cutoff_needed", true}}); };
    add(tables, table({.name = "customers", .time_index = std::vector<std::string>{"updated"}, .metadata = needed()},
                      {original("customers", "customer_id"), original("customers", "updated", "datetime"),
                       original("customers", "name", "categorical"), original("customers", "tier"),
                       original("customers", CUTOFF, "datetime")}));
    add(tables, table({.name = "orders",
                       .time_index = std::vector<std::string>{"order_time"},
                       .metadata = needed(),
                       .bhg = days(7)},
                      {original("orders", "customer_id"), original("orders", "order_time", "datetime"),
                       original("orders", "amount"), original("orders", CUTOFF, "datetime"),
                       copied("orders", "cust_tier", {{"customers", "tier"}}, join_on("customers", keys, keys))}));
    add(tables, table({.name = "orders_agg",
                       .group_by = GroupBy{{"orders", "customer_id"}, {"orders", CUTOFF}},
                       .fdw_windows = std::vector<Duration>{days(30)},
                       .bhg = days(7)},
                      {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"}),
                       derived("orders_agg", "tier_max", {{"orders", "cust_tier"}}, {.templ = "max({})"}),
                       derived("orders_agg", "amount_third", {{"orders", "amount"}}, {.templ = "sum({}) / 3"}),
                       derived("orders_agg", "amount_running_max", {{"orders", "amount"}},
                               {.templ = "max({})", .rolling = true})}));
    // No window: every row before the prediction point less the orders' own gap.
    add(tables, table({.name = "orders_all", .group_by = GroupBy{{"orders", "customer_id"}, {"orders", CUTOFF}}},
                      {derived("orders_all", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})}));
    primary = table({.name = PRIMARY},
                    {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                     original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                     copied(PRIMARY, "cust_name", {{"customers", "name"}}, join_on("customers", keys, keys), "categorical"),
                     copied(PRIMARY, "sum_30", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", keys, keys), "integer"),
                     copied(PRIMARY, "tier_30", {{"orders_agg", "tier_max"}}, join_on("orders_agg", keys, keys), "integer"),
                     // A numeric output of the primary table is rounded by the engine's numeric rounding.
                     copied(PRIMARY, "third_30", {{"orders_agg", "amount_third"}}, join_on("orders_agg", keys, keys),
                            "numeric"),
                     copied(PRIMARY, "running_30", {{"orders_agg", "amount_running_max"}}, join_on("orders_agg", keys, keys),
                            "integer"),
                     copied(PRIMARY, "sum_all", {{"orders_all", "amount_sum"}}, join_on("orders_all", keys, keys),
                            "integer")});
    add(tables, primary);
  }
  pipeline::SQLTable plan(const Tables& with) const {
    return with.at(PRIMARY)->materialize(with, {.cutoff = std::string("pred_time"), .verbose = false});
  }
};

// One engine thread: DuckDB's parallel streaming windows now and then leave a few bytes behind
// that the leak checker reports.
engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  return engine::SQLContext(engine::Session::create(options));
}

engine::DataFrame run(const engine::SQLContext& ctx, const std::vector<std::string>& statements) {
  return engine::test::run_statements(ctx, statements);
}

std::string sorted_csv(const engine::SQLContext& ctx, const engine::DataFrame& frame, const std::string& columns) {
  ctx.create_or_replace_temp_view("result_rows", frame);
  return ctx.sql("SELECT " + columns + " FROM result_rows ORDER BY id").collect().to_csv();
}

std::string all_statements(const pipeline::SQLTable& plan) {
  std::string out;
  for (const auto& s : plan.sql()) out += s + ";\n";
  return out;
}

TEST(TableEngineTest, LookupAndWindowedCollectionMatchHandComputedRows) {
  Scenario s;
  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  const auto plan = s.plan(s.tables);
  const engine::DataFrame result = run(ctx, plan.sql());
  // running_30: the running maximum as it stands on the last row of each group; sum_all:
  // every order before the gap.
  EXPECT_EQ(sorted_csv(ctx, result, "id, cust_name, sum_30, tier_30, running_30, sum_all, third_30"),
            "id,cust_name,sum_30,tier_30,running_30,sum_all,third_30\n"
            "1,Ann-old,6.0,1.0,4.0,7.0,2.0\n"
            "2,Ann-new,48.0,2.0,32.0,63.0,16.0\n"
            "3,Bob,200.0,3.0,200.0,200.0,66.66666667\n"
            "4,,,,,,\n"
            "5,Ann-old,6.0,1.0,4.0,7.0,2.0\n")
      << all_statements(plan);
  EXPECT_EQ(result.count(), 5);
}

TEST(TableEngineTest, NoRowAtOrAfterThePredictionPointLessTheGapIsUsed) {
  Scenario s;
  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  const auto orders = s.tables.at("orders");
  // The filtered orders of the collection: every row lies before its prediction point less
  // the gap, and within the window before that.
  const auto primary_plan = s.plan(s.tables);
  run(ctx, primary_plan.sql());
  std::string filtered;
  for (const auto& name : ctx.table_names()) {
    if (name.rfind("filtered orders (BHG 7 days) (30 days)", 0) == 0) filtered = name;
  }
  ASSERT_FALSE(filtered.empty()) << all_statements(primary_plan);
  const auto rows = ctx.sql("SELECT count(*) AS n, "
                            "sum(CASE WHEN order_time >= TORMA_CUTOFF - INTERVAL 7 days THEN 1 ELSE 0 END) AS late, "
                            "sum(CASE WHEN order_time < TORMA_CUTOFF - INTERVAL 37 days THEN 1 ELSE 0 END) AS early "
                            "FROM `" + filtered + "`")
                        .collect()
                        .to_csv();
  EXPECT_EQ(rows, "n,late,early\n5,0,0\n");
}

// With a rounding of one day, the lookup is read as of the prediction point rounded down: the
// record of 2024-03-01 00:00 is not before 2024-03-01 12:00 rounded to the day.
TEST(TableEngineTest, RoundedPredictionPointReadsTheLookupAsOfTheRoundedTime) {
  const engine::SQLContext ctx = single_threaded_context();
  register_data(ctx);
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE",
      ctx.sql("SELECT 1 AS id, 1 AS customer_id, CAST('2024-03-01 12:00:00' AS TIMESTAMP) AS pred_time UNION ALL "
              "SELECT 2, 1, CAST('2024-03-02 00:00:00' AS TIMESTAMP)"));
  Tables tables;
  add(tables, table({.name = "customers",
                     .time_index = std::vector<std::string>{"updated"},
                     .cutoff_rounding = Duration::create({1, "DAY"}),
                     .metadata = std::make_shared<Json>(Json{{"cutoff_needed", true}})},
                    {original("customers", "customer_id"), original("customers", "updated", "datetime"),
                     original("customers", "name", "categorical"), original("customers", CUTOFF, "datetime")}));
  add(tables, table({.name = PRIMARY},
                    {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                     original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                     copied(PRIMARY, "cust_name", {{"customers", "name"}},
                            join_on("customers", {"customer_id", "TORMA_CUTOFF_1_DAY"}, {"customer_id", CUTOFF}),
                            "categorical")}));
  const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
  const engine::DataFrame result = run(ctx, plan.sql());
  EXPECT_EQ(sorted_csv(ctx, result, "id, cust_name"), "id,cust_name\n1,Ann-old\n2,Ann-new\n")
      << all_statements(plan);
  // The result holds the columns the table describes, without the rounded point it joined on.
  EXPECT_EQ(result.columns(), plan.columns());
  const auto names = result.columns();
  EXPECT_EQ(std::count(names.begin(), names.end(), "TORMA_CUTOFF_1_DAY"), 0) << all_statements(plan);
}

// Windows and gaps in mixed units: over 731 daily prediction points (at varying hours, one of
// them null) the collection keeps exactly the rows that hand-written calendar predicates keep.
// The buckets that pair rows with prediction points must be as wide as the longest month,
// quarter or year the window and gap can span.
TEST(TableEngineTest, MixedUnitWindowsKeepExactlyTheRowsOfTheCalendarPredicates) {
  struct Case {
    Duration window;
    Duration gap;
    const char* start;  // the first time kept, from pred_time
    const char* end;    // the first time no longer kept
  };
  auto d = [](std::int64_t n, const char* unit) { return Duration::create({-n, unit}); };
  const std::vector<Case> cases = {
      {d(1, "MONTH"), d(1, "DAY"), "pred_time - INTERVAL 1 MONTH - INTERVAL 1 DAY", "pred_time - INTERVAL 1 DAY"},
      {d(1, "WEEK"), d(1, "MONTH"), "pred_time - INTERVAL 1 MONTH - INTERVAL 7 DAY", "pred_time - INTERVAL 1 MONTH"},
      {d(3, "MONTH"), d(1, "DAY"), "pred_time - INTERVAL 3 MONTH - INTERVAL 1 DAY", "pred_time - INTERVAL 1 DAY"},
      {d(1, "QUARTER"), d(1, "WEEK"), "pred_time - INTERVAL 3 MONTH - INTERVAL 7 DAY", "pred_time - INTERVAL 7 DAY"},
      {d(2, "MONTH"), d(12, "HOUR"), "pred_time - INTERVAL 2 MONTH - INTERVAL 12 HOUR", "pred_time - INTERVAL 12 HOUR"},
      {d(1, "YEAR"), d(1, "MONTH"), "pred_time - INTERVAL 13 MONTH", "pred_time - INTERVAL 1 MONTH"},
  };
  const engine::SQLContext ctx = single_threaded_context();
  // Customer 1 has an event every 6 hours from October 2021 to January 2025 (and one without a
  // time); customer 2 has none.
  ctx.create_or_replace_temp_view(
      "events", ctx.sql("SELECT 1 AS customer_id, CAST(from_unixtime(1633046400 + 21600 * id) AS TIMESTAMP) AS event_time, "
                        "id + 1 AS amount FROM range(0, 4764) AS r(id) "
                        "UNION ALL SELECT 1, CAST(NULL AS TIMESTAMP), 100000"));
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE",
      ctx.sql("SELECT id, CASE WHEN id % 10 = 9 THEN 2 ELSE 1 END AS customer_id, CASE WHEN id = 100 THEN NULL ELSE "
              "CAST(from_unixtime(1672531200 + 86400 * id + 3600 * ((id * 7) % 24)) AS TIMESTAMP) "
              "END AS pred_time FROM range(0, 731) AS r(id)"));
  const std::vector<std::string> keys{"customer_id", CUTOFF};
  for (const auto& c : cases) {
    Tables tables;
    add(tables, table({.name = "events",
                       .time_index = std::vector<std::string>{"event_time"},
                       .metadata = std::make_shared<Json>(Json{{"cutoff_needed", true}}),
                       .bhg = c.gap},
                      {original("events", "customer_id"), original("events", "event_time", "datetime"),
                       original("events", "amount"), original("events", CUTOFF, "datetime")}));
    add(tables, table({.name = "events_agg",
                       .group_by = GroupBy{{"events", "customer_id"}, {"events", CUTOFF}},
                       .fdw_windows = std::vector<Duration>{c.window},
                       .bhg = c.gap},
                      {derived("events_agg", "amount_sum", {{"events", "amount"}}, {.templ = "sum({})"})}));
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                       original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                       copied(PRIMARY, "amount_sum", {{"events_agg", "amount_sum"}},
                              join_on("events_agg", keys, keys), "integer")}));
    const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
    ctx.create_or_replace_temp_view("materialised", run(ctx, plan.sql()));
    ctx.create_or_replace_temp_view(
        "expected", ctx.sql(std::string("SELECT p.id, CAST(sum(e.amount) AS DOUBLE) AS amount_sum FROM QV_PRIMARY_TABLE p "
                                        "LEFT JOIN events e ON e.customer_id = p.customer_id AND e.event_time >= ") +
                            c.start + " AND e.event_time < " + c.end + " GROUP BY p.id"));
    const std::string label = c.window.formatted_string() + " window, " + c.gap.formatted_string() + " gap";
    EXPECT_EQ(ctx.sql("SELECT count(*) AS n FROM materialised").collect().to_csv(), "n\n731\n") << label;
    EXPECT_EQ(ctx.sql("SELECT count(*) AS wrong FROM materialised m JOIN expected x ON m.id = x.id "
                      "WHERE NOT (CAST(m.amount_sum AS DOUBLE) <=> x.amount_sum)")
                  .collect()
                  .to_csv(),
              "wrong\n0\n")
        << label << "\n" << all_statements(plan);
    // Not vacuous: most prediction points see rows.
    EXPECT_EQ(ctx.sql("SELECT count(*) > 600 AS seen FROM expected WHERE amount_sum IS NOT NULL").collect().to_csv(),
              "seen\nTrue\n")
        << label;
  }
}

// The rows a windowed collection aggregates, whichever keys pair them with the prediction
// points: each order row once per primary key and prediction point, identical order rows each
// counted, rows on the window's bounds in or out as the predicates say. Integer keys need no
// DISTINCT over the joined rows (each carries its row id); a key read as a timestamp can pair
// two primary texts with one order row, so there the rows are made distinct.
TEST(TableEngineTest, JoinedRowsCountOnceEachWhicheverKeysPairThem) {
  struct Case {
    const char* what;
    std::string primary_key;  // the primary column joined to the orders' key
    std::string order_key;
    bool distinct;            // the filtered rows are made distinct
    const char* expected_key;  // the hand-written pairing of an order row with a primary row
    const char* hand_rows;
  };
  const std::vector<Case> cases = {
      {"integer key", "customer_id", "customer_id", false, "o.customer_id = p.customer_id",
       "id,amount_sum,n\n1,6.0,3\n2,6.0,3\n3,4.0,3\n4,32.0,2\n5,,0\n6,,0\n7,6.0,3\n"},
      // Every order of the day, whoever the customer.
      {"key read as a timestamp", "day_text", "day", true, "o.day = CAST(p.day_text AS TIMESTAMP)",
       "id,amount_sum,n\n1,78.0,5\n2,78.0,5\n3,76.0,5\n4,32.0,2\n5,,0\n6,,0\n7,78.0,5\n"},
  };
  const engine::SQLContext ctx = single_threaded_context();
  auto at = [](const char* time) { return std::string("CAST('") + time + "' AS TIMESTAMP)"; };
  // Rows 1, 2 and 7 share a prediction point; 7 writes the same day differently. Row 3 is six
  // hours later, row 5 has no key, row 6 no prediction point.
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE",
      ctx.sql("SELECT * FROM VALUES (1, 1, " + at("2024-02-01 12:00:00") + ", '2024-01-05'), (2, 1, " +
              at("2024-02-01 12:00:00") + ", '2024-01-05'), (3, 1, " + at("2024-02-01 18:00:00") +
              ", '2024-01-05'), (4, 2, " + at("2024-03-01 00:00:00") + ", '2024-01-06'), (5, NULL, " +
              at("2024-02-01 12:00:00") + ", NULL), (6, 3, NULL, '2024-01-05'), (7, 1, " + at("2024-02-01 12:00:00") +
              ", '2024-01-05 00:00:00') AS t(id, customer_id, pred_time, day_text)"));
  // For 2024-02-01 12:00 the rows from 2023-12-26 12:00 (kept) to 2024-01-25 12:00 (not kept).
  ctx.create_or_replace_temp_view(
      "orders",
      ctx.sql("SELECT * FROM VALUES (1, " + at("2024-01-05 00:00:00") + ", " + at("2024-01-20 12:00:00") + ", 1), (1, " +
              at("2024-01-05 00:00:00") + ", " + at("2024-01-20 12:00:00") + ", 1), (1, " + at("2024-01-05 00:00:00") +
              ", " + at("2024-01-25 12:00:00") + ", 2), (1, " + at("2024-01-05 00:00:00") + ", " +
              at("2023-12-26 12:00:00") + ", 4), (NULL, " + at("2024-01-05 00:00:00") + ", " + at("2024-01-20 00:00:00") +
              ", 8), (1, " + at("2024-01-05 00:00:00") + ", NULL, 16), (2, " + at("2024-01-06 00:00:00") + ", " +
              at("2024-02-10 00:00:00") + ", NULL), (2, " + at("2024-01-06 00:00:00") + ", " + at("2024-02-11 00:00:00") +
              ", 32), (3, " + at("2024-01-05 00:00:00") + ", " + at("2024-01-20 00:00:00") + ", 64) "
              "AS t(customer_id, day, order_time, amount)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tables tables;
    add(tables, table({.name = "orders",
                       .time_index = std::vector<std::string>{"order_time"},
                       .metadata = std::make_shared<Json>(Json{{"cutoff_needed", true}}),
                       .bhg = days(7)},
                      {original("orders", "customer_id"), original("orders", "day", "datetime"),
                       original("orders", "order_time", "datetime"), original("orders", "amount"),
                       original("orders", CUTOFF, "datetime")}));
    add(tables, table({.name = "orders_agg",
                       .group_by = GroupBy{{"orders", c.order_key}, {"orders", CUTOFF}},
                       .fdw_windows = std::vector<Duration>{days(30)},
                       .bhg = days(7)},
                      {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"}),
                       derived("orders_agg", "rows", {{"orders", "amount"}}, {.templ = "count(1)"})}));
    const std::vector<std::string> left{c.primary_key, CUTOFF};
    const std::vector<std::string> right{c.order_key, CUTOFF};
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                       original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, "day_text", "datetime"),
                       original(PRIMARY, CUTOFF, "datetime"),
                       copied(PRIMARY, "amount_sum", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", left, right),
                              "integer"),
                       copied(PRIMARY, "rows", {{"orders_agg", "rows"}}, join_on("orders_agg", left, right), "integer")}));
    const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
    const std::string sql = all_statements(plan);
    EXPECT_EQ(sql.find("SELECT DISTINCT\n  `orders`.*") != std::string::npos, c.distinct) << sql;
    ctx.create_or_replace_temp_view("materialised", run(ctx, plan.sql()));
    ctx.create_or_replace_temp_view(
        "expected", ctx.sql(std::string("SELECT p.id, CAST(sum(o.amount) AS DOUBLE) AS amount_sum, count(o.day) AS n "
                                        "FROM QV_PRIMARY_TABLE p LEFT JOIN orders o ON ") +
                            c.expected_key +
                            " AND o.order_time >= p.pred_time - INTERVAL 37 days AND o.order_time < p.pred_time - "
                            "INTERVAL 7 days GROUP BY p.id"));
    EXPECT_EQ(ctx.sql("SELECT m.id, CAST(m.amount_sum AS DOUBLE) AS s, x.amount_sum AS hand_s, m.rows, x.n FROM "
                      "materialised m JOIN expected x ON m.id = x.id WHERE NOT (CAST(m.amount_sum AS DOUBLE) <=> "
                      "x.amount_sum) OR NOT (coalesce(m.rows, 0) = x.n)")
                  .collect()
                  .to_csv(),
              "id,s,hand_s,rows,n\n")
        << sql;
    // Not vacuous: the hand-computed sums and counts.
    EXPECT_EQ(ctx.sql("SELECT id, amount_sum, n FROM expected ORDER BY id").collect().to_csv(), c.hand_rows);
  }
}

// A lookup of a table with several gaps is read under the smallest of them; a single gap is
// the table's own; without a gap the latest record before the prediction point is taken.
TEST(TableEngineTest, LookupReadsUnderTheSmallestGapOfAList) {
  const engine::SQLContext ctx = single_threaded_context();
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT 1 AS id, 1 AS customer_id, " + ts("2024-03-01") + " AS pred_time UNION ALL "
                                  "SELECT 2, 1, " + ts("2024-03-20")));
  // Per prediction point: one second, five days and ten days before it.
  ctx.create_or_replace_temp_view(
      "customers",
      ctx.sql("SELECT 1 AS customer_id, CAST('2024-02-29 23:59:59' AS TIMESTAMP) AS updated, 'a-1s' AS name UNION ALL "
              "SELECT 1, " + ts("2024-02-25") + ", 'a-5d' UNION ALL SELECT 1, " + ts("2024-02-20") + ", 'a-10d' UNION ALL "
              "SELECT 1, CAST('2024-03-19 23:59:59' AS TIMESTAMP), 'b-1s' UNION ALL SELECT 1, " + ts("2024-03-15") +
              ", 'b-5d' UNION ALL SELECT 1, " + ts("2024-03-10") + ", 'b-10d'"));
  struct Case {
    TableGap gap;
    const char* names;
  };
  const std::vector<Case> cases = {
      {GapList{days(14), days(7)}, "id,cust_name\n1,a-10d\n2,b-10d\n"},
      {GapList{days(7)}, "id,cust_name\n1,a-10d\n2,b-10d\n"},
      {GapList{std::nullopt, days(7)}, "id,cust_name\n1,a-1s\n2,b-1s\n"},
      {days(3), "id,cust_name\n1,a-5d\n2,b-5d\n"},
      {std::monostate{}, "id,cust_name\n1,a-1s\n2,b-1s\n"},
  };
  const std::vector<std::string> keys{"customer_id", CUTOFF};
  for (const auto& c : cases) {
    Tables tables;
    add(tables, table({.name = "customers",
                       .time_index = std::vector<std::string>{"updated"},
                       .metadata = std::make_shared<Json>(Json{{"cutoff_needed", true}}),
                       .bhg = c.gap},
                      {original("customers", "customer_id"), original("customers", "updated", "datetime"),
                       original("customers", "name", "categorical"), original("customers", CUTOFF, "datetime")}));
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                       original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                       copied(PRIMARY, "cust_name", {{"customers", "name"}}, join_on("customers", keys, keys),
                              "categorical")}));
    const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
    EXPECT_EQ(sorted_csv(ctx, run(ctx, plan.sql()), "id, cust_name"), c.names) << all_statements(plan);
  }
}

// A lookup is ranked per prediction point exactly when its table carries it: a join that
// disagrees with the table's "cutoff_needed" is refused, naming the table.
TEST(TableEngineTest, LookupWhosePredictionPointKeyDisagreesWithItsTableIsRefused) {
  struct Case {
    bool cutoff_needed;
    std::vector<std::string> keys;
    const char* message;
  };
  const std::vector<Case> cases = {
      {true, {"customer_id"}, "Lookup of table customers needs the prediction point, but its join has no TORMA_CUTOFF key"},
      {false, {"customer_id", CUTOFF},
       "Lookup of table customers joins on TORMA_CUTOFF, but the table does not carry the prediction point"},
  };
  for (const auto& c : cases) {
    Tables tables;
    add(tables, table({.name = "customers",
                       .time_index = std::vector<std::string>{"updated"},
                       .metadata = std::make_shared<Json>(Json{{"cutoff_needed", c.cutoff_needed}})},
                      {original("customers", "customer_id"), original("customers", "updated", "datetime"),
                       original("customers", "name", "categorical")}));
    add(tables, table({.name = PRIMARY},
                      {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                       original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                       copied(PRIMARY, "cust_name", {{"customers", "name"}}, join_on("customers", c.keys, c.keys),
                              "categorical")}));
    try {
      tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
      ADD_FAILURE() << c.message;
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A time column held as text is read as Spark reads text as a timestamp: zones applied, and a
// value that does not read (or is missing) takes no part, without failing the query.
TEST(TableEngineTest, TextTimeColumnsAreReadAsTimestampsAndUnreadableTextIsLeftOut) {
  const engine::SQLContext ctx = single_threaded_context();
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT 1 AS id, 1 AS customer_id, " + ts("2024-01-15") + " AS pred_time UNION ALL "
                                  "SELECT 2, 1, " + ts("2024-02-01")));
  // 2024-02-01T00:30:00+01:00 is 2024-01-31 23:30 UTC.
  ctx.create_or_replace_temp_view(
      "orders", ctx.sql("SELECT 1 AS customer_id, '2024-01-10' AS order_time, 1 AS amount UNION ALL "
                        "SELECT 1, '2024-01-20 10:00:00', 2 UNION ALL SELECT 1, 'junk', 4 UNION ALL "
                        "SELECT 1, '2024-02-01T00:30:00+01:00', 8 UNION ALL SELECT 1, NULL, 16 UNION ALL "
                        "SELECT 1, '2024-02-01T00:30:00', 32"));
  const std::vector<std::string> keys{"customer_id", CUTOFF};
  auto needed = [] { return std::make_shared<Json>(Json{{"cutoff_needed", true}}); };
  Tables tables;
  add(tables, table({.name = "orders", .time_index = std::vector<std::string>{"order_time"}, .metadata = needed()},
                    {original("orders", "customer_id"), original("orders", "order_time", "categorical"),
                     original("orders", "amount"), original("orders", CUTOFF, "datetime")}));
  add(tables, table({.name = "orders_agg",
                     .group_by = GroupBy{{"orders", "customer_id"}, {"orders", CUTOFF}},
                     .fdw_windows = std::vector<Duration>{days(30)}},
                    {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})}));
  add(tables, table({.name = PRIMARY},
                    {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                     original(PRIMARY, "pred_time", "datetime"), original(PRIMARY, CUTOFF, "datetime"),
                     copied(PRIMARY, "sum_30", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", keys, keys),
                            "integer"),
                     copied(PRIMARY, "last_amount", {{"orders", "amount"}}, join_on("orders", keys, keys), "integer")}));
  const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
  EXPECT_EQ(sorted_csv(ctx, run(ctx, plan.sql()), "id, sum_30, last_amount"),
            "id,sum_30,last_amount\n1,1,1\n2,11,8\n")
      << all_statements(plan);
}

// Dates held as text in a declared format (here month first, every day 12 or less, so that no
// reading could tell the order from the values) are read with it in every role: the prediction
// point, which has its own type, and the time index of a secondary table.
TEST(TableEngineTest, DatesHeldAsTextAreReadWithTheirDeclaredFormat) {
  const engine::SQLContext ctx = single_threaded_context();
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT 1 AS id, 1 AS customer_id, '02/01/2024' AS pred_time UNION ALL "
                                  "SELECT 2, 1, '03/05/2024'"));
  // Prediction point 2024-02-01 (window 2024-01-02 to 2024-02-01, end excluded): 1 + 2;
  // 2024-03-05 (2024-02-04 to 2024-03-05): 16 + 32.
  ctx.create_or_replace_temp_view(
      "orders", ctx.sql("SELECT 1 AS customer_id, '01/10/2024' AS order_time, 1 AS amount UNION ALL "
                        "SELECT 1, '01/12/2024', 2 UNION ALL SELECT 1, '02/01/2024', 4 UNION ALL "
                        "SELECT 1, '12/01/2023', 8 UNION ALL SELECT 1, '02/10/2024', 16 UNION ALL "
                        "SELECT 1, '03/04/2024', 32 UNION ALL SELECT 1, '03/05/2024', 64"));
  const Json as_text{{"date_format", "MM/dd/yyyy"}, {"casts", {"date_format"}}};
  const std::vector<std::string> keys{"customer_id", CUTOFF};
  auto needed = [] { return std::make_shared<Json>(Json{{"cutoff_needed", true}}); };
  Tables tables;
  add(tables, table({.name = "orders", .time_index = std::vector<std::string>{"order_time"}, .metadata = needed()},
                    {original("orders", "customer_id"), original("orders", "order_time", "datetime", as_text),
                     original("orders", "amount"), original("orders", CUTOFF, "datetime")}));
  add(tables, table({.name = "orders_agg",
                     .group_by = GroupBy{{"orders", "customer_id"}, {"orders", CUTOFF}},
                     .fdw_windows = std::vector<Duration>{days(30)}},
                    {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})}));
  add(tables, table({.name = PRIMARY},
                    {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
                     original(PRIMARY, "pred_time", "cutoff", as_text), original(PRIMARY, CUTOFF, "datetime"),
                     copied(PRIMARY, "sum_30", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", keys, keys),
                            "integer")}));
  const auto plan = tables.at(PRIMARY)->materialize(tables, {.cutoff = std::string("pred_time"), .verbose = false});
  EXPECT_EQ(sorted_csv(ctx, run(ctx, plan.sql()), "id, sum_30"), "id,sum_30\n1,3\n2,48\n") << all_statements(plan);
}

TEST(TableEngineTest, RepeatedAndCopiedMaterialisationGiveIdenticalSql) {
  Scenario s;
  const auto first = s.plan(s.tables).sql();
  EXPECT_EQ(s.plan(s.tables).sql(), first);
  CloneMemo memo;
  Tables copy;
  for (const auto& [name, t] : s.tables) copy.insert_or_assign(name, t->clone(memo));
  EXPECT_EQ(s.plan(copy).sql(), first);
}

// customers is read by the primary table and by the orders of each of the two collections.
TEST(TableEngineTest, OneLookupTableInSeveralJoinContextsGetsDistinctCacheNames) {
  Scenario s;
  const auto statements = s.plan(s.tables).sql();
  std::vector<std::string> customer_caches;
  for (const auto& st : statements) {
    const auto at = st.find("CACHE TABLE `filtered customers");
    if (at != std::string::npos) customer_caches.push_back(st.substr(at, st.find('\n', at) - at));
  }
  ASSERT_EQ(customer_caches.size(), 3u);
  EXPECT_EQ(std::set<std::string>(customer_caches.begin(), customer_caches.end()).size(), 3u);
  for (const auto& c : customer_caches) EXPECT_EQ(c.find("#"), std::string::npos) << c;
}

}  // namespace
}  // namespace torma::vex
