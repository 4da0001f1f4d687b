// Reports progress from 0 to 100 and succeeds, or fails when the request says "fail" (with
// "wrapped": raising a setup error in place of the error that caused it).
#include <exception>

#include "torma/common/error.h"
#include "torma/orn/job_frame/job_frame.h"

namespace {

using namespace torma::orn::job_frame;

class FrameJob : public JobFrame {
 public:
  using JobFrame::JobFrame;

 protected:
  std::optional<v1::Success> _run(const v1::TormaORNInputConfig&) override {
    for (double percent : {0.0, 50.0, 100.0}) progress->set_progress("", percent, "Working");
    if (request.value("fail", false) && request.value("wrapped", false)) {
      try {
        throw torma::common::KeyError("'orders': the table has no exploration metadata");
      } catch (const torma::common::Error&) {
        std::throw_with_nested(torma::common::RuntimeError("An error occurred during setup"));
      }
    }
    if (request.value("fail", false)) throw torma::common::ValueError("asked to fail");
    return v1::Success();
  }
};

}  // namespace

PASK_EXPORT_JOB(FrameJob)
