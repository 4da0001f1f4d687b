#pragma once
// What every long step needs of a progress object: the percentage reached, with a state (a
// ProgressState member, empty when the step gives none) and a message for the user (may be
// empty). The job's reporter, the test recorders and the discarding sink implement it, so no
// step depends on where the reports go.
#include <string>
#include <string_view>

namespace torma::common {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void set_progress(std::string_view state, double percent, const std::string& message) = 0;
};

}  // namespace torma::common
