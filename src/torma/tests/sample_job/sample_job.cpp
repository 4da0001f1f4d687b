// A job module used by the host's tests: "--fail" makes run() throw, "--raise <kind>" makes it
// raise one of the system's errors (KeyError, ValueError, bare KeyError); save_results()
// writes what happened to the file given with "--out".
#include <fstream>
#include <stdexcept>

#include "pask/job.h"
#include "torma/common/error.h"

namespace {

class SampleJob : public pask::Job {
 public:
  using pask::Job::Job;

  void run() override {
    const auto& args = context().args();
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--fail") throw std::runtime_error("sample job failed on purpose");
      if (args[i] != "--raise" || i + 1 == args.size()) continue;
      const auto& kind = args[i + 1];
      if (kind == "KeyError") throw torma::common::KeyError("'account'");
      if (kind == "ValueError") throw torma::common::ValueError("window must be negative");
      if (kind == "bare") throw torma::common::KeyError("");
    }
  }

  void save_results() override {
    const auto& args = context().args();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "--out") continue;
      std::ofstream out(args[i + 1]);
      if (auto error = error_in_flight()) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          out << "error: " << e.what() << "\n";
        }
      } else {
        out << "ok\n";
      }
    }
  }
};

}  // namespace

PASK_EXPORT_JOB(SampleJob)
