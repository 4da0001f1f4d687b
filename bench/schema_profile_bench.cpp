// Table profiling benchmark: profiles a generated secondary table of 20 columns (ids, join
// keys, numbers, small integers, categories, free text and dates) the way schema creation
// does, and reports the time, the peak memory and the rows of the detection sample. Each size
// runs in a child process, so its peak memory is its own. Profiling reads a bounded sample,
// so the cost should stay nearly flat as the table grows past the sample size.
//
//   schema_profile_bench [rows ...]      (default: 100000 1000000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/detect/detect_date_metadata.h"
#include "torma/vex/relational_schema/table/table_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

// 20 columns over range(rows).
std::string table_sql(long long rows) {
  return "SELECT i AS id, i % 5000 AS customer_id,"
         " (i * 7919 % 100000) / 100.0 AS n1, (i * 104729 % 1000) / 10.0 AS n2,"
         " (i % 977) * 1.5 AS n3, (i % 331) / 3.0 AS n4, (i * 31 % 7001) / 7.0 AS n5,"
         " (i % 50000) * 0.01 AS n6,"
         " CAST(i % 7 AS INT) AS k1, CAST(i % 3 AS INT) AS k2, CAST(i % 40 AS INT) AS k3,"
         " CAST(i % 2 AS INT) AS k4,"
         " concat('c', CAST(i % 13 AS STRING)) AS c1, concat('s', CAST(i % 5 AS STRING)) AS c2,"
         " concat('r', CAST(i % 29 AS STRING)) AS c3, concat('c', CAST(i % 13 AS STRING)) AS c4,"
         " concat('z', CAST(i % 1000 AS STRING)) AS c5,"
         " concat('order note number ', CAST(i AS STRING), ' for customer ',"
         " CAST(i % 5000 AS STRING)) AS note,"
         " date_add(DATE '2020-01-01', CAST(i % 1000 AS INT)) AS d1,"
         " date_add(DATE '2021-06-01', CAST(i % 97 AS INT)) AS d2"
         " FROM range(" +
         std::to_string(rows) + ") t(i)";
}

void run(long long rows) {
  torma::engine::SQLContext context;
  context.create_or_replace_temp_view("`orders`", context.sql(table_sql(rows)));
  const auto df = context.table("`orders`");
  const long long count = df.count();

  const auto sample =
      torma::vex::subsample_df(df, count, torma::vex::DATATYPE_DETECTION_SAMPLE_SIZE);
  const long long sample_rows = sample.second;
  // Whether two queries on the sample see the same rows tells whether the detectors all look
  // at one sample.
  const auto draw = [&] {
    return sample.first.select_expr({"CAST(sum(id) AS BIGINT) AS s"}).collect()[std::string("s")].at(0).as_int();
  };
  const bool repeatable = draw() == draw();

  const auto start = Clock::now();
  torma::vex::TableProfileArgs args;
  args.time_index = std::vector<std::string>{"d1", "%Y-%m-%d"};
  args.max_catstats_composition_allowed = 30;
  const auto table = torma::vex::create_table(df, count, "orders", args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "rows=%lld columns=%zu sample_rows=%lld sample_repeatable=%s profile_seconds=%.3f "
      "peak_rss_mb=%.1f\n",
      count, table->columns->size(), sample_rows, repeatable ? "yes" : "no", seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (const long long rows : sizes) {
    const pid_t child = fork();
    if (child == 0) {
      run(rows);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "profiling %lld rows failed\n", rows);
      return 1;
    }
  }
  return 0;
}
