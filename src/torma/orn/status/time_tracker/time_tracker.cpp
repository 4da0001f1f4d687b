#include "torma/orn/status/time_tracker/time_tracker.h"

namespace torma::orn::time_tracker {

const std::vector<std::string> PostTormaRQATimeTracking::periods = {
    std::string(TOTAL), std::string(SAMPLE_PRIMARY), std::string(PIPELINE_GENERATE),
    std::string(PIPELINE_EXECUTE), std::string(SUMMARISE_RESULTS)};

TimeTracker::TimeTracker(std::string pid, std::string uid) : pid_(std::move(pid)), uid_(std::move(uid)) {}

void TimeTracker::start(std::string_view metric) { open_[std::string(metric)] = Clock::now(); }

void TimeTracker::finish(std::string_view metric) {
  const auto found = open_.find(metric);
  if (found == open_.end()) return;
  closed_[std::string(metric)] = std::chrono::duration<double>(Clock::now() - found->second).count();
  open_.erase(found);
}

std::optional<double> TimeTracker::seconds(std::string_view metric) const {
  const auto found = closed_.find(metric);
  if (found == closed_.end()) return std::nullopt;
  return found->second;
}

void TimeTracker::save_stats(const std::vector<std::string>& periods, const api::BaseAPIClientWrapper& api_client,
                             bool profiling_disabled, bool metrics_disabled, const std::string& assessment_id) const {
  if (metrics_disabled) return;
  common::Json sent = common::Json::object();
  for (const auto& period : periods) {
    if (const auto value = seconds(period)) sent[period] = *value;
    if (profiling_disabled) break;
  }
  common::Json body = common::Json::object();
  body["pid"] = pid_;
  body["uid"] = uid_;
  body["assessment_id"] = assessment_id.empty() ? common::Json() : common::Json(assessment_id);
  body["periods"] = std::move(sent);
  api_client.post("time_stats/" + api::route_segment(pid_), body);
}

}  // namespace torma::orn::time_tracker
