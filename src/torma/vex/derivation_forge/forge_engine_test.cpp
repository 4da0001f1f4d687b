// Candidate generation end to end on the engine: the example tables and a four-table schema,
// every candidate's plan executed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>


#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/vex/derivation_forge/forge_test_support.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::vex {
namespace {

using namespace forge_testing;
using engine::SQLContext;


engine::DataFrame run(const SQLContext& ctx, const std::vector<std::string>& statements) {
  return engine::test::run_statements(ctx, statements);
}

// ---- The four-table schema ------------------------------------------------------------------
// customers (primary) look up their region, regions their country; orders are a collection of
// the customers with a time index, windows of 7 and 30 days, a gap of 2 days and prediction
// points rounded down to the day. Each customer's orders hold rows before the window, in both
// windows, just before the gap, and extreme amounts (1e9) from the rounded prediction point
// less the gap onwards: those must never contribute.

struct Customer {
  int id;
  int region;
  const char* pp;  // "YYYY-MM-DD HH:MM:SS"
};
const std::vector<Customer> CUSTOMER_ROWS = {
    {1, 10, "2024-03-10 15:30:00"}, {2, 10, "2024-03-10 00:00:00"}, {3, 11, "2024-04-01 23:59:59"},
    {4, 12, "2024-02-29 06:00:00"}, {5, 11, "2024-03-20 12:00:00"}, {6, 12, "2024-05-05 00:00:01"},
    {7, 10, "2024-01-03 09:00:00"}};

// Offsets in hours from the boundary (rounded prediction point minus the gap) and the amount
// (plus the customer's id below the extremes).
const std::vector<std::pair<double, double>> ORDER_OFFSETS = {
    {-1000, 3.0}, {-700, 5.0}, {-500, 7.0}, {-100, 11.0}, {-30, 13.0}, {-1, 17.0}, {-0.0001, 19.0},
    {0, 1e9}, {1, 1e9}, {30, 1e9}, {60, 1e9}};

std::string orders_sql() {
  std::string rows;
  int order_id = 100;
  for (const auto& c : CUSTOMER_ROWS) {
    // Customer 4 has no orders at all; customer 5 only ones after its boundary.
    if (c.id == 4) continue;
    for (const auto& [hours, amount] : ORDER_OFFSETS) {
      if (c.id == 5 && hours < 0) continue;
      if (c.id == 6 && hours == -30) continue;
      const double value = amount < 1e6 ? amount + c.id : amount;
      if (!rows.empty()) rows += " UNION ALL ";
      rows += "SELECT " + std::to_string(order_id++) + " AS order_id, " + std::to_string(c.id) +
              " AS customer_id, CAST(date_trunc('day', TIMESTAMP '" + c.pp + "') - INTERVAL 2 DAY + INTERVAL " +
              std::to_string(static_cast<long long>(hours * 3600000)) + " MILLISECOND AS TIMESTAMP) AS ts, " +
              std::to_string(value) + " AS amount";
    }
  }
  return rows;
}

std::string customers_sql() {
  std::string rows;
  for (const auto& c : CUSTOMER_ROWS) {
    if (!rows.empty()) rows += " UNION ALL ";
    rows += "SELECT " + std::to_string(c.id) + " AS customer_id, " + std::to_string(c.region) +
            " AS region_id, TIMESTAMP '" + c.pp + "' AS pp, " + std::to_string(c.id % 2) + " AS target";
  }
  return rows;
}

struct FourTables {
  SQLContext context;
  std::shared_ptr<RelationalSchema> schema;
  common::QuarnJournal journal;
  bool added = false;

