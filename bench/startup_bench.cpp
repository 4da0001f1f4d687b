// The prediction job's fixed costs phase by phase: the churn example's pipeline is stored once
// by the creation job, then the prediction job runs repeatedly in this process over a primary
// table of one customer (or of the rows given), and each phase it records is reported as its
// minimum and median over the runs. Meant for comparing two builds run in turn on a noisy
// machine (run_startup_bench.sh), where the minimum shows a change that the median hides.
//
//   startup_bench <work folder> [runs (30)] [primary rows (1)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "job_bench_support.h"
#include "torma/common/phase_times.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"
#include "torma/orn/scoring_task/scoring_task.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <work folder> [runs] [primary rows]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  const int wanted = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path source = TORMA_SOURCE_DIR;
  std::istringstream rows(bench::read_text(source / "examples" / "churn" / "customers_new.csv"));
  std::string line;
  std::getline(rows, line);
  const fs::path primary = work / "customers_some.csv";
  std::ofstream out(primary);
  out << line << "\n";
  for (int i = 0; i < wanted && std::getline(rows, line); ++i) out << line << "\n";
  out.close();

  const std::vector<std::pair<std::string, std::string>> primary_file = {
      {"examples/churn/customers_new.csv", primary.string()}};
  bench::run_job<torma::orn::recipe_draft_task::TormaOrnCreatePipeline>(
      bench::example_config("create.txtpb", work, primary_file));
  const fs::path predict = bench::example_config("predict.txtpb", work, primary_file);
  bench::run_job<torma::orn::scoring_task::TormaPredictionExecutePipeline>(predict);  // warm-up

  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> samples;
  for (int i = 0; i < runs; ++i) {
    torma::common::reset_phase_times();
    const auto start = bench::Clock::now();
    bench::run_job<torma::orn::scoring_task::TormaPredictionExecutePipeline>(predict);
    const double whole = bench::seconds_since(start) * 1000;
    for (const auto& [phase, seconds] : torma::common::phase_times()) {
      if (!samples.count(phase)) order.push_back(phase);
      samples[phase].push_back(seconds * 1000);
    }
    if (!samples.count("(the whole job)")) order.push_back("(the whole job)");
    samples["(the whole job)"].push_back(whole);
  }
  std::printf("%-52s %8s %8s  (%d runs)\n", "phase", "min ms", "median", runs);
  for (const auto& phase : order) {
    auto values = samples[phase];
    std::sort(values.begin(), values.end());
    std::printf("%-52s %8.2f %8.2f\n", phase.c_str(), values.front(), values[values.size() / 2]);
  }
  return 0;
}
