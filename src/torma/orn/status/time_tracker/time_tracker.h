#pragma once
// Timing of a job's stages. A stage is timed from start(metric) to finish(metric), or by the
// scope of track_time(metric), which closes on success and on error alike and lets every
// error pass. save_stats sends the closed periods to the platform's statistics service.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"
#include "torma/orn/common/api/api_client.h"

namespace torma::orn::time_tracker {

// The timed periods of the relationship assessment after a pipeline's execution.
struct PostTormaRQATimeTracking {
  static constexpr std::string_view TOTAL = "torma_rqa_total";
  static constexpr std::string_view SAMPLE_PRIMARY = "torma_rqa_sample_primary";
  static constexpr std::string_view PIPELINE_GENERATE = "torma_rqa_pipeline_generate";
  static constexpr std::string_view PIPELINE_EXECUTE = "torma_rqa_pipeline_execute";
  static constexpr std::string_view SUMMARISE_RESULTS = "torma_rqa_summarise_results";
  // What save_stats sends, in this order.
  static const std::vector<std::string> periods;
};

class TimeTracker {
 public:
  using Clock = std::chrono::steady_clock;

  TimeTracker(std::string pid, std::string uid);

  void start(std::string_view metric);
  // Closes the open period of `metric`; a metric never started is ignored.
  void finish(std::string_view metric);
  // Seconds of the closed period of `metric`, if any.
  std::optional<double> seconds(std::string_view metric) const;

  template <typename Stage>
  auto track_time(std::string_view metric, Stage&& stage) -> decltype(stage()) {
    start(metric);
    struct Close {
      TimeTracker* tracker;
      std::string metric;
      ~Close() { tracker->finish(metric); }
    } close{this, std::string(metric)};
    return stage();
  }

  // Sends {"pid", "uid", "assessment_id", "periods": {metric: seconds}} for the closed
  // periods among `periods`. Nothing is sent when metrics are disabled; with profiling
  // disabled only the first period is sent.
  void save_stats(const std::vector<std::string>& periods, const api::BaseAPIClientWrapper& api_client,
                  bool profiling_disabled = false, bool metrics_disabled = false,
                  const std::string& assessment_id = "") const;

 private:
  std::string pid_, uid_;
  std::map<std::string, Clock::time_point, std::less<>> open_;
  std::map<std::string, double, std::less<>> closed_;
};

}  // namespace torma::orn::time_tracker
