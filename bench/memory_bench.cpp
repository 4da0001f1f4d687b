// The whole pipeline generation on generated data of the churn example's shape (as
// generate_pipeline_bench builds it), in a session with a memory limit and a temporary folder
// of its own, as a Spark session's driver memory and local folder set them: time, peak resident
// memory of the process, and the most the engine wrote to its temporary folder (what it
// spilled). The stored pipeline and the sampled feature frame are written to an output folder
// so that a run with a limit can be compared with a run without one.
//
//   memory_bench <order rows> <output folder> [memory limit, e.g. 4GB] [temporary folder]
//   memory_bench --plain <order rows> <memory limit> <temporary folder>
//   TORMA_THREADS: the engine's threads; BENCH_MEMORY_TRACE=1: resident memory beside the engine's
//   accounted memory and the temporary folder's size twice a second, and each progress mark;
//   BENCH_ENGINE_SETTINGS: statements ("SET x = y; SET ...") run on the engine once it opens.
//
// With --plain, the same tables in plain DuckDB (no system of ours around it) and one large
// aggregate of the kind the generation runs (per customer, the orders of the 90 days before its
// prediction point): how far the engine alone goes beyond its limit.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "order_tables.h"
#include "torma/common/json.h"
#include "torma/engine/memory_ledger.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/vex/vex.h"

