#include "torma/engine/memory_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torma/engine/duckdb_handles.h"
#include "torma/engine/frame.h"
#include "torma/engine/frame_duckdb.h"
#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"

namespace torma::engine {
namespace {

TEST(MemoryLedger, ReadsTheEnginesMemorySizes) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"4GB", 4000000000LL},      {"4gb", 4000000000LL},  {"512MiB", 536870912LL}, {"1.5 GB", 1500000000LL},
      {"100000B", 100000},        {"100000", 100000},     {"2 KiB", 2048},         {"3TB", 3000000000000LL},
      {"80%", std::nullopt},      {"", std::nullopt},     {"GB", std::nullopt},    {"4 parsecs", std::nullopt},
      {"1.2.3GB", std::nullopt}};
  for (const auto& [text, bytes] : cases) EXPECT_EQ(memory_ledger::parse_memory_size(text), bytes) << text;
}

// The engine's memory limit as the engine writes it, for a limit of `bytes`.
std::string limit_text(std::int64_t bytes) {
  const auto plain = Session::create();
  const Connection connection = plain->connect();
  const std::string set = "SET memory_limit = '" + std::to_string(bytes) + "B'";
  run_statement(connection.get(), set, set);
  return frame_from_duckdb_query(connection.get(), "SELECT current_setting('memory_limit')").column(0).at(0).as_string();
}

Series column_of_bytes(const std::string& name, std::int64_t bytes) {
  return Series::int64(name, std::vector<int64_t>(static_cast<std::size_t>(bytes / 8), 1));
}

// Frames held outside the engine count against the session's limit: the engine's own limit is
// the user's less a fifth less what they hold (a copy of a frame shares its cells and holds
// nothing more), never under a quarter of it, and comes back as they are let go.
TEST(MemoryLedger, TheEnginesLimitMakesRoomForTheFramesHeld) {
  constexpr std::int64_t LIMIT = 200'000'000;
  SessionOptions options;
  options.memory_limit = "200MB";
  options.threads = 1;
  SQLContext ctx(Session::create(options));
  const auto engine_limit = [&] { return test::rows_text(ctx.sql("SELECT current_setting('memory_limit')")); };
  const std::int64_t before = memory_ledger::held();
  EXPECT_EQ(engine_limit(), limit_text(LIMIT - LIMIT / 5 - before));
  {
    const Frame small({column_of_bytes("a", 40'000'000)});
    EXPECT_EQ(engine_limit(), limit_text(LIMIT - LIMIT / 5 - memory_ledger::held()));
    const Frame copy = small;
    const Frame selected = copy.select({"a", "a"});
    EXPECT_EQ(memory_ledger::held() - before, 40'000'000);
    EXPECT_EQ(engine_limit(), limit_text(LIMIT - LIMIT / 5 - memory_ledger::held()));
    {
      const Frame large({column_of_bytes("b", 160'000'000)});
      EXPECT_EQ(engine_limit(), limit_text(LIMIT / 4));
      // The engine still runs within what is left to it.
      EXPECT_EQ(test::rows_text(ctx.sql("SELECT count(*) FROM (SELECT range % 500000 AS k, count(*) AS n FROM range(2000000) GROUP BY k)")), "500000");
    }
    EXPECT_EQ(engine_limit(), limit_text(LIMIT - LIMIT / 5 - memory_ledger::held()));
  }
  EXPECT_EQ(engine_limit(), limit_text(LIMIT - LIMIT / 5 - memory_ledger::held()));
  EXPECT_EQ(memory_ledger::held(), before);
}

// Frames count against every open session with a limit; a session without one is left alone,
// and a stopped session is no longer told.
TEST(MemoryLedger, EverySessionWithALimitIsTold) {
  SessionOptions options;
  options.memory_limit = "100MB";
  SQLContext limited(Session::create(options));
  SQLContext stopped(Session::create(options));
  SQLContext unlimited(Session::create());
  const std::string unlimited_before = test::rows_text(unlimited.sql("SELECT current_setting('memory_limit')"));
  stopped.session()->stop();
  {
    const Frame held({column_of_bytes("a", 30'000'000)});
    EXPECT_EQ(test::rows_text(limited.sql("SELECT current_setting('memory_limit')")),
              limit_text(80'000'000 - memory_ledger::held()));
    EXPECT_EQ(test::rows_text(unlimited.sql("SELECT current_setting('memory_limit')")), unlimited_before);
  }
  EXPECT_EQ(test::rows_text(limited.sql("SELECT current_setting('memory_limit')")),
            limit_text(80'000'000 - memory_ledger::held()));
}

}  // namespace
}  // namespace torma::engine