  explicit FourTables(std::optional<std::string> cutoff = std::string("pp")) {
    auto view = [&](const std::string& name, const std::string& sql) {
      context.create_or_replace_temp_view(common::sql_escape_string(name), context.sql(sql));
    };
    view(PRIMARY, customers_sql());
    view("regions",
         "SELECT * FROM (VALUES (10, 1, 'north'), (11, 1, 'south'), (12, 2, 'east')) t(region_id, country_id, region_name)");
    view("countries", "SELECT * FROM (VALUES (1, 41.5), (2, 17.25)) t(country_id, gdp)");
    view("orders", orders_sql());
    auto windows = fdw_definitions_from_json(
        Json::parse(R"({"orders": {"FDWs": [[-7, "DAY"], [-30, "DAY"]], "BHG": [-2, "DAY"]}})"));
    auto rounding = cutoff_rounding_from_json(Json::parse(R"({"orders": [1, "DAY"]})"));
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.cutoff_rounding = &rounding;
    args.quarn_journal = &journal;
    schema = RelationalSchema::create(context, Json::parse(R"({
      "foreign_keys": {
        "QV_PRIMARY_TABLE": {
          "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"], "type": "fk_lookup"}],
          "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}]},
        "regions": {"countries": [{"left_keys": ["country_id"], "right_keys": ["country_id"], "type": "fk_lookup"}]}
      },
      "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
    })"), args);
    DerivationForge forge(cutoff, Json::object(), &journal, {"BASIC"}, {});
    added = forge.generate_candidates(*schema).second;
  }
  const Table& primary() const { return *schema->tables->at(PRIMARY); }
  engine::DataFrame features() const {
    const auto plan = primary().materialize(*schema->tables, {.cutoff = std::string("pp"), .verbose = false});
    return run(context, plan.sql());
  }
};

// "name | dtype | window | depth" of every derived column of the primary table.
std::vector<std::string> candidate_lines(const Table& primary) {
  std::vector<std::string> out;
  for (const auto& [name, c] : *primary.columns) {
    if (c->is_original()) continue;
    out.push_back(name + " | " + c->dtype + " | " + (c->fdw ? c->fdw->formatted_string() : "-") + " | " +
                  c->metadata->value("feature_depth", Json(0)).dump());
  }
  return out;
}

