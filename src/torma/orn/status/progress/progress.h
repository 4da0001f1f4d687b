#pragma once
// The job's progress reporter. Every report goes to two places: the progress service (through
// the platform API client, which records the request when no service is named) and the
// console, as a bar on a terminal or as one JSON line per report otherwise. A failing progress
// service never fails the job: the first failure is logged as a warning, later ones are
// dropped, and the console display goes on.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"
#include "torma/orn/common/api/api_client.h"

namespace torma::orn::progress {

// Where and how reports are shown. `terminal` draws a bar that rewrites its line.
struct ConsoleDisplay {
  std::ostream* out = nullptr;  // none: no console display
  bool terminal = false;
  // Standard error, as a bar when it is a terminal.
  static ConsoleDisplay standard_error();
};

class Progress : public common::ProgressReporter {
 public:
  Progress(api::ServiceSettings service, std::string pid, std::string uid, std::string command,
           ConsoleDisplay display = ConsoleDisplay::standard_error());

  void set_progress(std::string_view state, double percent, const std::string& message) override;
  // A new phase: the command of `request` ("command" key, kept when absent) and 0 percent.
  void reset(const common::Json& request);

  const std::string& command() const { return command_; }
  double percent() const { return percent_; }
  const std::string& state() const { return state_; }

 private:
  void show();

  api::BaseAPIClientWrapper client_;
  std::string pid_, uid_, command_;
  ConsoleDisplay display_;
  double percent_ = 0;
  std::string state_, message_;
  bool service_failed_ = false;
};

// What the jobs hold: forwards to the job's Progress, with the short forms the jobs use.
class TormaProxyProgress : public common::ProgressReporter {
 public:
  explicit TormaProxyProgress(std::shared_ptr<Progress> progress);

  void set_progress(std::string_view state, double percent, const std::string& message) override;
  void set_progress(double percent) { set_progress("", percent, ""); }
  void reset(const common::Json& request) { progress_->reset(request); }
  Progress& progress() { return *progress_; }

 private:
  std::shared_ptr<Progress> progress_;
};

// Takes every report and keeps none: for work whose progress nobody follows.
class ProgressSink : public common::ProgressReporter {
 public:
  void set_progress(std::string_view, double, const std::string&) override {}
};

}  // namespace torma::orn::progress
