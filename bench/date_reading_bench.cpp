// Reading a CSV file whose date column is not ISO text through the job's SQL context (the
// reader keeps the column text, the declared format converts it) beside plain DuckDB reading
// the same file with that format given; once with the format given to the conversion alone,
// once declared in the exploration document as a job declares it, which checks every text.
//   date_reading_bench <rows> <work folder> <threads>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/query_session/query_session.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/sql_context.h"

using torma::common::Json;

using bench::seconds_since;

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::stoll(argv[1]) : 10000000;
  const std::filesystem::path work = argc > 2 ? argv[2] : "/tmp/torma-date-reading-bench";
  const int threads = argc > 3 ? std::stoi(argv[3]) : 0;
  std::filesystem::create_directories(work);
  const std::string csv = (work / "orders.csv").string();
  const std::string format = "%m/%d/%Y";
  if (!std::filesystem::exists(csv)) {
    torma::engine::SQLContext make;
    make.execute_engine_sql("COPY (SELECT i AS order_id, i % 100000 AS customer_id, (i % 997) * 1.5 AS amount, "
                            "strftime(DATE '2020-01-01' + CAST(i % 1500 AS INTEGER), '" + format +
                            "') AS ordered FROM range(" + std::to_string(rows) + ") t(i)) TO '" + csv +
                            "' (HEADER, DELIMITER ',')");
  }
  double plain = 1e9, ours[2] = {1e9, 1e9}, reading[2] = {1e9, 1e9};
  std::int64_t plain_days = 0, our_days[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    {
      const auto start = std::chrono::steady_clock::now();
      torma::engine::SessionOptions options;
      options.threads = threads;
      torma::engine::SQLContext context(torma::engine::Session::create(options));
      context.execute_engine_sql("CREATE TEMP TABLE orders AS SELECT * FROM read_csv('" + csv + "', dateformat = '" +
                                 format + "')");
      plain_days = context.from_engine_query("SELECT count(DISTINCT ordered) AS n FROM orders", false, "check")
                       .collect()
                       .column(0)
                       .at(0)
                       .as_int();
      plain = std::min(plain, seconds_since(start));
    }
    // Through the job's SQL context, the date column declared in the exploration document
    // (`checked`: its kinds and format given, as a job gives them, so the context checks every
    // text on reading it) or not (the format given to the conversion alone).
    for (const bool checked : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      torma::common::SparkSQLContextArgs args;
      args.eda_metadata = Json{{"QV_PRIMARY_TABLE", Json::object()}};
      if (checked) {
        args.eda_metadata["QV_PRIMARY_TABLE"] = {
            {"columns", Json::array({{{"name", "order_id"}}, {{"name", "customer_id"}}, {{"name", "amount"}},
                                     {{"name", "ordered"}}})},
            {"var_types", Json::array({"N", "N", "N", "D"})},
            {"typeConvert", {{"ordered", format}}}};
      }
      if (threads > 0) args.n_jobs = threads;
      torma::common::SparkSQLContext context(Json{{"QV_PRIMARY_TABLE", {{"type", "csv"}, {"config", {{"path", csv}}}}}},
                                             args);
      torma::engine::SQLContext sql = context.get_sql_context();
      reading[checked] = std::min(reading[checked], seconds_since(start));
      // The declared format converts the text the reader kept where the features read it, as
      // every role of a date column does.
      const std::string ordered = torma::common::date_column_timestamp_sql(
          "ordered", sql.table("QV_PRIMARY_TABLE").schema()["ordered"].data_type.type_name(),
          torma::common::convert_python_date_format(format));
      sql.create_or_replace_temp_view(
          "orders", sql.sql("SELECT order_id, customer_id, amount, " + ordered + " AS ordered FROM QV_PRIMARY_TABLE"));
      our_days[checked] = sql.sql("SELECT count(DISTINCT ordered) AS n FROM orders").collect().column(0).at(0).as_int();
      context.spark_session->stop();
      ours[checked] = std::min(ours[checked], seconds_since(start));
    }
  }
  std::printf("rows: %lld; threads %d; distinct dates: plain %lld, ours %lld and %lld\n", rows, threads,
              static_cast<long long>(plain_days), static_cast<long long>(our_days[0]),
              static_cast<long long>(our_days[1]));
  std::printf("plain DuckDB read with the format:           %.3f s\n", plain);
  for (const bool checked : {false, true}) {
    std::printf("job's SQL context, %-28s%.3f s\n", checked ? "declared and checked:" : "format at conversion only:",
                ours[checked]);
    std::printf("  of which the read:                         %.3f s\n", reading[checked]);
    std::printf("  ratio:                                      %.3f\n", ours[checked] / plain);
  }
  return plain_days == our_days[0] && plain_days == our_days[1] ? 0 : 1;
}
