// The prediction job for one primary row: the churn example's pipeline is stored once by the
// creation job, then the prediction job runs repeatedly in this process (start-up paid once)
// over a primary table of one customer. Beside it, plain DuckDB does the floor of the same
// work in the same run: it reads the same four CSV files, computes one windowed aggregate for
// the customer and writes a one-row CSV. Reports the median of each and their ratio, and the
// median of the whole host process (`torma run`), as a user starts it: loading the libraries,
// the job and its exit. Then where the time goes: the median of each phase the job records
// (engine start-up with DuckDB's own open, the function installation and the data sources;
// reading the stored pipeline; running the statements; writing the CSV; stopping the engine with
// DuckDB's teardown), the same for plain DuckDB's open and close, and the host's own phases.
//
//   prediction_bench <work folder> [runs (20)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "job_bench_support.h"
#include "duckdb.h"
#include "pask/job.h"
#include "torma/common/phase_times.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"
#include "torma/orn/scoring_task/scoring_task.h"

namespace fs = std::filesystem;

namespace {

using bench::example_config;
using bench::read_text;
using bench::run_job;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds per phase, one entry per run, phases in the order first seen.
struct PhaseSamples {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> runs;

  void add(const std::string& phase, double ms) {
    if (!runs.count(phase)) order.push_back(phase);
    runs[phase].push_back(ms);
  }
  void print(const char* title) const {
    std::printf("%s\n", title);
    for (const auto& phase : order) std::printf("  %-48s %8.1f ms\n", phase.c_str(), median(runs.at(phase)));
  }
};

void plain_duckdb(const fs::path& work, const fs::path& primary, PhaseSamples& phases) {
  const fs::path data = fs::path(TORMA_SOURCE_DIR) / "examples" / "churn";
  duckdb_database db;
  duckdb_connection con;
  auto start = bench::Clock::now();
  duckdb_open(nullptr, &db);
  phases.add("DuckDB open", bench::seconds_since(start) * 1000);
  duckdb_connect(db, &con);
  const std::string sql =
      "CREATE OR REPLACE TABLE p AS SELECT * FROM read_csv_auto('" + primary.string() + "');"
      "CREATE OR REPLACE TABLE o AS SELECT * FROM read_csv_auto('" + (data / "orders.csv").string() + "');"
      "CREATE OR REPLACE TABLE pr AS SELECT * FROM read_csv_auto('" + (data / "products.csv").string() + "');"
      "CREATE OR REPLACE TABLE s AS SELECT * FROM read_csv_auto('" + (data / "support_events.csv").string() + "');"
      "COPY (SELECT p.customer_id, count(o.order_id) AS n, sum(o.amount) AS total FROM p LEFT JOIN o"
      " ON o.customer_id = p.customer_id AND o.order_time >= p.prediction_point - INTERVAL 37 DAY"
      " AND o.order_time < p.prediction_point - INTERVAL 7 DAY GROUP BY p.customer_id) TO '" +
      (work / "plain.csv").string() + "' (HEADER)";
  duckdb_result result;
  start = bench::Clock::now();
  bench::check(duckdb_query(con, sql.c_str(), &result), &result, "plain DuckDB");
  phases.add("reads, aggregate and CSV write", bench::seconds_since(start) * 1000);
  duckdb_destroy_result(&result);
  duckdb_disconnect(&con);
  start = bench::Clock::now();
  duckdb_close(&db);
  phases.add("DuckDB teardown", bench::seconds_since(start) * 1000);
}

// The phase lines "<phase>\t<ms>" that the host wrote to `path`, which is then emptied.
std::vector<std::pair<std::string, double>> take_phase_lines(const fs::path& path) {
  std::vector<std::pair<std::string, double>> lines;
  std::istringstream text(read_text(path));
  for (std::string line; std::getline(text, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) lines.emplace_back(line.substr(0, tab), std::stod(line.substr(tab + 1)));
  }
  std::ofstream(path, std::ios::trunc);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: prediction_bench <work folder> [runs]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path source = TORMA_SOURCE_DIR;
  // One customer: the first new primary row.
  std::istringstream rows(read_text(source / "examples" / "churn" / "customers_new.csv"));
  std::string header, first;
  std::getline(rows, header);
  std::getline(rows, first);
  const fs::path primary = work / "customers_one.csv";
  std::ofstream(primary) << header << "\n" << first << "\n";

  run_job<torma::orn::recipe_draft_task::TormaOrnCreatePipeline>(
      example_config("create.txtpb", work, {{"examples/churn/customers_new.csv", primary.string()}}));
  const fs::path predict = example_config("predict.txtpb", work, {{"examples/churn/customers_new.csv", primary.string()}});
  run_job<torma::orn::scoring_task::TormaPredictionExecutePipeline>(predict);  // warm-up

  const fs::path host_phases = work / "host_phases.tsv";
  std::ofstream(host_phases, std::ios::trunc);
  const std::string host = "TORMA_PHASE_TIMES='" + host_phases.string() + "' " + std::string(TORMA_BINARY_DIR) +
                           "/bin/torma run torma.orn.scoring_task -c " + predict.string() + " > /dev/null 2>&1";
  std::vector<double> job_times, plain_times, host_times;
  PhaseSamples job_phases, plain_phases, host_parts;
  for (int i = 0; i < runs; ++i) {
    torma::common::reset_phase_times();
    auto start = bench::Clock::now();
    run_job<torma::orn::scoring_task::TormaPredictionExecutePipeline>(predict);
    job_times.push_back(bench::seconds_since(start));
    double recorded = 0;
    for (const auto& [phase, seconds] : torma::common::phase_times()) {
      job_phases.add(phase, seconds * 1000);
      if (phase.starts_with("job: ")) recorded += seconds * 1000;
    }
    job_phases.add("(job outside the phases above)", job_times.back() * 1000 - recorded);
    start = bench::Clock::now();
    plain_duckdb(work, primary, plain_phases);
    plain_times.push_back(bench::seconds_since(start));
    start = bench::Clock::now();
    if (std::system(host.c_str()) != 0) {
      std::fprintf(stderr, "the host process failed: %s\n", host.c_str());
      return 1;
    }
    host_times.push_back(bench::seconds_since(start));
    double inside = 0;
    for (const auto& [phase, ms] : take_phase_lines(host_phases)) {
      if (!phase.starts_with("host: ")) continue;
      host_parts.add(phase, ms);
      inside += ms;
    }
    host_parts.add("host: process start and exit (the rest)", host_times.back() * 1000 - inside);
  }
  const double job = median(job_times) * 1000, plain = median(plain_times) * 1000;
  std::printf("prediction job, one primary row: %.1f ms (median of %d)\n", job, runs);
  std::printf("plain DuckDB, same reads and one windowed aggregate: %.1f ms\n", plain);
  std::printf("ratio: %.2f\n", job / plain);
  const double whole = median(host_times) * 1000;
  std::printf("host process (torma run), one primary row: %.1f ms\n", whole);
  std::printf("host process / job: %.2f\n", whole / job);
  job_phases.print("where the job's time goes (median per phase; \"engine\" and \"pipeline read\" lie within \"job\"):");
  plain_phases.print("where plain DuckDB's time goes:");
  host_parts.print("where the host process's time goes:");
  return 0;
}
