#pragma once
// Wall time of a job's phases (engine start-up, the engine's own open and teardown, reading the
// stored pipeline, ...), summed per phase name over the process: what the latency benchmarks
// print to say where the time goes. A phase costs two clock readings and one short lock.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace torma::common {

// Adds the time from construction to destruction to `phase` (a name that outlives the timer).
class PhaseTimer {
 public:
  explicit PhaseTimer(const char* phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

// Seconds spent in each phase since the last reset, in the order the phases first ended.
std::vector<std::pair<std::string, double>> phase_times();
void reset_phase_times();

// Writes the phase times as lines "<phase>\t<milliseconds>" to the file that the environment
// variable TORMA_PHASE_TIMES names, appending; nothing when it is unset or empty.
void report_phase_times_to_environment();

}  // namespace torma::common