const std::vector<std::string> FOUR_TABLE_CANDIDATES = {
    "regions[country_id] | key | - | 1",
    "regions[region_name] | text | - | 1",
    "countries[gdp] | numeric | - | 2",
    "regions[region_name] (token counts) | token_counts | - | 1",
    "regions[region_name] (word count) | integer | - | 1",
    "regions[region_name] (token counts) (summary) | json_map_of_double | - | 1",
    "regions (row count) (by country_id) | record_counts | - | 2",
    "regions[region_name] (missing count) (by country_id) | missing_record_counts | - | 2",
    "countries[gdp] (missing count) (by country_id) | missing_record_counts | - | 3",
    "countries[gdp] (max) (by country_id) | numeric | - | 3",
    "countries[gdp] (median) (by country_id) | numeric | - | 3",
    "countries[gdp] (min) (by country_id) | numeric | - | 3",
    "countries[gdp] (sum) (by country_id) | numeric_sum | - | 3",
    "countries[gdp] (sum of squares) (by country_id) | sum_of_squares | - | 3",
    "regions[region_name] (token counts) (value counts) (by country_id) | token_counts | - | 2",
    "regions[region_name] (word count) (missing count) (by country_id) | missing_record_counts | - | 2",
    "regions[region_name] (word count) (max) (by country_id) | integer | - | 2",
    "regions[region_name] (word count) (median) (by country_id) | numeric | - | 2",
    "regions[region_name] (word count) (min) (by country_id) | integer | - | 2",
    "regions[region_name] (word count) (sum) (by country_id) | numeric_sum | - | 2",
    "regions[region_name] (word count) (sum of squares) (by country_id) | sum_of_squares | - | 2",
    "orders (7 days row count) | record_counts | 7 days | 2",
    "orders[ts] (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[ts] (7 days days since previous event) | numeric | 7 days | 2",
    "orders[ts] (7 days latest) | latest | 7 days | 2",
    "orders[amount] (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[amount] (7 days latest) | latest | 7 days | 2",
    "orders[amount] (7 days max) | numeric | 7 days | 2",
    "orders[amount] (7 days median) | numeric | 7 days | 2",
    "orders[amount] (7 days min) | numeric | 7 days | 2",
    "orders[amount] (7 days sum) | numeric_sum | 7 days | 2",
    "orders[amount] (7 days sum of squares) | sum_of_squares | 7 days | 2",
    "orders[ts] (day of week) (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[ts] (day of week) (7 days value counts) | level_counts | 7 days | 2",
    "orders[ts] (day of week) (7 days latest) | latest | 7 days | 2",
    "orders[ts] (day) (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[ts] (day) (7 days value counts) | level_counts | 7 days | 2",
    "orders[ts] (day) (7 days latest) | latest | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days latest) | latest | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days max) | numeric | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days median) | numeric | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days min) | numeric | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days sum) | numeric_sum | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days sum of squares) | sum_of_squares | 7 days | 2",
    "orders[ts] (hour) (7 days missing count) | missing_record_counts | 7 days | 2",
    "orders[ts] (hour) (7 days value counts) | level_counts | 7 days | 2",
    "orders[ts] (hour) (7 days latest) | latest | 7 days | 2",
    "orders (30 days row count) | record_counts | 30 days | 2",
    "orders[ts] (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[ts] (30 days days since previous event) | numeric | 30 days | 2",
    "orders[ts] (30 days latest) | latest | 30 days | 2",
    "orders[amount] (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[amount] (30 days latest) | latest | 30 days | 2",
    "orders[amount] (30 days max) | numeric | 30 days | 2",
    "orders[amount] (30 days median) | numeric | 30 days | 2",
    "orders[amount] (30 days min) | numeric | 30 days | 2",
    "orders[amount] (30 days sum) | numeric_sum | 30 days | 2",
    "orders[amount] (30 days sum of squares) | sum_of_squares | 30 days | 2",
    "orders[ts] (day of week) (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[ts] (day of week) (30 days value counts) | level_counts | 30 days | 2",
    "orders[ts] (day of week) (30 days latest) | latest | 30 days | 2",
    "orders[ts] (day) (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[ts] (day) (30 days value counts) | level_counts | 30 days | 2",
    "orders[ts] (day) (30 days latest) | latest | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days latest) | latest | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days max) | numeric | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days median) | numeric | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days min) | numeric | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days sum) | numeric_sum | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days sum of squares) | sum_of_squares | 30 days | 2",
    "orders[ts] (hour) (30 days missing count) | missing_record_counts | 30 days | 2",
    "orders[ts] (hour) (30 days value counts) | level_counts | 30 days | 2",
    "orders[ts] (hour) (30 days latest) | latest | 30 days | 2",
    "orders[ts] (hour) (30 days value counts) (summary) | json_map_of_double | 30 days | 2",
    "orders[ts] (hour) (30 days entropy) | numeric | 30 days | 2",
    "orders[ts] (hour) (30 days most frequent) | categorical | 30 days | 2",
    "orders[ts] (hour) (30 days num unique) | integer | 30 days | 2",
    "orders[ts] (day) (30 days value counts) (summary) | json_map_of_double | 30 days | 2",
    "orders[ts] (day) (30 days entropy) | numeric | 30 days | 2",
    "orders[ts] (day) (30 days most frequent) | categorical | 30 days | 2",
    "orders[ts] (day) (30 days num unique) | integer | 30 days | 2",
    "orders[ts] (day of week) (30 days value counts) (summary) | json_map_of_double | 30 days | 2",
    "orders[ts] (day of week) (30 days entropy) | numeric | 30 days | 2",
    "orders[ts] (day of week) (30 days most frequent) | categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days num unique) | integer | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 1) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 2) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 3) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 4) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 5) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 6) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (day of week) (30 days count of 7) | flatten_summarized_categorical | 30 days | 2",
    "orders[ts] (hour) (7 days value counts) (summary) | json_map_of_double | 7 days | 2",
    "orders[ts] (hour) (7 days entropy) | numeric | 7 days | 2",
    "orders[ts] (hour) (7 days most frequent) | categorical | 7 days | 2",
    "orders[ts] (hour) (7 days num unique) | integer | 7 days | 2",
    "orders[ts] (day) (7 days value counts) (summary) | json_map_of_double | 7 days | 2",
    "orders[ts] (day) (7 days entropy) | numeric | 7 days | 2",
    "orders[ts] (day) (7 days most frequent) | categorical | 7 days | 2",
    "orders[ts] (day) (7 days num unique) | integer | 7 days | 2",
    "orders[ts] (day of week) (7 days value counts) (summary) | json_map_of_double | 7 days | 2",
    "orders[ts] (day of week) (7 days entropy) | numeric | 7 days | 2",
    "orders[ts] (day of week) (7 days most frequent) | categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days num unique) | integer | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 1) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 2) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 3) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 4) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 5) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 6) | flatten_summarized_categorical | 7 days | 2",
    "orders[ts] (day of week) (7 days count of 7) | flatten_summarized_categorical | 7 days | 2",
    "regions[region_name] (token counts) (value counts) (by country_id) (summary) | json_map_of_double | - | 2",
    "countries[gdp] (average) (by country_id) | numeric | - | 3",
    "countries[gdp] (standard deviation) (by country_id) | numeric | - | 3",
    "regions[region_name] (word count) (average) (by country_id) | numeric | - | 2",
    "regions[region_name] (word count) (standard deviation) (by country_id) | numeric | - | 2",
    "orders[amount] (7 days average) | numeric | 7 days | 2",
    "orders[amount] (7 days standard deviation) | numeric | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days average) | numeric | 7 days | 2",
    "orders[ts] (days from prediction point) (7 days standard deviation) | numeric | 7 days | 2",
    "orders[amount] (30 days average) | numeric | 30 days | 2",
    "orders[amount] (30 days standard deviation) | numeric | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days average) | numeric | 30 days | 2",
    "orders[ts] (days from prediction point) (30 days standard deviation) | numeric | 30 days | 2",
};

