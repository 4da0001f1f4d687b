// The assessment end to end on the engine with the real generator: customers (primary) with a
// prediction point, a region lookup, and orders with windows of 7 and 30 days and a 2-day gap.
// Odd customers have no orders in the last 20 days.
#include <gtest/gtest.h>

#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/test_fixture.h"

namespace torma::orn::link_appraiser {
namespace {

std::string customers_sql() {
  return "SELECT i AS customer_id, 10 + i % 3 AS region_id,"
         " TIMESTAMP '2024-03-01 00:00:00' + to_days(i % 10) + to_hours(i) AS pp, 1 AS one"
         " FROM range(1, 41) r(i)";
}

std::string orders_sql() {
  return "SELECT row_number() OVER (ORDER BY c.customer_id, o.days) AS order_id, c.customer_id,"
         " CAST(c.pp - to_milliseconds(CAST(o.days * 86400000 AS BIGINT)) AS TIMESTAMP) AS ts,"
         " CAST(c.customer_id * 10 + o.days AS DOUBLE) AS amount"
         " FROM (" + customers_sql() + ") c,"
         " (VALUES (0.5), (2.01), (6.0), (8.99), (20.0), (31.99), (60.0)) o(days)"
         " WHERE c.customer_id % 2 = 0 OR o.days >= 20";
}

void add_window(v1::FDWDefinition& definition, const std::string& kind, std::int64_t count) {
  auto* w = (*definition.mutable_fdw_map())[kind].add_fdws();
  w->set_duration(count);
  w->set_time_unit("DAY");
  w->set_is_original(true);
}

// The example's context and column-culling result, with the orders' windows and gaps (days).
struct Example {
  engine::SQLContext ctx;
  v1::ColumnCullingOutput fr;
};

Example example(const std::vector<std::int64_t>& windows, const std::vector<std::int64_t>& gaps) {
  engine::SessionOptions options;
  options.threads = 1;
  Example e{engine::SQLContext(engine::Session::create(options)), {}};
  engine::SQLContext& ctx = e.ctx;
  auto view = [&](const std::string& name, const std::string& sql) {
    ctx.create_or_replace_temp_view(common::sql_escape_string(name), ctx.sql(sql));
  };
  view("QV_PRIMARY_TABLE", customers_sql());
  view("regions", "SELECT *, 1 AS TORMA_DUMMY FROM (VALUES (10, 'north'), (11, 'south'), (12, 'east')) t(region_id, region_name)");
  view("orders", "SELECT *, 1 AS TORMA_DUMMY FROM (" + orders_sql() + ")");

  v1::ColumnCullingOutput& fr = e.fr;
  fr.set_rqa_assessment_id(testing::ASSESSMENT_ID);
  fr.set_primary_row_count(40);
  auto& source = *fr.mutable_source_config();
  source.set_primary_table_name("customers");
  source.set_cutoff_date_col("pp");
  source.set_row_idx_col("customer_id");
  (*source.mutable_relationships()->mutable_foreign_keys())["QV_PRIMARY_TABLE"] =
      R"({"regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"]}],)"
      R"( "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]})";
  auto& time_index = (*source.mutable_relationships()->mutable_time_index())["orders"];
  time_index.set_column_name("ts");
  time_index.set_date_format("%Y-%m-%d %H:%M:%S");
  auto& orders_windows = (*source.mutable_fdw_by_secondary_identifier())["orders"];
  for (const std::int64_t days : windows) add_window(orders_windows, "FDWs", -days);
  for (const std::int64_t days : gaps) add_window(orders_windows, "BHG", -days);
  for (const auto& [alias, hash] : {std::pair{"regions", "h-regions"}, std::pair{"orders", "h-orders"}}) {
    auto& rel = *fr.add_relationships_config()->mutable_relationships();
    rel["joined_to"] = Json(alias).dump();
    rel["hash"] = Json(hash).dump();
  }
  (*fr.mutable_cutoff_eda_doc())["cutoff_fmt"] = "%Y-%m-%d %H:%M:%S";
  (*fr.mutable_cutoff_eda_doc())["upper_quartile_cutoff"] = "2024-03-08 00:00:00";
  // The orders' recent data is said to stop on 20 February, before the prediction points.
  auto& eda = (*fr.mutable_secondary_eda_info())["orders"];
  for (int i = 0; i < 9; ++i) eda.add_summary(i == 6 ? "\"2024-02-20 00:00:00\"" : "\"2023-01-01 00:00:00\"");
  eda.set_summary_date_format("%Y-%m-%d %H:%M:%S");
  return e;
}

