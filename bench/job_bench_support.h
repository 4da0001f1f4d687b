#pragma once
// What the job benchmarks share: the shipped example configurations rewritten for a work folder,
// and running one job in this process as the host does (a failed job ends the benchmark).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pask/job.h"

namespace bench {

inline std::string read_text(const std::filesystem::path& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// examples/churn/jobs/<name> with its outputs under `work`, the example's files by absolute path
// and each (from, to) of `replacements` applied after those, written to work/<name>.
inline std::filesystem::path example_config(const std::string& name, const std::filesystem::path& work,
                                            const std::vector<std::pair<std::string, std::string>>& replacements = {}) {
  const std::filesystem::path source = TORMA_SOURCE_DIR;
  std::string text = read_text(source / "examples" / "churn" / "jobs" / name);
  replace_all(text, "build/demo/churn", work.string());
  for (const auto& [from, to] : replacements) replace_all(text, from, to);
  replace_all(text, "examples/churn/", (source / "examples" / "churn").string() + "/");
  const std::filesystem::path path = work / name;
  std::ofstream(path) << text;
  return path;
}

template <class Job>
void run_job(const std::filesystem::path& config_path) {
  Job job(pask::Context({"-c", config_path.string()}, {}));
  std::exception_ptr failure;
  if (pask::execute(job, &failure) != pask::JobOutcome::SUCCEEDED) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "job failed: %s\n", e.what());
    }
    std::exit(1);
  }
}

}  // namespace bench