namespace {

using torma::common::Json;

using bench::peak_rss_mb;

// The size of what the folder holds now (files the engine spills to).
std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// The process's resident memory now, in MB.
long rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// The memory the engine's buffer manager accounts for, in MB.
long engine_mb(duckdb_connection connection) {
  duckdb_result result;
  if (duckdb_query(connection, "SELECT CAST(sum(memory_usage_bytes) // 1048576 AS BIGINT) FROM duckdb_memory()",
                   &result) == DuckDBError) {
    duckdb_destroy_result(&result);
    return -1;
  }
  const long mb = static_cast<long>(duckdb_value_int64(&result, 0, 0));
  duckdb_destroy_result(&result);
  return mb;
}

// Watches the temporary folder from a thread of its own and keeps the largest size seen; with
// BENCH_MEMORY_TRACE set, prints the resident memory beside the engine's accounted memory as
// it goes, and what the frames collected out of the engine hold (what lies outside the buffer
// manager is the difference of the first two).
class SpillWatch {
 public:
  SpillWatch(std::filesystem::path folder, torma::engine::Connection connection)
      : folder_(std::move(folder)), connection_(std::move(connection)) {
    const bool trace = std::getenv("BENCH_MEMORY_TRACE") != nullptr;
    thread_ = std::thread([this, trace] {
      const auto start = bench::Clock::now();
      while (!stop_) {
        peak_ = std::max<std::uintmax_t>(peak_, folder_bytes(folder_));
        if (trace) {
          std::fprintf(stderr, "trace %.1f s: RSS %ld MB, engine %ld MB, frames %lld MB, temporary %.0f MB\n",
                       bench::seconds_since(start), rss_mb(), engine_mb(connection_.get()),
                       static_cast<long long>(torma::engine::memory_ledger::held() >> 20),
                       static_cast<double>(folder_bytes(folder_)) / 1048576.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(trace ? 500 : 200));
      }
    });
  }
  ~SpillWatch() { finish(); }
  std::uintmax_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::filesystem::path folder_;
  torma::engine::Connection connection_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> peak_{0};
  std::thread thread_;
};

// The steps' ends: profiling at 30 %, candidates at 45 %, execution at 95 %, pruning at 100 %.
struct StepClock : torma::common::ProgressReporter {
  bench::Clock::time_point start = bench::Clock::now();
  double marks[4] = {0, 0, 0, 0};
  long peaks[4] = {0, 0, 0, 0};  // the process's peak resident memory (MB) at each mark
  bool trace = std::getenv("BENCH_MEMORY_TRACE") != nullptr;
  void set_progress(std::string_view, double percent, const std::string& message) override {
    const double t = bench::seconds_since(start);
    const long peak = peak_rss_mb();
    if (trace) std::fprintf(stderr, "progress %.1f s: %.0f %% %s (RSS %ld MB)\n", t, percent, message.c_str(), rss_mb());
    for (int i = 0; i < 4; ++i) {
      if (percent <= (i == 0 ? 30 : i == 1 ? 45 : i == 2 ? 95 : 100)) {
        marks[i] = t;
        peaks[i] = peak;
      }
    }
  }
};



void run_settings(duckdb_connection connection) {
  const char* settings = std::getenv("BENCH_ENGINE_SETTINGS");
  if (!settings || !*settings) return;
  duckdb_result result;
  if (duckdb_query(connection, settings, &result) == DuckDBError) {
    std::fprintf(stderr, "BENCH_ENGINE_SETTINGS: %s\n", duckdb_result_error(&result));
    std::exit(2);
  }
  duckdb_destroy_result(&result);
}

void run_plain(duckdb_connection connection, const std::string& sql) {
  duckdb_result result;
  if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
    std::fprintf(stderr, "plain DuckDB: %s\n", duckdb_result_error(&result));
    std::exit(1);
  }
  duckdb_destroy_result(&result);
}

int plain_duckdb(long long orders, const std::string& limit, const std::string& temp, int threads) {
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "memory_limit", limit.c_str());
  duckdb_set_config(config, "temp_directory", temp.c_str());
  if (threads > 0) duckdb_set_config(config, "threads", std::to_string(threads).c_str());
  duckdb_database database;
  char* error = nullptr;
  if (duckdb_open_ext(nullptr, &database, config, &error) == DuckDBError) {
    std::fprintf(stderr, "plain DuckDB: %s\n", error);
    return 1;
  }
  duckdb_destroy_config(&config);
  duckdb_connection connection;
  duckdb_connect(database, &connection);
  run_settings(connection);
  auto start = bench::Clock::now();
  {
    duckdb_connection watching;
    duckdb_connect(database, &watching);
    SpillWatch watch(temp, torma::engine::Connection(watching));
    for (const auto& [name, query] : bench::order_table_queries(orders)) run_plain(connection, "CREATE TABLE " + name + " AS " + query);
    const double load = bench::seconds_since(start);
    const long load_peak = peak_rss_mb();
    start = bench::Clock::now();
    run_plain(connection,
              "CREATE TABLE features AS SELECT c.customer_id, count(*) AS n, sum(o.amount) AS amount,"
              " avg(o.quantity) AS quantity, count(DISTINCT o.product_id) AS products, max(o.order_time) AS latest"
              " FROM QV_PRIMARY_TABLE c JOIN orders o ON o.customer_id = c.customer_id"
              " AND o.order_time < c.prediction_point AND o.order_time >= c.prediction_point - INTERVAL 90 DAY"
              " GROUP BY c.customer_id");
    const double aggregate = bench::seconds_since(start);
    const std::uintmax_t spilled = watch.finish();
    std::printf("plain DuckDB, %lld orders, limit %s, %d threads: load %.2f s (peak %ld MB), aggregate %.2f s, "
                "peak RSS %ld MB, temporary folder at most %.0f MB\n",
                orders, limit.c_str(), threads, load, load_peak, aggregate, peak_rss_mb(),
                static_cast<double>(spilled) / (1024.0 * 1024.0));
  }
  duckdb_disconnect(&connection);
  duckdb_close(&database);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--plain") {
    const char* threads = std::getenv("TORMA_THREADS");
    return plain_duckdb(std::atoll(argv[2]), argv[3], argv[4], threads ? std::atoi(threads) : 0);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: memory_bench <order rows> <output folder> [memory limit] [temporary folder]\n");
    return 2;
  }
  const long long orders = std::atoll(argv[1]);
  const std::filesystem::path output = argv[2];
  torma::engine::SessionOptions options;
  if (argc > 3) options.memory_limit = argv[3];
  if (argc > 4) options.temp_directory = argv[4];
  if (const char* threads = std::getenv("TORMA_THREADS")) options.threads = std::atoi(threads);
  std::filesystem::create_directories(output);

  auto session = torma::engine::Session::create(options);
  run_settings(session->connect().get());
  const std::string temp = session->options().temp_directory;
  SpillWatch watch(temp, session->connect());
  torma::engine::SQLContext ctx(session);
  auto t = bench::Clock::now();
  bench::load_order_tables(ctx, orders);
  const double load = bench::seconds_since(t);
  const long load_peak = peak_rss_mb();
  std::fflush(stdout);

  StepClock clock;
  bench::OrderGeneration generation(ctx, &clock);
  auto& args = generation.args;
  clock.start = bench::Clock::now();
  const auto result = torma::vex::VEX::generate_pipeline(args);
  const double* m = clock.marks;
  const std::uintmax_t spilled = watch.finish();
  const long* p = clock.peaks;
  std::printf("%lld orders, limit %s, %d threads: load %.2f s (peak %ld MB), generation %.2f s, %zu features kept, "
              "peak RSS %ld MB, temporary folder at most %.0f MB\n"
              "  by step (seconds, peak RSS at its end): profiling %.2f (%ld MB), candidates %.2f (%ld MB), "
              "execution %.2f (%ld MB), pruning %.2f (%ld MB)\n",
              orders, options.memory_limit.empty() ? "none" : options.memory_limit.c_str(), options.threads, load,
              load_peak, m[3], result.pipeline.output_columns.size(), peak_rss_mb(),
              static_cast<double>(spilled) / (1024.0 * 1024.0), m[0], p[0], m[1] - m[0], p[1], m[2] - m[1], p[2],
              m[3] - m[2], p[3]);
  std::ofstream(output / "pipeline.json") << result.pipeline.to_dict().dump(1) << "\n";
  std::ofstream(output / "sample.csv") << result.sampled_dataframe.to_csv();
  return 0;
}
