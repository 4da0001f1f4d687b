// Per-category statistics benchmark: torma_categorical_stats over generated (group, category,
// number) rows, beside the same result written in plain DuckDB SQL (GROUP BY group and category,
// then map_from_entries per group). Both run on the C API with the engine's functions
// installed; each run is a child process, so its peak memory is its own.
//
//   catstats_bench [rows (10000000)] [groups (1000)] [categories (50)] [threads (all)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "duckdb.h"
#include "torma/engine/functions.h"

namespace {

using bench::Clock;
using bench::check;
using bench::seconds_since;
constexpr int kRepeats = 5;

// One number in 20 and one category in 37 are NULL.
constexpr const char* kGenerate =
    "CREATE TABLE data AS SELECT i % {groups} AS g, "
    "CASE WHEN i % 37 = 7 THEN NULL ELSE 'category_' || CAST((i * 7919) % {categories} AS VARCHAR) END AS c, "
    "CASE WHEN i % 20 = 3 THEN NULL ELSE ((i * 31) % 100000) / 100.0 END AS n FROM range({rows}) AS r(i)";

constexpr const char* kOurs = "SELECT g, torma_categorical_stats(c, n) AS m FROM data GROUP BY g";

constexpr const char* kPlain =
    "SELECT g, map_from_entries(list({'k': c, 'v': {'sum': s, 'min': lo, 'max': hi, 'count': k, 'avg': a}})) AS m "
    "FROM (SELECT g, c, sum(CAST(n AS DOUBLE)) AS s, min(CAST(n AS DOUBLE)) AS lo, max(CAST(n AS DOUBLE)) AS hi, "
    "count(n) AS k, avg(CAST(n AS DOUBLE)) AS a FROM data WHERE c IS NOT NULL GROUP BY g, c) GROUP BY g";

// Generates the rows and reports the best time of `query` over kRepeats runs.
void run(const std::string& generate, const char* query, int threads, const char* label) {
  duckdb_config config;
  duckdb_create_config(&config);
  if (threads > 0) duckdb_set_config(config, "threads", std::to_string(threads).c_str());
  duckdb_database db;
  char* error = nullptr;
  if (duckdb_open_ext(nullptr, &db, config, &error) == DuckDBError) {
    std::fprintf(stderr, "open failed: %s\n", error);
    std::exit(1);
  }
  duckdb_destroy_config(&config);
  duckdb_connection con;
  duckdb_connect(db, &con);
  torma::engine::install_spark_functions(con);
  duckdb_result r;
  check(duckdb_query(con, generate.c_str(), &r), &r, "generate");
  duckdb_destroy_result(&r);
  double best = 1e30;
  idx_t rows = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    check(duckdb_query(con, query, &r), &r, label);
    rows = duckdb_row_count(&r);
    duckdb_destroy_result(&r);
    best = std::min(best, seconds_since(start));
  }
  std::printf("%-6s query %.3f s  (%llu result rows)\n", label, best, static_cast<unsigned long long>(rows));
  std::printf("%-6s seconds %.6f\n", label, best);
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

// Runs `body` in a child process; its output goes to `out` and its peak memory is reported.
double in_child(const char* label, const std::function<void()>& body) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s run failed\n", label);
    std::exit(1);
  }
  double seconds = 0;
  const std::string key = std::string(label) + " seconds ";
  for (std::size_t at = 0, end; at < output.size(); at = end + 1) {
    end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line.rfind(label, 0) == 0 && line.find(" seconds ") != std::string::npos) {
      seconds = std::atof(line.c_str() + line.rfind(' ') + 1);
    } else {
      std::printf("%s\n", line.c_str());
    }
  }
  std::printf("%-6s peak memory %.1f MiB\n", label, usage.ru_maxrss / 1024.0);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  const long groups = argc > 2 ? std::atol(argv[2]) : 1000;
  const long categories = argc > 3 ? std::atol(argv[3]) : 50;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
  const std::string generate = fmt::format(fmt::runtime(kGenerate), fmt::arg("rows", rows),
                                           fmt::arg("groups", groups), fmt::arg("categories", categories));
  std::printf("rows %ld, groups %ld, categories %ld, threads %s, best of %d\n", rows, groups, categories,
              threads > 0 ? std::to_string(threads).c_str() : "all", kRepeats);
  const double plain = in_child("plain", [&] { run(generate, kPlain, threads, "plain"); });
  const double ours = in_child("ours", [&] { run(generate, kOurs, threads, "ours"); });
  std::printf("ratio ours / plain %.2f\n", ours / plain);
  return 0;
}
