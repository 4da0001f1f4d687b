// Loading a job's data sources through the SQL context beside plain engine reads of the same
// files: a CSV primary table and a Parquet secondary table.
//   sql_context_bench <csv rows> <parquet rows> <work folder> <threads>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "torma/common/query_session/query_session.h"
#include "torma/engine/session.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/sql_context.h"

using torma::common::Json;

using bench::seconds_since;

int main(int argc, char** argv) {
  const long long csv_rows = argc > 1 ? std::stoll(argv[1]) : 10000000;
  const long long parquet_rows = argc > 2 ? std::stoll(argv[2]) : 1000000;
  const std::filesystem::path work = argc > 3 ? argv[3] : "/tmp/torma-sql-context-bench";
  const int threads = argc > 4 ? std::stoi(argv[4]) : 0;
  std::filesystem::create_directories(work);
  const std::string csv = (work / "primary.csv").string();
  const std::string parquet = (work / "orders.parquet").string();
  {
    torma::engine::SQLContext make;
    if (!std::filesystem::exists(csv)) {
      make.execute_engine_sql("COPY (SELECT i AS id, DATE '2020-01-01' + CAST(i % 1000 AS INTEGER) AS cutoff, i % 7 AS target, "
                              "'name ' || (i % 5000) AS name FROM range(" + std::to_string(csv_rows) + ") t(i)) TO '" + csv +
                              "' (HEADER, DELIMITER ',')");
    }
    if (!std::filesystem::exists(parquet)) {
      make.execute_engine_sql("COPY (SELECT i AS order_id, i % 100000 AS customer_id, (i % 997) * 1.5 AS amount, "
                              "TIMESTAMP '2020-01-01' + INTERVAL (i % 100000) MINUTE AS ts FROM range(" +
                              std::to_string(parquet_rows) + ") t(i)) TO '" + parquet + "' (FORMAT PARQUET)");
    }
  }
  double plain = 1e9, ours = 1e9;
  for (int round = 0; round < 3; ++round) {
    {
      const auto start = std::chrono::steady_clock::now();
      torma::engine::SessionOptions options;
      options.threads = threads;
      torma::engine::SQLContext context(torma::engine::Session::create(options));
      context.create_or_replace_temp_view("QV_PRIMARY_TABLE", context.read_csv(csv));
      context.create_or_replace_temp_view("orders", context.read_parquet(parquet));
      plain = std::min(plain, seconds_since(start));
    }
    {
      const auto start = std::chrono::steady_clock::now();
      torma::common::SparkSQLContextArgs args;
      args.eda_metadata = Json{{"QV_PRIMARY_TABLE", Json::object()}};
      if (threads > 0) args.n_jobs = threads;
      torma::common::SparkSQLContext context(
          Json{{"QV_PRIMARY_TABLE", {{"type", "csv"}, {"config", {{"path", csv}}}}},
               {"orders", {{"type", "parquet"}, {"config", {{"path", parquet}}}}}},
          args);
      context.get_sql_context();
      context.spark_session->stop();
      ours = std::min(ours, seconds_since(start));
    }
  }
  std::printf("rows: csv %lld, parquet %lld; threads %d\n", csv_rows, parquet_rows, threads);
  std::printf("plain engine reads: %.3f s\n", plain);
  std::printf("get_sql_context:    %.3f s\n", ours);
  std::printf("ratio:              %.3f\n", ours / plain);
  return 0;
}