TEST(GenerateCandidates, FourTablesGiveTheWrittenDownCandidates) {
  FourTables s;
  EXPECT_EQ(candidate_lines(s.primary()), FOUR_TABLE_CANDIDATES);
  // The lookup brought a non-unique key into the primary table: a collection on it was added.
  EXPECT_TRUE(s.added);
  EXPECT_NE(s.journal.to_text().find(
                "Relationship QV_PRIMARY_TABLE[regions[country_id]], regions[country_id] added to explore more features"),
            std::string::npos);
  const Tables& tables = *s.schema->tables;
  EXPECT_EQ(tables.at("regions (by {\"region_id\"}-{\"region_id\"})")->metadata->at("cutoff_needed"), false);
  EXPECT_EQ(tables.at("orders (by {\"customer_id\"}-{\"customer_id\"})")->metadata->at("cutoff_needed"), true);
  EXPECT_EQ(tables.at(PRIMARY)->metadata->at("cutoff_needed"), true);
  EXPECT_FALSE(tables.at("regions (by {\"region_id\"}-{\"region_id\"})")->columns->contains(CUTOFF));
}

TEST(GenerateCandidates, RunsAreDeterministic) {
  FourTables a, b;
  EXPECT_EQ(a.schema->to_dict(), b.schema->to_dict());
}

TEST(GenerateCandidates, EveryCandidateExecutesWithOneRowPerPrimaryRow) {
  FourTables s;
  const auto frame = s.features();
  EXPECT_EQ(frame.count(), CUSTOMER_ROWS.size());
  auto keys = s.primary().columns->keys();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(frame.columns().at(i), keys[i]);
  s.context.create_or_replace_temp_view("features", frame);
  EXPECT_EQ(engine::test::rows_text(s.context.sql("SELECT count(DISTINCT customer_id) FROM features")),
            std::to_string(CUSTOMER_ROWS.size()));
}

