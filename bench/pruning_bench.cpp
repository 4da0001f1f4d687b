// Pruning benchmark: a sampled feature frame of 200,000 rows and 500 candidate columns
// (numbers, integers, texts, a few constant columns and a few duplicates of others) pruned the
// way result gathering does, with the time of the whole pruning, the share spent in duplicate
// detection and the peak memory; then the comparable work in plain DuckDB (the distinct count
// of every column of the same table) and the ratio.
//
//   pruning_bench [rows] [columns]      (default: 200000 500)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "duckdb.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/column_culling/column_culling.h"
#include "torma/vex/column_culling/duplicates.h"

namespace {

using Clock = std::chrono::steady_clock;
using torma::engine::Frame;
using torma::engine::Series;
using torma::engine::Value;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::peak_rss_mb;

// Column j of the frame: every 100th a constant, every 50th (from 25) a copy of the column
// before it, every 10th a short text, every 3rd an integer column, the rest floats.
Frame make_frame(std::size_t rows, std::size_t cols) {
  std::vector<Series> columns;
  columns.reserve(cols);
  static const char* words[] = {"red", "green", "blue", "amber", "violet", "grey", "teal"};
  for (std::size_t j = 0; j < cols; ++j) {
    const std::string name = "f" + std::to_string(j);
    if (j % 100 == 99) {
      columns.push_back(Series::float64(name, std::vector<double>(rows, 1.5)));
    } else if (j % 50 == 25 && j > 0) {
      Series copy = columns.back();
      copy.set_name(name);
      columns.push_back(std::move(copy));
    } else if (j % 10 == 7) {
      std::vector<Value> v;
      v.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) v.emplace_back(words[(r * (j + 3) + r / 7) % 7]);
      columns.push_back(Series::object(name, std::move(v)));
    } else if (j % 3 == 0) {
      std::vector<int64_t> v(rows);
      for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<int64_t>((r * 2654435761u + j * 97) % 1000);
      columns.push_back(Series::int64(name, std::move(v)));
    } else {
      std::vector<double> v(rows);
      for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<double>((r * 40503u + j * 7919u) % 100003) / 7.0;
      columns.push_back(Series::float64(name, std::move(v)));
    }
  }
  return Frame(std::move(columns));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const std::size_t cols = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  Frame df = make_frame(rows, cols);
  std::printf("frame: %zu rows x %zu columns, peak memory after building it %ld MB\n", rows, cols, peak_rss_mb());

  auto t0 = Clock::now();
  const auto kept = torma::vex::run_column_culling(df, {"f0"}, {});
  const double pruning_seconds = seconds_since(t0);

  // The duplicate stage again, on the columns pruning hands it (the constant ones are flagged
  // before it).
  std::vector<std::string> candidates;
  for (std::size_t j = 0; j < cols; ++j) {
    if (j % 100 != 99) candidates.push_back("f" + std::to_string(j));
  }
  t0 = Clock::now();
  const auto duplicates = torma::vex::detect_duplicated_columns(df, candidates, std::set<std::string>{"f0"});
  const double duplicate_seconds = seconds_since(t0);
  std::printf("pruning: %.3f s, %zu of %zu columns kept, %zu duplicates\n", pruning_seconds, kept.size(), cols,
              duplicates.get_duplicated_columns().size());
  std::printf("duplicate detection alone: %.3f s (%.0f %% of the pruning)\n", duplicate_seconds,
              100.0 * duplicate_seconds / pruning_seconds);
  std::printf("peak memory: %ld MB\n", peak_rss_mb());

  // The same table in plain DuckDB: count the distinct values of every column in one query.
  torma::engine::SQLContext context;
  const auto table = context.create_data_frame(df);
  std::string query = "SELECT ";
  for (std::size_t j = 0; j < cols; ++j) query += (j ? ", " : "") + std::string("count(DISTINCT f") + std::to_string(j) + ")";
  context.create_or_replace_temp_view("features", table);
  t0 = Clock::now();
  context.sql(query + " FROM features").collect();
  const double duckdb_seconds = seconds_since(t0);
  std::printf("plain DuckDB, distinct count of every column: %.3f s; ratio pruning / DuckDB: %.2f\n", duckdb_seconds,
              pruning_seconds / duckdb_seconds);
  return 0;
}
