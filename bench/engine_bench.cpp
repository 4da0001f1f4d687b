// Engine overhead benchmark: a grouped, windowed aggregation over a generated CSV of
// (key, timestamp, number, category) rows, run once through the engine (Spark SQL text, the
// translator, the SQL context and collection into the in-memory frame) and once as hand-written
// DuckDB SQL straight on the C API. Each run is a child process, so its peak memory is its own.
//
// A third run sends the translator's DuckDB text straight to the C API: the difference between
// it and the engine run is what the context and frame layers add.
//
// The three runs take turns, for several rounds (the machine may be shared: a round that met a
// busy moment does not decide); each reports its best query time, wall clock and CPU (all
// threads of the process), and the last lines give the ratios of the bests to the direct run.
//
//   engine_bench [rows] [work folder] [threads] [rounds (3)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "duckdb.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/translator.h"

namespace {

using bench::Clock;
using bench::check;
using bench::seconds_since;
constexpr int kRepeats = 7;

// The query as the system writes it (Spark SQL).
constexpr const char* kSparkQuery =
    "SELECT `key`, WINDOW(`ts`, \"7 days\").start AS `week`, count(*) AS `n`, avg(`number`) AS `mean`, "
    "max(`number`) AS `top`, size(collect_set(`category`)) AS `categories` "
    "FROM `events` GROUP BY `key`, WINDOW(`ts`, \"7 days\").start";

// The same query written for DuckDB by hand.
constexpr const char* kDirectQuery =
    "SELECT key, time_bucket(INTERVAL '7 days', ts, TIMESTAMP '1970-01-01') AS week, count(*) AS n, "
    "avg(number) AS mean, max(number) AS top, len(list(DISTINCT category)) AS categories "
    "FROM events GROUP BY key, time_bucket(INTERVAL '7 days', ts, TIMESTAMP '1970-01-01')";

// CPU seconds (user and system) this process has used so far, over all its threads.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The best query times of one run.
struct Best {
  double wall = 1e30;
  double cpu = 1e30;
  void add(Clock::time_point start, double cpu_start) {
    wall = std::min(wall, seconds_since(start));
    cpu = std::min(cpu, cpu_seconds() - cpu_start);
  }
};

duckdb_connection open_direct(int threads, duckdb_database* db) {
  duckdb_config config;
  duckdb_create_config(&config);
  if (threads > 0) duckdb_set_config(config, "threads", std::to_string(threads).c_str());
  char* error = nullptr;
  if (duckdb_open_ext(nullptr, db, config, &error) == DuckDBError) {
    std::fprintf(stderr, "open failed: %s\n", error);
    std::exit(1);
  }
  duckdb_destroy_config(&config);
  duckdb_connection con;
  duckdb_connect(*db, &con);
  return con;
}

void generate(const std::string& csv, long rows) {
  duckdb_database db;
  duckdb_connection con = open_direct(0, &db);
  const std::string sql = fmt::format(
      "COPY (SELECT i % 1000 AS key, TIMESTAMP '2019-01-01 00:00:00' + to_seconds((i * 7919) % 63072000) AS ts, "
      "round(((i * 31) % 100000) / 100.0, 2) AS number, 'cat_' || CAST(i % 12 AS VARCHAR) AS category "
      "FROM range({}) AS r(i)) TO '{}' (FORMAT csv, HEADER true)",
      rows, csv);
  duckdb_result r;
  check(duckdb_query(con, sql.c_str(), &r), &r, "generate");
  duckdb_destroy_result(&r);
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

// `query` run straight on the C API; `label` names the line.
Best run_direct(const std::string& csv, int threads, const std::string& query, const char* label) {
  duckdb_database db;
  duckdb_connection con = open_direct(threads, &db);
  duckdb_result r;
  auto start = Clock::now();
  const std::string load = fmt::format("CREATE TEMP TABLE events AS SELECT * FROM read_csv('{}', header = true)", csv);
  check(duckdb_query(con, load.c_str(), &r), &r, "load");
  duckdb_destroy_result(&r);
  const double load_s = seconds_since(start);
  Best best;
  idx_t rows = 0;
  for (int i = 0; i < kRepeats; ++i) {
    start = Clock::now();
    const double cpu_start = cpu_seconds();
    check(duckdb_query(con, query.c_str(), &r), &r, "query");
    rows = duckdb_row_count(&r);
    duckdb_destroy_result(&r);
    best.add(start, cpu_start);
  }
  std::printf("%-8s load %.3f s  query %.3f s  cpu %.3f s  (%llu result rows)\n", label, load_s, best.wall,
              best.cpu, static_cast<unsigned long long>(rows));
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return best;
}

Best run_engine(const std::string& csv, int threads) {
  torma::engine::SessionOptions options;
  options.threads = threads;
  torma::engine::SQLContext ctx(torma::engine::Session::create(options));
  auto start = Clock::now();
  ctx.create_or_replace_temp_view("events", ctx.read_csv(csv));
  const double load_s = seconds_since(start);
  Best best;
  double best_sql = 1e30;
  std::size_t rows = 0;
  for (int i = 0; i < kRepeats; ++i) {
    start = Clock::now();
    const double cpu_start = cpu_seconds();
    const torma::engine::DataFrame df = ctx.sql(kSparkQuery);
    best_sql = std::min(best_sql, seconds_since(start));
    const torma::engine::Frame frame = df.collect();
    rows = frame.num_rows();
    best.add(start, cpu_start);
  }
  std::printf("engine   load %.3f s  query %.3f s  cpu %.3f s  (%zu result rows; of which sql() translate + bind %.4f s)\n",
              load_s, best.wall, best.cpu, rows, best_sql);
  return best;
}

// Runs `body` in a child process, reports the child's peak resident memory and returns the
// best times it sent back.
Best in_child(const char* label, const std::function<Best()>& body) {
  std::fflush(stdout);
  int channel[2];
  if (pipe(channel) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    const Best best = body();
    std::fflush(stdout);
    if (write(channel[1], &best, sizeof best) != static_cast<ssize_t>(sizeof best)) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  Best best;
  const bool got = read(channel[0], &best, sizeof best) == static_cast<ssize_t>(sizeof best);
  close(channel[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s run failed\n", label);
    std::exit(1);
  }
  std::printf("%-8s peak memory %.1f MiB\n", label, usage.ru_maxrss / 1024.0);
  return best;
}

void keep_best(Best& into, const Best& run) {
  into.wall = std::min(into.wall, run.wall);
  into.cpu = std::min(into.cpu, run.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string csv = (dir / fmt::format("engine_bench_{}.csv", rows)).string();
  if (!std::filesystem::exists(csv)) {
    std::printf("generating %ld rows into %s\n", rows, csv.c_str());
    in_child("generate", [&] {
      generate(csv, rows);
      return Best{};
    });
  }
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  std::printf("rows %ld, threads %s, %d rounds, best of %d each\n", rows,
              threads > 0 ? std::to_string(threads).c_str() : "all", rounds, kRepeats);
  // The hand-written DuckDB query, and the translator's text run without the engine's layers.
  const std::string translated = torma::engine::translate_spark_sql(kSparkQuery).sql;
  Best direct, text, engine;
  for (int round = 0; round < rounds; ++round) {
    keep_best(direct, in_child("direct", [&] { return run_direct(csv, threads, kDirectQuery, "direct"); }));
    keep_best(text, in_child("text", [&] { return run_direct(csv, threads, translated, "text"); }));
    keep_best(engine, in_child("engine", [&] { return run_engine(csv, threads); }));
  }
  std::printf("best     direct %.3f s (cpu %.3f s)  text %.3f s (cpu %.3f s)  engine %.3f s (cpu %.3f s)\n",
              direct.wall, direct.cpu, text.wall, text.cpu, engine.wall, engine.cpu);
  std::printf("ratio    text/direct %.3f (cpu %.3f)  engine/direct %.3f (cpu %.3f)  engine/text %.3f (cpu %.3f)\n",
              text.wall / direct.wall, text.cpu / direct.cpu, engine.wall / direct.wall, engine.cpu / direct.cpu,
              engine.wall / text.wall, engine.cpu / text.cpu);
  return 0;
}