TEST(Assessment, RatesARealShallowPipeline) {
  Example e = example({7, 30}, {2, 2});
  engine::SQLContext& ctx = e.ctx;
  const v1::ColumnCullingOutput& fr = e.fr;

  // Hand-written queries: the share of customers with an order in [pp - gap - window,
  // pp - gap), and the latest prediction point among them.
  auto enriched = [&](int days) {
    const engine::Frame f =
        ctx.sql("SELECT CAST(count(DISTINCT c.customer_id) AS DOUBLE) / 40, CAST(max(c.pp) AS STRING)"
                " FROM QV_PRIMARY_TABLE c JOIN orders o ON o.customer_id = c.customer_id"
                " AND o.ts >= c.pp - INTERVAL 2 DAY - INTERVAL " + std::to_string(days) + " DAY"
                " AND o.ts < c.pp - INTERVAL 2 DAY")
            .collect();
    return std::pair{common::py_float_repr(f.column(0).at(0).as_float()), f.column(1).at(0).as_string()};
  };
  const auto [rate7, last7] = enriched(7);
  const auto [rate30, last30] = enriched(30);
  ASSERT_EQ(rate7, "0.5");  // the odd customers have no order in the last 20 days

  auto assessor = testing::make_assessor(fr);
  const auto records = assessor->perform_assessment(ctx);
  ASSERT_EQ(records.size(), 3u);
  const std::string head = R"({"assessment_id": "65a0b1c2d3e4f5a6b7c8d9e0", )";
  auto window_record = [&](const std::string& rate, const std::string& last, const std::string& text,
                           const std::string& suggested, int days) {
    const std::string percent = rate == "1.0" ? "100.0" : common::py_float_repr(std::stod(rate) * 100);
    return head + R"("relationship_hash": "h-orders", "relationship_quality_summary": {"enrichment_rate": )" + rate +
           R"(, "overall_category": "yellow", "formatted_summary": {"enrichment_rate": {"category": "green", "message": ")" +
           percent +
           R"(% of primary dataset records can be enriched by the orders dataset. No problem detected.", "action": null}, )"
           R"("window_settings": {"category": "green", "message": "No window problems detected.", "action": null}, )"
           R"("most_recent_data": {"category": "yellow", "message": "Primary dataset records with a prediction point after )" +
           last +
           R"( haven't been enriched by dataset orders. This may be the result of missing recent records.", "action": "Consider reviewing the orders dataset."}}, )"
           R"("fdw_str": ")" + text + R"("}, "extras": [[{"fdw_string": ")" + text +
           R"(", "is_original": true, "fdw_string_translated": ")" + text + R"("}, {"fdw_string": ")" + suggested +
           R"(", "is_original": false, "fdw_string_translated": ")" + suggested + R"("}, {"duration": )" +
           std::to_string(days) +
           R"(, "time_unit": "DAY", "is_original": true}, {"duration": 2, "time_unit": "DAY", "is_original": true}]]})";
  };
  EXPECT_EQ(helpers::generic_json_dumps(records[0]),
            head + R"("relationship_hash": "h-regions", "relationship_quality_summary": {"enrichment_rate": 1.0, )"
                   R"("overall_category": "green", "formatted_summary": {"enrichment_rate": {"category": "green", )"
                   R"("message": "100.0% of primary dataset records can be enriched by the regions dataset. No problem detected.", "action": null}}}})");
  EXPECT_EQ(helpers::generic_json_dumps(records[1]), window_record(rate7, last7, "9 to 2 days", "32 to 2 days", 7));
  EXPECT_EQ(helpers::generic_json_dumps(records[2]), window_record(rate30, last30, "32 to 2 days", "92 to 2 days", 30));
}

// A window of 1 day before a gap of 7 days: the suggested window is a week, in another unit than
// the gap. The shallow pipeline's columns for it and the assessment's texts must both read 14 to
// 7 days, and its rate (an order 8.99 days back for the even customers) must reach the warning.
TEST(Assessment, ASuggestedWindowInAnotherUnitThanItsGapIsNamedInTheGapsUnit) {
  Example e = example({1}, {7});
  Json tables;
  ShallowPipelineRunner runner;
  runner.generate_sql = [&](const pipeline::Pipeline& pipeline) {
    tables = pipeline.to_dict()["relational_schema"]["tables"];
    return pipeline.generate_sql();
  };
  auto assessor = testing::make_assessor(e.fr, {}, runner);
  const auto records = assessor->perform_assessment(e.ctx);
  ASSERT_EQ(records.size(), 2u);
  const Json& summary = records[1]["relationship_quality_summary"];
  EXPECT_EQ(summary["fdw_str"], "8 to 7 days");
  EXPECT_EQ(summary["enrichment_rate"], 0);  // no order lies between 8 and 7 days back
  EXPECT_EQ(records[1]["extras"][0][1]["fdw_string"], "14 to 7 days");
  EXPECT_EQ(records[1]["extras"][0][1]["fdw_string_translated"], "14 to 7 days");
  EXPECT_EQ(summary["formatted_summary"]["window_settings"].dump(),
            Json({{"category", "yellow"},
                  {"message", "The feature derivation window of 8 to 7 days is restricting the enrichment rate."},
                  {"action", "Consider using a larger window such as 14 to 7 days."}})
                .dump());
  // The shallow pipeline named the suggestion's column after the same text.
  bool named = false;
  for (const auto& [name, column] : tables["QV_PRIMARY_TABLE"]["columns"].items()) {
    if (name.find("TORMA_DUMMY") == std::string::npos || !column["fdw"].is_object()) continue;
    if (column["fdw"]["time_unit"] != "WEEK") continue;
    named = true;
    EXPECT_EQ(name, "orders[TORMA_DUMMY] (14 to 7 days sum)");
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace torma::orn::link_appraiser
