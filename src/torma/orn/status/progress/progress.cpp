#include "torma/orn/status/progress/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"

namespace torma::orn::progress {
namespace {

constexpr int kBarWidth = 30;

common::Logger& logger() { return common::get_logger("torma.orn.status.progress"); }

}  // namespace

ConsoleDisplay ConsoleDisplay::standard_error() { return {&std::cerr, ::isatty(STDERR_FILENO) == 1}; }

Progress::Progress(api::ServiceSettings service, std::string pid, std::string uid, std::string command,
                   ConsoleDisplay display)
    : client_(std::move(service)),
      pid_(std::move(pid)),
      uid_(std::move(uid)),
      command_(std::move(command)),
      display_(display) {}

void Progress::set_progress(std::string_view state, double percent, const std::string& message) {
  percent_ = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : percent_;
  state_ = std::string(state);
  // Shown and reported: the message passes the credentials rule as every text a job writes.
  message_ = common::redact_credentials(message);
  show();
  common::Json report = common::Json::object();
  report["pid"] = pid_;
  report["uid"] = uid_;
  report["command"] = command_;
  report["state"] = state_.empty() ? common::Json() : common::Json(state_);
  report["percent"] = percent_;
  report["message"] = message_;
  try {
    client_.post("progress/" + api::route_segment(pid_), report);
  } catch (const std::exception& error) {
    if (!service_failed_) {
      service_failed_ = true;
      logger().warning(fmt::format("Progress reports cannot be delivered: {}", error.what()));
    }
  }
}

void Progress::reset(const common::Json& request) {
  if (request.is_object() && request.contains("command") && request["command"].is_string())
    command_ = request["command"].get<std::string>();
  percent_ = 0;
  state_.clear();
  message_.clear();
}

void Progress::show() {
  if (!display_.out) return;
  std::ostream& out = *display_.out;
  if (display_.terminal) {
    const int filled = static_cast<int>(std::lround(percent_ / 100.0 * kBarWidth));
    out << '\r' << '[' << std::string(filled, '#') << std::string(kBarWidth - filled, ' ') << "] "
        << fmt::format("{:5.1f}%", percent_);
    if (!state_.empty()) out << ' ' << state_;
    if (!message_.empty()) out << ": " << message_;
    out << "\x1b[K";  // clear what a longer earlier line left
    if (percent_ >= 100) out << '\n';
    out.flush();
    return;
  }
  common::Json line = common::Json::object();
  line["command"] = command_;
  line["percent"] = percent_;
  line["state"] = state_.empty() ? common::Json() : common::Json(state_);
  line["message"] = message_;
  out << common::pyjson::dumps(line) << '\n';
  out.flush();
}

TormaProxyProgress::TormaProxyProgress(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {
  if (!progress_) throw common::ValueError("TormaProxyProgress needs a progress object");
}

void TormaProxyProgress::set_progress(std::string_view state, double percent, const std::string& message) {
  progress_->set_progress(state, percent, message);
}

}  // namespace torma::orn::progress
