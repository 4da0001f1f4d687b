#include "torma/engine/spark_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "torma/common/error.h"
#include "torma/common/logging.h"

namespace torma::engine {
namespace {

TEST(SparkSession, SettingsLifecycleAndCallbacks) {
  if (auto s = SparkSession::active()) s->stop();
  auto builder = SparkSession::builder();
  builder.config("a", "1").config("b", "2").config("a", "3").master("local[2]");
  auto session = builder.get_or_create();
  EXPECT_EQ(session->get_all(), (SparkSession::Settings{{"a", "3"}, {"b", "2"}, {"spark.master", "local[2]"}}));
  EXPECT_EQ(session->engine()->options().threads, 2);
  // A second builder gets the running session, with its settings recorded on it.
  auto again = SparkSession::builder().config("c", "4").get_or_create();
  EXPECT_EQ(again, session);
  EXPECT_EQ(session->conf_get("c"), "4");
  EXPECT_EQ(session->conf_get("missing"), std::nullopt);
  // Views of the session's context are seen by every handle on it, not by a new session.
  session->sql_context().create_or_replace_temp_view("v", session->sql_context().sql("SELECT 1 AS x"));
  EXPECT_TRUE(again->sql_context().table_exists("v"));
  EXPECT_FALSE(session->new_sql_context().table_exists("v"));

  std::vector<int> ran;
  auto one = [&] { ran.push_back(1); };
  session->add_stop_callback(one);
  session->add_stop_callback([&] { ran.push_back(2); });
  session->add_stop_callback(one);
  session->stop();
  session->stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(session->stopped());
  EXPECT_EQ(SparkSession::active(), nullptr);
  auto fresh = SparkSession::builder().get_or_create();
  EXPECT_NE(fresh, session);
  fresh->stop();
}

TEST(SparkSession, EngineOptionsFromSettings) {
  struct Case {
    SparkSession::Settings settings;
    int threads;
    std::string memory;
  };
  for (const auto& c : std::vector<Case>{{{{"spark.master", "local[3]"}}, 3, ""},
                                        {{{"spark.master", "local[*]"}}, 0, ""},
                                        {{{"spark.master", "yarn"}, {"spark.driver.memory", "4g"}}, 0, "4GiB"},
                                        {{{"spark.executor.memory", "512m"}}, 0, "512MiB"},
                                        {{{"spark.driver.memory", "1024"}}, 0, "1024B"}}) {
    const auto options = session_options_for(c.settings);
    EXPECT_EQ(options.threads, c.threads);
    EXPECT_EQ(options.memory_limit, c.memory);
  }
  EXPECT_EQ(session_options_for({{"spark.local.dir", "/scratch"}}).temp_directory, "/scratch");
  EXPECT_THROW(session_options_for({{"spark.driver.memory", "lots"}}), common::ValueError);
  EXPECT_THROW(session_options_for({{"spark.sql.session.timeZone", "Europe/Paris"}}), common::ValueError);
  EXPECT_NO_THROW(session_options_for({{"spark.sql.session.timeZone", "UTC"}}));
}

// TORMA_THREADS gives the thread count where the master gives none; a local[N] master wins.
// Either is capped at the threads the machine runs at once, with a warning naming it.
TEST(SparkSession, ThreadsFromTheEnvironment) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  ASSERT_GT(cores, 0);
  constexpr int ALL = 1 << 30;  // more than any machine has: the machine's count
  struct Case {
    const char* value;  // nullptr: unset
    std::string master;
    int threads;        // -1: refused
  };
  for (const auto& c : std::vector<Case>{{nullptr, "", 0},
                                        {"", "", 0},
                                        {"1", "", 1},
                                        {"12", "yarn", 12},
                                        {"3", "local[*]", 3},
                                        {"3", "local[2]", 2},
                                        {"0", "", -1},
                                        {"-2", "", -1},
                                        {"1.5", "", -1},
                                        {" 4", "", -1},
                                        {"all", "", -1},
                                        {"99999999", "", -1},
                                        {"100000", "", ALL},
                                        {"2000", "yarn", ALL},
                                        {"1", "local[999999]", ALL}}) {
    if (c.value) {
      ::setenv("TORMA_THREADS", c.value, 1);
    } else {
      ::unsetenv("TORMA_THREADS");
    }
    SparkSession::Settings settings;
    if (!c.master.empty()) settings.emplace_back("spark.master", c.master);
    const std::string label = c.value ? c.value : "(unset)";
    if (c.threads < 0) {
      EXPECT_THROW(session_options_for(settings), common::ValueError) << label;
      continue;
    }
    const common::LogCapture logs("torma.engine", common::WARNING);
    EXPECT_EQ(session_options_for(settings).threads, std::min(c.threads, cores)) << label;
    const auto warning = logs.find_containing("; the machine runs " + std::to_string(cores) + " at once: using");
    EXPECT_EQ(warning.has_value(), c.threads > cores) << label;
    if (warning && c.master.starts_with("local[")) EXPECT_NE(warning->message.find(c.master), std::string::npos);
    if (warning && !c.master.starts_with("local[")) EXPECT_NE(warning->message.find("TORMA_THREADS asks for"), std::string::npos);
  }
  ::unsetenv("TORMA_THREADS");
}

}  // namespace
}  // namespace torma::engine
