// Reports progress from 0 to 100 and succeeds, or fails when the request says "fail".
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
    if (request.value("fail", false)) throw torma::common::ValueError("asked to fail");
    return v1::Success();
  }
};

}  // namespace

PASK_EXPORT_JOB(FrameJob)
