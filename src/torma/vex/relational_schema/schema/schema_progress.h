#pragma once
// What schema creation and table profiling need of a progress object and of the user's
// exploration settings. Both are abstract: the job's progress reporter and the settings
// record implement them, so this module does not depend on either.
#include <string>
#include <string_view>

#include "torma/common/json.h"

namespace torma::vex {

// Receives the percentage reached by a long step, with its state (a ProgressState member)
// and a message for the user.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void set_progress(std::string_view state, double percent, const std::string& message) = 0;
};

// The user's exploration settings as schema creation reads them.
class EffectiveSettings {
 public:
  virtual ~EffectiveSettings() = default;
  // The user's value of the setting when the settings list gives one, else the registered
  // default of that setting.
  virtual common::Json get_effective_setting_value(const std::string& setting_name) const = 0;
};

}  // namespace torma::vex
