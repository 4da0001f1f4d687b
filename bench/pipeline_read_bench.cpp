// Reading a stored pipeline as the prediction job reads it (the job's own reading, repeated in
// one process): the stored bytes read and parsed, the seal checked and the pipeline built from
// the message. The pipeline is the churn example's, stored once by the creation job, or the
// pipeline.pb given. Reports the median and the fastest run of the whole reading and of its
// phases, and a digest of the pipeline's dict form, which stays the same whatever the speed.
//
//   pipeline_read_bench <work folder> [runs (200)] [pipeline.pb]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "job_bench_support.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "torma/common/phase_times.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"
#include "torma/orn/scoring_task/scoring_task.h"

namespace fs = std::filesystem;

namespace {

void print(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-44s median %7.3f ms   fastest %7.3f ms\n", name.c_str(), ms[ms.size() / 2], ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipeline_read_bench <work folder> [runs] [pipeline.pb]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  fs::path stored;
  if (argc > 3) {
    stored = fs::absolute(argv[3]);
  } else {
    fs::remove_all(work);
    fs::create_directories(work);
    bench::run_job<torma::orn::recipe_draft_task::TormaOrnCreatePipeline>(bench::example_config("create.txtpb", work));
    stored = work / "pipeline.pb";
  }
  std::printf("stored pipeline: %s (%ju bytes)\n", stored.string().c_str(), static_cast<std::uintmax_t>(fs::file_size(stored)));
  qv_protobuf::torma_orn::v1::TormaORNInputConfig config;
  config.set_quarn_pipeline_location(stored.string());

  using Job = torma::orn::scoring_task::TormaPredictionExecutePipeline;
  std::vector<double> whole;
  std::map<std::string, std::vector<double>> phases;
  std::string form;
  for (int i = 0; i < runs; ++i) {
    torma::common::reset_phase_times();
    const auto start = bench::Clock::now();
    {
      const torma::pipeline::Pipeline pipeline = Job::_get_legacy_pipeline(config);
      whole.push_back(bench::seconds_since(start) * 1000);
      if (i == 0) form = pipeline.to_dict().dump();
    }
    double inside = 0;
    for (const auto& [phase, seconds] : torma::common::phase_times()) {
      phases[phase].push_back(seconds * 1000);
      inside += seconds * 1000;
    }
    phases["(reading and parsing the bytes, releasing the message)"].push_back(whole.back() - inside);
  }
  std::printf("reading the stored pipeline, %d runs:\n", runs);
  print("the whole reading", whole);
  for (const auto& [phase, ms] : phases) print(phase, ms);
  std::printf("digest of the pipeline's dict form: %s\n", torma::orn::storage::sha256_hex(form).c_str());
  return 0;
}
