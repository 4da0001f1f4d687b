#pragma once
// What every long step needs of a progress object: the percentage reached, with a state (a
// ProgressState member, empty when the step gives none) and a message for the user (may be
// empty). The job's reporter, the test recorders and the discarding sink implement it, so no
// step depends on where the reports go.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace torma::common {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void set_progress(std::string_view state, double percent, const std::string& message) = 0;
};

// The reports of a step that takes the part `start` to `end` of another reporter's range: the
// step's 0 to 100 percent become `start` to `end` there, under `message` when one is given (the
// step's own message otherwise). With no reporter to forward to, reports are dropped.
class ProgressRange : public ProgressReporter {
 public:
  ProgressRange(ProgressReporter* to, double start, double end, std::string message = "")
      : to_(to), start_(start), end_(end), message_(std::move(message)) {}
  void set_progress(std::string_view state, double percent, const std::string& message) override {
    if (!to_) return;
    const double within = start_ + (end_ - start_) * std::clamp(percent, 0.0, 100.0) / 100.0;
    to_->set_progress(state, within, message_.empty() ? message : message_);
  }

 private:
  ProgressReporter* to_;
  double start_, end_;
  std::string message_;
};

}  // namespace torma::common
