#pragma once
// The generated shape of the churn example that the generation benches share: customers with a
// prediction point, orders (about 23 per customer) with their products, support events, loaded
// as engine tables; and the pipeline generation over them, with the same windows and arguments.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/vex/vex.h"

namespace bench {

// The tables as DuckDB queries (name, query), the same for the engine and for plain DuckDB.
inline std::vector<std::pair<std::string, std::string>> order_table_queries(long long orders) {
  const std::string c = std::to_string(std::max(40LL, orders * 10 / 234));
  return {
      {"QV_PRIMARY_TABLE",
       "SELECT range + 1 AS customer_id, ['business', 'consumer', 'student'][range % 3 + 1] AS segment,"
       " TIMESTAMP '2023-12-01 00:00:00' + to_days(CAST((range * 7919) % 380 AS INTEGER)) AS prediction_point,"
       " CAST(hash(range) % 3 = 0 AS INTEGER) AS churned FROM range(" + c + ")"},
      {"orders",
       "SELECT range + 1 AS order_id, 1 + CAST((range * 2654435761) % " + c + " AS BIGINT) AS customer_id,"
       " 1 + range % 200 AS product_id,"
       " TIMESTAMP '2023-01-01 00:00:00' + to_seconds(CAST((range * 40503) % (731 * 86400) AS BIGINT)) AS order_time,"
       " 1 + range % 3 AS quantity, round(((range * 37) % 10000) / 100.0, 2) AS amount FROM range(" +
           std::to_string(orders) + ")"},
      {"products",
       "SELECT range + 1 AS product_id, ['books', 'games', 'garden', 'kitchen', 'music', 'sports', 'toys'][range % 7 + 1]"
       " AS category, round(5 + (range * 53) % 115 + 0.25, 2) AS price FROM range(200)"},
      {"support_events",
       "SELECT range + 1 AS event_id, 1 + CAST((range * 40503) % " + c + " AS BIGINT) AS customer_id,"
       " TIMESTAMP '2023-01-01 00:00:00' + to_seconds(CAST((range * 2654435761) % (731 * 86400) AS BIGINT)) AS event_time,"
       " ['chat', 'email', 'phone'][range % 3 + 1] AS channel FROM range(" + std::to_string(orders / 6) + ")"}};
}

// Every table made in the engine and registered under its name.
inline void load_order_tables(const torma::engine::SQLContext& ctx, long long orders) {
  for (const auto& [name, query] : order_table_queries(orders)) {
    ctx.create_or_replace_temp_view(name, ctx.from_engine_query(query, true, name));
  }
}

// The generation's windows, rounding and arguments (the arguments point at the other two).
struct OrderGeneration {
  torma::vex::FdwDefinitions windows = torma::vex::fdw_definitions_from_json(torma::common::Json::parse(
      R"({"orders": {"FDWs": [[-30, "DAY"], [-90, "DAY"]], "BHG": [-7, "DAY"]},
          "support_events": {"FDWs": [[-30, "DAY"]], "BHG": [-7, "DAY"]}})"));
  torma::vex::CutoffRounding rounding;
  torma::vex::GeneratePipelineArgs args;

  OrderGeneration(const torma::engine::SQLContext& ctx, torma::common::ProgressReporter* progress) {
    args.sqlContext = &ctx;
    args.relationships = torma::common::Json::parse(R"({
      "foreign_keys": {
        "QV_PRIMARY_TABLE": {
          "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}],
          "support_events": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}]},
        "orders": {"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"], "type": "fk_lookup"}]}
      },
      "time_index": {"orders": ["order_time", "%Y-%m-%d %H:%M:%S"], "support_events": ["event_time", "%Y-%m-%d %H:%M:%S"]}
    })");
    args.primary_table = "customers";
    args.target = "churned";
    args.progress = progress;
    args.cutoff_date_col = "prediction_point";
    args.fdw_definitions = &windows;
    args.row_idx_col = "customer_id";
    args.cutoff_rounding = &rounding;
    args.search_additional_fdws = true;
  }
  OrderGeneration(const OrderGeneration&) = delete;
  OrderGeneration& operator=(const OrderGeneration&) = delete;
};

}  // namespace bench