// Count, sum, extremes and the latest amount of each window, computed by hand from the rounded
// prediction point less the gap, against the candidates (compared as numbers, whatever the
// types each side gives them).
TEST(GenerateCandidates, WindowedFeaturesMatchAHandComputationAndNeverSeeRowsFromTheGapOn) {
  FourTables s;
  s.context.create_or_replace_temp_view("features", s.features());
  s.context.sql("CACHE TABLE features");
  std::string expected_sql = "WITH b AS (SELECT customer_id, date_trunc('day', pp) - INTERVAL 2 DAY AS boundary FROM `" +
                             PRIMARY + "`) SELECT b.customer_id";
  std::string actual_sql = "SELECT customer_id";
  for (const int days : {7, 30}) {
    const std::string d = std::to_string(days);
    const std::string in = "o.ts >= b.boundary - INTERVAL " + d + " DAY AND o.ts < b.boundary";
    const std::string amount = "CASE WHEN " + in + " THEN o.amount END";
    for (const std::string& e : {"count(CASE WHEN " + in + " THEN 1 END)", "sum(" + amount + ")", "max(" + amount + ")",
                                 "min(" + amount + ")", "max_by(" + amount + ", CASE WHEN " + in + " THEN o.ts END)"}) {
      expected_sql += ", CAST(" + e + " AS DOUBLE)";
    }
    const std::string w = "(" + d + " days ";
    for (const std::string& name : {"orders " + w + "row count)", "orders[amount] " + w + "sum)",
                                    "orders[amount] " + w + "max)", "orders[amount] " + w + "min)",
                                    "orders[amount] " + w + "latest)"}) {
      actual_sql += ", CAST(`" + name + "` AS DOUBLE)";
    }
  }
  expected_sql += " FROM b LEFT JOIN orders o ON o.customer_id = b.customer_id GROUP BY b.customer_id ORDER BY 1";
  actual_sql += " FROM features ORDER BY customer_id";
  const std::string expected = engine::test::rows_text(s.context.sql(expected_sql));
  EXPECT_EQ(engine::test::rows_text(s.context.sql(actual_sql)), expected);
  // The hand computation sees rows in the windows: the comparison is not between empty sets.
  EXPECT_EQ(expected,
            "1|4.0|64.0|20.0|12.0|20.0|6.0|78.0|20.0|6.0|20.0;"
            "2|4.0|68.0|21.0|13.0|21.0|6.0|84.0|21.0|7.0|21.0;"
            "3|4.0|72.0|22.0|14.0|22.0|6.0|90.0|22.0|8.0|22.0;"
            "4|0.0|NULL|NULL|NULL|NULL|0.0|NULL|NULL|NULL|NULL;"
            "5|0.0|NULL|NULL|NULL|NULL|0.0|NULL|NULL|NULL|NULL;"
            "6|3.0|65.0|25.0|17.0|25.0|5.0|89.0|25.0|11.0|25.0;"
            "7|4.0|88.0|26.0|18.0|26.0|6.0|114.0|26.0|12.0|26.0");

  // No amount feature of any window holds a trace of the extreme rows.
  for (const auto& [name, column] : *s.primary().columns) {
    if (!column->fdw || name.find("orders[amount]") == std::string::npos) continue;
    const std::string largest = engine::test::rows_text(s.context.sql(
        "SELECT coalesce(max(abs(CAST(`" + name + "` AS DOUBLE))), 0) < 1000000 FROM features"));
    EXPECT_EQ(largest, "true") << name;
  }
}

