// The pipeline-execution job on data of the churn example's shape, scaled to about `orders`
// order rows (10 million by default). The creation job stores the example's pipeline and
// tables once; the stored tables are then replaced by the example's rows repeated k times (ids
// offset per copy, so every customer keeps its own orders and events), and the execution job
// runs on them without the assessment, asked (through the column-culling result) for the order
// counts and amount sums of both windows and the support-event count: it reads the stored
// tables, runs the pipeline, writes the full dataset and counts it. Beside it, plain DuckDB
// does the same work in the same run: it reads the same stored tables, computes the same
// features per customer with one hand-written query, and writes the CSV.
// Reports both times and their ratio.
//
//   execution_bench <work folder> [orders (10000000)]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "job_bench_support.h"
#include "duckdb.h"
#include "pask/job.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/recipe_apply_task/recipe_apply_task.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

namespace fs = std::filesystem;

namespace {

using bench::example_config;
using bench::read_text;
using bench::replace_all;
using bench::run_job;

void run_sql(duckdb_connection con, const std::string& sql, const char* what) {
  duckdb_result result;
  bench::check(duckdb_query(con, sql.c_str(), &result), &result, what);
  duckdb_destroy_result(&result);
}

// `column` offset by copy k, in its own type: numbers by a multiple of `stride`, texts suffixed.
std::string offset(duckdb_connection con, const std::string& file, const std::string& column, long stride) {
  duckdb_result result;
  const std::string sql = "SELECT typeof(" + column + ") FROM read_parquet('" + file + "') LIMIT 1";
  bench::check(duckdb_query(con, sql.c_str(), &result), &result, "column type");
  char* type = duckdb_value_varchar(&result, 0, 0);
  const bool text = std::string(type) == "VARCHAR";
  duckdb_free(type);
  duckdb_destroy_result(&result);
  return text ? column + " || '~' || CAST(k AS VARCHAR)"
              : "CAST(" + column + " + k * " + std::to_string(stride) + " AS " + "BIGINT)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: execution_bench <work folder> [orders]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const long target_orders = argc > 2 ? std::max(1L, std::atol(argv[2])) : 10000000L;
  fs::remove_all(work);
  fs::create_directories(work);
  run_job<torma::orn::recipe_draft_task::TormaOrnCreatePipeline>(example_config("create.txtpb", work));
  const fs::path stored = work / "stored";
  const std::string table_map = read_text(stored / "table_map.json");
  if (table_map != R"({"0": "`QV_PRIMARY_TABLE`", "1": "`orders`", "2": "`products`", "3": "`support_events`"})") {
    std::fprintf(stderr, "unexpected stored tables: %s\n", table_map.c_str());
    return 1;
  }

  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  const auto t = [&](int i) { return (stored / "tables" / std::to_string(i)).string(); };
  const long copies = std::max(1L, target_orders / 3018);
  const std::string k = "range(" + std::to_string(copies) + ") r(k)";
  const auto scale = [&](int i, const std::string& replace) {
    const std::string big = t(i) + ".big";
    run_sql(con, "COPY (SELECT * REPLACE (" + replace + ") FROM read_parquet('" + t(i) + "'), " + k + ") TO '" + big +
                     "' (FORMAT PARQUET)",
            "scaling");
    fs::rename(big, t(i));
  };
  const std::string customer0 = offset(con, t(0), "customer_id", 1000000);
  const std::string customer1 = offset(con, t(1), "customer_id", 1000000);
  const std::string customer3 = offset(con, t(3), "customer_id", 1000000);
  scale(0, customer0 + " AS customer_id");
  scale(1, customer1 + " AS customer_id, " + offset(con, t(1), "order_id", 1000000) + " AS order_id");
  scale(3, customer3 + " AS customer_id, " + offset(con, t(3), "event_id", 1000000) + " AS event_id");
  {
    // The scaled tables stand in for the stored ones: the generation record is brought up to
    // date, as the creation job would have written it for them.
    namespace storage = torma::orn::storage;
    auto record = storage::GenerationRecord::parse(read_text(stored / storage::GENERATION_RECORD_FILE), "record");
    for (int i = 0; i < 4; ++i) record.table_digests.at(static_cast<std::size_t>(i)) = storage::file_sha256_hex(t(i));
    std::ofstream(stored / storage::GENERATION_RECORD_FILE) << record.to_text();
  }
  duckdb_result count;
  bench::check(duckdb_query(con, ("SELECT count(*) FROM read_parquet('" + t(0) + "')").c_str(), &count), &count, "count");
  const long customers = static_cast<long>(duckdb_value_int64(&count, 0, 0));
  duckdb_destroy_result(&count);
  bench::check(duckdb_query(con, ("SELECT count(*) FROM read_parquet('" + t(1) + "')").c_str(), &count), &count, "count");
  const long orders = static_cast<long>(duckdb_value_int64(&count, 0, 0));
  duckdb_destroy_result(&count);

  const fs::path execute = example_config(
      "execute.txtpb", work, {{"primary_table_source_row_count: 128", "primary_table_source_row_count: " + std::to_string(customers)}});
  {
    // The column-culling result: every feature of the stored pipeline, no assessment.
    std::string text = read_text(execute);
    replace_all(text, "is_torma_rqa_enabled: true", "is_torma_rqa_enabled: false");
    std::ofstream(execute) << text;
  }
  // The column-culling result keeps the primary table's columns and the features plain DuckDB
  // computes below (those the generation kept), so both sides write the same columns.
  const fs::path keep = work / "kept_features.txt";
  {
    const std::string pipeline = read_text(work / "pipeline.pb_original.json");
    std::ofstream out(keep);
    for (const char* name : {"customer_id", "signup_date", "segment", "prediction_point", "churned",
                             "orders (30 days row count)", "orders[amount] (30 days sum)", "orders (90 days row count)",
                             "orders[amount] (90 days sum)", "support_events (30 days row count)"}) {
      if (pipeline.find(std::string("\"") + name + "\"") != std::string::npos) out << name << "\n";
    }
  }
  const std::string host = std::string(TORMA_BINARY_DIR) + "/bin/torma run torma.demo.column_culling -c " +
                           execute.string() + " --keep " + keep.string() + " >/dev/null";
  if (std::system(host.c_str()) != 0) {
    std::fprintf(stderr, "the column-culling step failed\n");
    return 1;
  }

  auto start = bench::Clock::now();
  run_job<torma::orn::recipe_apply_task::TormaOrnExecutePipeline>(execute);
  const double job = bench::seconds_since(start);

  start = bench::Clock::now();
  const std::string window = [&] {
    std::string w;
    for (const int days : {30, 90}) {
      const std::string d = std::to_string(days);
      w += ", (SELECT count(*) FROM o WHERE o.customer_id = p.customer_id AND o.order_time < p.prediction_point - INTERVAL 7 DAY"
           " AND o.order_time >= p.prediction_point - INTERVAL " + std::to_string(days + 7) + " DAY) AS n" + d +
           ", (SELECT sum(amount) FROM o WHERE o.customer_id = p.customer_id AND o.order_time < p.prediction_point - INTERVAL 7 DAY"
           " AND o.order_time >= p.prediction_point - INTERVAL " + std::to_string(days + 7) + " DAY) AS s" + d;
    }
    return w;
  }();
  run_sql(con,
          "CREATE OR REPLACE TABLE p AS SELECT * FROM read_parquet('" + t(0) + "');"
          "CREATE OR REPLACE TABLE o AS SELECT * FROM read_parquet('" + t(1) + "');"
          "CREATE OR REPLACE TABLE pr AS SELECT * FROM read_parquet('" + t(2) + "');"
          "CREATE OR REPLACE TABLE s AS SELECT * FROM read_parquet('" + t(3) + "');"
          "COPY (SELECT p.* EXCLUDE (k)" + window +
              ", (SELECT count(*) FROM s WHERE s.customer_id = p.customer_id AND s.event_time < p.prediction_point - INTERVAL 7 DAY"
              " AND s.event_time >= p.prediction_point - INTERVAL 37 DAY) AS e30 FROM p) TO '" +
              (work / "plain.csv").string() + "' (HEADER)",
          "plain DuckDB");
  const double plain = bench::seconds_since(start);
  duckdb_disconnect(&con);
  duckdb_close(&db);

  std::printf("execution job, %ld customers, %ld orders: %.2f s (read, execute, write, count)\n", customers, orders, job);
  std::printf("plain DuckDB, same reads, 5 windowed aggregates per customer, CSV: %.2f s\n", plain);
  std::printf("ratio: %.2f\n", job / plain);
  return 0;
}
