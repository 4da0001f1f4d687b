#include "torma/common/phase_times.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace torma::common {
namespace {

struct Phases {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> seconds;
};

Phases& phases() {
  static Phases* p = new Phases;  // never destroyed: timers may end during static teardown
  return *p;
}

}  // namespace

PhaseTimer::~PhaseTimer() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  Phases& p = phases();
  std::lock_guard lock(p.mutex);
  for (auto& [name, total] : p.seconds) {
    if (name == phase_) {
      total += seconds;
      return;
    }
  }
  try {
    p.seconds.emplace_back(phase_, seconds);
  } catch (...) {
    // A phase that cannot be recorded is left out; the work it timed is done.
  }
}

std::vector<std::pair<std::string, double>> phase_times() {
  Phases& p = phases();
  std::lock_guard lock(p.mutex);
  return p.seconds;
}

void reset_phase_times() {
  Phases& p = phases();
  std::lock_guard lock(p.mutex);
  p.seconds.clear();
}

void report_phase_times_to_environment() {
  const char* path = std::getenv("TORMA_PHASE_TIMES");
  if (!path || !*path) return;
  std::FILE* out = std::fopen(path, "a");
  if (!out) return;
  for (const auto& [name, seconds] : phase_times()) std::fprintf(out, "%s\t%.3f\n", name.c_str(), seconds * 1000);
  std::fclose(out);
}

}  // namespace torma::common