// One lookup table reached through two collections gives two features of one name: with a
// prediction point neither has SQL of its own, and generation goes on with both instead of failing.
TEST(GenerateCandidates, ALookupSharedByTwoCollectionsWithAPredictionPoint) {
  SQLContext context;
  auto view = [&](const std::string& name, const std::string& sql) {
    context.create_or_replace_temp_view(common::sql_escape_string(name), context.sql(sql));
  };
  view(PRIMARY, customers_sql());
  for (const std::string events : {"visits", "calls"}) {
    view(events, "SELECT i % 7 + 1 AS customer_id, to_timestamp(from_unixtime(1704067200 + i * 18000)) AS ts, "
                 "i % 3 AS channel_id, i * 1.5 AS cost FROM range(400) AS r(i)");
  }
  view("channels", "SELECT * FROM (VALUES (0, 'web', 1.0), (1, 'shop', 2.5), (2, 'phone', 4.0)) t(channel_id, name, fee)");
  auto windows = fdw_definitions_from_json(Json::parse(
      R"({"visits": {"FDWs": [[-30, "DAY"]]}, "calls": {"FDWs": [[-30, "DAY"]]}})"));
  common::QuarnJournal journal;
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.quarn_journal = &journal;
  auto schema = RelationalSchema::create(context, Json::parse(R"({
    "foreign_keys": {
      "QV_PRIMARY_TABLE": {
        "visits": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}],
        "calls": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}]},
      "visits": {"channels": [{"left_keys": ["channel_id"], "right_keys": ["channel_id"], "type": "fk_lookup"}]},
      "calls": {"channels": [{"left_keys": ["channel_id"], "right_keys": ["channel_id"], "type": "fk_lookup"}]}
    },
    "time_index": {"visits": ["ts", "%Y-%m-%d %H:%M:%S"], "calls": ["ts", "%Y-%m-%d %H:%M:%S"]}
  })"), args);
  DerivationForge forge(std::string("pp"), Json::object(), &journal, {"BASIC"}, {});
  ASSERT_NO_THROW(forge.generate_candidates(*schema));
  const Table& primary = *schema->tables->at(PRIMARY);
  std::size_t fee_features = 0;
  for (const auto& [name, column] : *primary.columns) fee_features += name.find("[fee]") != std::string::npos;
  EXPECT_GE(fee_features, 2u);
  const auto plan = primary.materialize(*schema->tables, {.cutoff = std::string("pp"), .verbose = false});
  EXPECT_EQ(run(context, plan.sql()).count(), static_cast<std::int64_t>(CUSTOMER_ROWS.size()));
}

// Without a prediction point the orders' rounding counts nothing and nothing is retyped.
TEST(GenerateCandidates, WithoutAPredictionPointNoInternalColumnAndNoRoundingLookup) {
  FourTables s(std::nullopt);
  EXPECT_FALSE(s.primary().columns->contains(CUTOFF));
  EXPECT_EQ(s.primary().columns->at("pp")->dtype, "datetime");
  EXPECT_TRUE(s.schema->tables->at("orders")->cutoff_rounding.has_value());
  EXPECT_GT(s.primary().columns->size(), 10u);
  const auto plan = s.primary().materialize(*s.schema->tables, {.verbose = false});
  EXPECT_EQ(run(s.context, plan.sql()).count(), CUSTOMER_ROWS.size());
}

// ---- The example tables ----------------------------------------------------------------------

struct ExampleTables {
  SQLContext context;
  std::shared_ptr<RelationalSchema> schema;
  common::QuarnJournal journal;

  // `settings`: the user's list of settings ({"name", "value"} entries).
  ExampleTables(const Json& settings, std::vector<std::string> complexity) {
    const std::string dir = std::string(TORMA_SOURCE_DIR) + "/examples/";
    const Json preview = Json::parse(read_text(dir + "schema_preview.json"));
    for (const auto& [name, file] : preview.at("tables").items()) {
      context.create_or_replace_temp_view(common::sql_escape_string(name),
                                          context.read_csv(dir + file.get<std::string>()));
    }
    auto windows = fdw_definitions_from_json(preview.at("fdw_definitions"));
    const auto quarn_settings = std::make_shared<const QuarnSettings>(settings, get_settings_registry());
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.quarn_journal = &journal;
    args.quarn_settings = quarn_settings.get();
    schema = RelationalSchema::create(context, preview.at("relationships"), args);
    DerivationForge forge("prediction_point", Json::object(), &journal, std::move(complexity), {}, nullptr, 0, 100,
                          false, false, quarn_settings);
    forge.generate_candidates(*schema);
  }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const Table& primary() const { return *schema->tables->at(PRIMARY); }
  std::size_t count_where(const std::function<bool(const Column&)>& test) const {
    std::size_t n = 0;
    for (const auto& [name, c] : *primary().columns) n += test(*c) ? 1 : 0;
    return n;
  }
};

