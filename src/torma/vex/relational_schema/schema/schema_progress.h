#pragma once
// What schema creation and table profiling need of a progress object and of the user's
// exploration settings. Both are abstract: the job's progress reporter and the settings
// record implement them, so this module does not depend on either.
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"

namespace torma::vex {

// The progress interface of every long step (common/progress_reporter.h), under the name
// schema creation has always used.
using ProgressReporter = common::ProgressReporter;

// The user's exploration settings as schema creation reads them.
class EffectiveSettings {
 public:
  virtual ~EffectiveSettings() = default;
  // The user's value of the setting when the settings list gives one, else the registered
  // default of that setting.
  virtual common::Json get_effective_setting_value(const std::string& setting_name) const = 0;
};

}  // namespace torma::vex
