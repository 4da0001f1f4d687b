#include "torma/orn/status/time_tracker/time_tracker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::orn::time_tracker {
namespace {

using common::Json;
using M = PostTormaRQATimeTracking;

std::vector<Json> recorded(const std::filesystem::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(common::pyjson::loads(line));
  return lines;
}

TEST(TimeTracker, ScopesCloseOnSuccessAndOnError) {
  TimeTracker tracker("p1", "u1");
  EXPECT_EQ(tracker.track_time(M::SAMPLE_PRIMARY, [] { return 3; }), 3);
  EXPECT_THROW(tracker.track_time(M::PIPELINE_EXECUTE, []() -> int { throw common::ValueError("x"); }),
               common::ValueError);
  EXPECT_TRUE(tracker.seconds(M::SAMPLE_PRIMARY).has_value());
  EXPECT_TRUE(tracker.seconds(M::PIPELINE_EXECUTE).has_value());
  tracker.start(M::TOTAL);
  EXPECT_FALSE(tracker.seconds(M::TOTAL).has_value());  // still open
  tracker.finish(M::SUMMARISE_RESULTS);                  // never started: ignored
  EXPECT_FALSE(tracker.seconds(M::SUMMARISE_RESULTS).has_value());
}

TEST(TimeTracker, SavedStatisticsFollowTheSwitches) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("torma_time_stats_" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  api::BaseAPIClientWrapper client({"", "", path});
  TimeTracker tracker("p1", "u1");
  tracker.start(M::TOTAL);
  tracker.track_time(M::SAMPLE_PRIMARY, [] {});
  tracker.finish(M::TOTAL);
  tracker.save_stats(M::periods, client, false, false, "5f0c1b2a3d4e5f6a7b8c9d0e");
  tracker.save_stats(M::periods, client, true, false);
  tracker.save_stats(M::periods, client, false, true);
  const auto lines = recorded(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["route"], "time_stats/p1");
  const Json& first = lines[0]["payload"];
  EXPECT_EQ(first["assessment_id"], "5f0c1b2a3d4e5f6a7b8c9d0e");
  std::vector<std::string> keys;
  for (const auto& [key, value] : first["periods"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{std::string(M::TOTAL), std::string(M::SAMPLE_PRIMARY)}));
  EXPECT_EQ(lines[1]["payload"]["periods"].size(), 1u);
  EXPECT_TRUE(lines[1]["payload"]["assessment_id"].is_null());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace torma::orn::time_tracker