TEST(GenerateCandidates, ExampleTablesExecuteWithOneRowPerCustomer) {
  ExampleTables s(Json::array(), {"BASIC"});
  EXPECT_GT(s.primary().columns->size(), 50u);
  const auto plan = s.primary().materialize(*s.schema->tables, {.cutoff = std::string("prediction_point"), .verbose = false});
  const auto frame = run(s.context, plan.sql());
  EXPECT_EQ(frame.count(), 40u);
  EXPECT_EQ(frame.columns().size(), s.primary().columns->size());
  // Skewness is off by default: a run without settings leaves it out too.
  EXPECT_EQ(s.count_where([](const Column& c) { return c.name().find("skewness)") != std::string::npos; }), 0u);
}

TEST(GenerateCandidates, SettingsDecideWhichToolsRun) {
  const auto is = [](const std::string& ending) {
    return [ending](const Column& c) {
      const std::string& n = c.name();
      return n.size() >= ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0;
    };
  };
  ExampleTables plain(Json::array(), {"BASIC", "MODERATE"});
  EXPECT_GT(plain.count_where(is(" min)")), 0u);
  EXPECT_GT(plain.count_where(is(" average)")), 0u);

  ExampleTables switched(Json::parse(R"([{"name": "enable_numeric_minimum", "value": false},
                                          {"name": "enable_numeric_average", "value": false}])"),
                         {"BASIC", "MODERATE"});
  EXPECT_EQ(switched.count_where(is(" min)")), 0u);
  EXPECT_EQ(switched.count_where(is(" average)")), 0u);
  EXPECT_GT(switched.count_where(is(" max)")), 0u);
}

// Orders with a sales channel whose amounts differ by channel: what level metrics describe.
std::size_t catstats_candidates(bool level_metrics) {
  SQLContext context;
  context.create_or_replace_temp_view(
      common::sql_escape_string(PRIMARY),
      context.sql("SELECT * FROM (VALUES (1, TIMESTAMP '2024-03-01 00:00:00'), (2, TIMESTAMP '2024-03-02 00:00:00'),"
                  " (3, TIMESTAMP '2024-03-03 00:00:00')) t(customer_id, pp)"));
  std::string orders;
  const char* channels[] = {"web", "shop", "phone"};
  for (int i = 0; i < 36; ++i) {
    if (i) orders += " UNION ALL ";
    orders += "SELECT " + std::to_string(i % 3 + 1) + " AS customer_id, '" + channels[(i / 3) % 3] +
              "' AS channel, " + std::to_string(std::pow(10.0, (i / 3) % 3 + 1) + i % 5) + " AS amount, TIMESTAMP '2024-02-01 00:00:00' + INTERVAL " +
              std::to_string(i) + " HOUR AS ts";
  }
  context.create_or_replace_temp_view("orders", context.sql(orders));
  const Json settings = Json::array({{{"name", "enable_level_metrics"}, {"value", level_metrics}}});
  const auto quarn_settings = std::make_shared<const QuarnSettings>(settings, get_settings_registry());
  auto windows = fdw_definitions_from_json(Json::parse(R"({"orders": {"FDWs": [[-30, "DAY"]]}})"));
  common::QuarnJournal journal;
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.quarn_journal = &journal;
  args.quarn_settings = quarn_settings.get();
  const auto schema = RelationalSchema::create(context, Json::parse(R"({
    "foreign_keys": {"QV_PRIMARY_TABLE": {"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]}},
    "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}})"), args);
  DerivationForge forge("pp", Json::object(), &journal, {"BASIC", "MODERATE"}, {}, nullptr, 0, 100, false, false,
                        quarn_settings);
  forge.generate_candidates(*schema);
  const Table& primary = *schema->tables->at(PRIMARY);
  const auto plan = primary.materialize(*schema->tables, {.cutoff = std::string("pp"), .verbose = false});
  EXPECT_EQ(run(context, plan.sql()).count(), 3u);
  std::size_t n = 0;
  for (const auto& [name, c] : *primary.columns) n += c->dtype.rfind("categorical_stats", 0) == 0 ? 1 : 0;
  return n;
}

TEST(GenerateCandidates, PerCategoryStatisticsOnlyWithLevelMetrics) {
  EXPECT_EQ(catstats_candidates(false), 0u);
  EXPECT_GT(catstats_candidates(true), 0u);
}


}  // namespace
}  // namespace torma::vex
