// The generator end to end on the engine: customers (primary) with a churn target and a
// prediction point, a region lookup, orders with windows and a gap.
#include "torma/vex/vex/vex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "torma/common/exceptions.h"
#include "torma/common/utils.h"
#include "torma/engine/session.h"

namespace torma::vex {
namespace {

using common::Json;
using Names = std::vector<std::string>;

engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  return engine::SQLContext(engine::Session::create(options));
}

// 40 customers over three regions; customer i's prediction point lies i % 10 days and i hours
// after 2024-03-01. Odd customers churn and ordered little in the last weeks.
std::string customers_sql() {
  return "SELECT i AS customer_id, 10 + i % 3 AS region_id,"
         " TIMESTAMP '2024-03-01 00:00:00' + to_days(i % 10) + to_hours(i) AS pp, i % 2 AS churned"
         " FROM range(1, 41) r(i)";
}

// Each customer's orders at fixed day offsets before its prediction point; churners lack the
// recent ones. Offsets 1.5 and 2.5 days sit either side of a gap of 2 days.
std::string orders_sql() {
  return "SELECT row_number() OVER (ORDER BY c.customer_id, o.days) AS order_id, c.customer_id,"
         " CAST(c.pp - to_milliseconds(CAST(o.days * 86400000 AS BIGINT)) AS TIMESTAMP) AS ts,"
         " CAST(c.customer_id * 10 + o.days AS DOUBLE) AS amount"
         " FROM (" + customers_sql() + ") c,"
         " (VALUES (0.5), (1.5), (2.5), (6.0), (6.9), (7.1), (20.0), (29.5), (31.0), (60.0), (100.0)) o(days)"
         " WHERE c.customer_id % 2 = 0 OR o.days > 20";
}

struct Fixture {
  engine::SQLContext ctx = single_threaded_context();
  FdwDefinitions windows = fdw_definitions_from_json(
      Json::parse(R"({"orders": {"FDWs": [[-7, "DAY"], [-30, "DAY"]], "BHG": [-2, "DAY"]}})"));
  CutoffRounding rounding;
  GeneratePipelineArgs args;

  Fixture() {
    auto view = [&](const std::string& name, const std::string& sql) {
      ctx.create_or_replace_temp_view(common::sql_escape_string(name), ctx.sql(sql));
    };
    view("QV_PRIMARY_TABLE", customers_sql());
    view("regions", "SELECT * FROM (VALUES (10, 'north', 1.5), (11, 'south', 2.5), (12, 'east', 4.0)) t(region_id, region_name, rate)");
    view("orders", orders_sql());
    args.sqlContext = &ctx;
    args.relationships = Json::parse(R"({
      "foreign_keys": {
        "QV_PRIMARY_TABLE": {
          "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"]}],
          "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]}
      },
      "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
    })");
    args.primary_table = "customers";
    args.target = "churned";
    args.cutoff_date_col = "pp";
    args.row_idx_col = "customer_id";
    args.pid = "test";
    args.fdw_definitions = &windows;
    args.cutoff_rounding = &rounding;
  }
};

TEST(GeneratePipeline, Explore) {
  Fixture f;
  auto result = VEX::generate_pipeline(f.args);
  for (const auto& c : result.pipeline.output_columns) std::cout << c << "\n";
  std::cout << result.sampled_dataframe.num_rows() << " rows\n" << result.quarn_journal->to_text() << "\n";
}

}  // namespace
}  // namespace torma::vex
