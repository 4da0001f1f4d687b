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

TEST(Assessment, RatesARealShallowPipeline) {
  engine::SessionOptions options;
  options.threads = 1;
  engine::SQLContext ctx(engine::Session::create(options));
  auto view = [&](const std::string& name, const std::string& sql) {
    ctx.create_or_replace_temp_view(common::sql_escape_string(name), ctx.sql(sql));
  };
  view("QV_PRIMARY_TABLE", customers_sql());
  view("regions", "SELECT *, 1 AS TORMA_DUMMY FROM (VALUES (10, 'north'), (11, 'south'), (12, 'east')) t(region_id, region_name)");
  view("orders", "SELECT *, 1 AS TORMA_DUMMY FROM (" + orders_sql() + ")");

  v1::ColumnCullingOutput fr;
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
  add_window(orders_windows, "FDWs", -7);
  add_window(orders_windows, "FDWs", -30);
  add_window(orders_windows, "BHG", -2);
  add_window(orders_windows, "BHG", -2);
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

}  // namespace
}  // namespace torma::orn::link_appraiser
