#include "torma/orn/status/progress/progress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "torma/common/pyjson.h"
#include "torma/orn/common/api/test_server.h"

namespace torma::orn::progress {
namespace {

using common::Json;

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(common::pyjson::loads(line));
  return lines;
}

TEST(Progress, ReportsReachTheServiceAndTheConsoleAlike) {
  api::testing::LoopbackServer server;
  std::ostringstream console;
  auto progress = std::make_shared<Progress>(api::ServiceSettings{server.base_url(), "tok"}, "p/1", "u1",
                                             "torma_orn_recipe", ConsoleDisplay{&console, false});
  TormaProxyProgress proxy(progress);
  proxy.set_progress("TYPE_DETECTION", 12.5, "Profiling orders");
  proxy.set_progress(140);  // clamped
  proxy.reset(Json{{"command", "torma_orn_execute"}, {"target", nullptr}});
  EXPECT_EQ(progress->percent(), 0);
  proxy.set_progress(0);

  const auto lines = json_lines(console.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Json{{"command", "torma_orn_recipe"},
                            {"percent", 12.5},
                            {"state", "TYPE_DETECTION"},
                            {"message", "Profiling orders"}}));
  EXPECT_EQ(lines[1]["percent"], 100.0);
  EXPECT_EQ(lines[2]["command"], "torma_orn_execute");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/progress/p%2F1");
  const Json first = common::pyjson::loads(requests[0].body);
  EXPECT_EQ(first["uid"], "u1");
  EXPECT_EQ(first["percent"], 12.5);
  EXPECT_TRUE(common::pyjson::loads(requests[2].body)["state"].is_null());
}

TEST(Progress, ATerminalGetsOneRewrittenBarLine) {
  std::ostringstream console;
  Progress progress({}, "p1", "u1", "cmd", ConsoleDisplay{&console, true});
  progress.set_progress("LOADING", 50, "Reading");
  progress.set_progress("", 100, "");
  const std::string text = console.str();
  EXPECT_NE(text.find("\r[###############               ]  50.0% LOADING: Reading"), std::string::npos);
  EXPECT_NE(text.find("\r[##############################] 100.0%"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Progress, AFailingServiceNeverFailsTheJob) {
  api::testing::LoopbackServer server;
  server.answer_with(503);
  std::ostringstream console;
  Progress progress({server.base_url(), "tok"}, "p1", "u1", "cmd", ConsoleDisplay{&console, false});
  EXPECT_NO_THROW(progress.set_progress("", 10, ""));
  EXPECT_NO_THROW(progress.set_progress("", 20, ""));
  EXPECT_EQ(json_lines(console.str()).size(), 2u);
  EXPECT_EQ(progress.percent(), 20);
}

TEST(Progress, TheSinkKeepsNothing) {
  ProgressSink sink;
  common::ProgressReporter& reporter = sink;
  EXPECT_NO_THROW(reporter.set_progress("STATE", 50, "message"));
}

}  // namespace
}  // namespace torma::orn::progress
