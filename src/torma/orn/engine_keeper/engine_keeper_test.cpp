#include "torma/orn/engine_keeper/engine_keeper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "torma/common/exceptions.h"
#include "torma/engine/frame.h"
#include "torma/common/logging.h"
#include "torma/orn/common/fault_types/fault_types.h"

namespace torma::orn::engine_keeper {
namespace {
namespace fs = std::filesystem;
using common::Json;

class Recorder : public common::ProgressReporter {
 public:
  void set_progress(std::string_view, double percent, const std::string&) override { percents.push_back(percent); }
  std::vector<double> percents;
};

class EngineKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torma_keeper_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "customers.csv") << "customer_id,churn\n1,0\n2,1\n3,0\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  v1::TormaORNInputConfig config(const std::string& file) const {
    v1::TormaORNInputConfig config;
    auto* source = config.mutable_source_config();
    source->set_primary_table_name("customers");
    source->set_project_name("churn");
    auto& table = (*source->mutable_data_source_configs())["customers"];
    table.set_type("csv");
    (*table.mutable_config())["path"] = "\"" + (dir_ / file).string() + "\"";
    return config;
  }
  fs::path dir_;
};

TEST(EngineKeeperSettings, SparkConfigAndCutoffFormat) {
  v1::SourceConfig source;
  EXPECT_EQ(get_spark_config(source),
            (Json{{"spark.app.name", "TORMA"}, {"spark.sql.legacy.timeParserPolicy", "LEGACY"}}));
  source.set_project_name("churn model");
  EXPECT_EQ(get_spark_config(source)["spark.app.name"], "TORMA-churn model");

  source.set_primary_table_type_convert_map("not json");
  EXPECT_EQ(get_cutoff_format(source, std::nullopt), std::nullopt);
  EXPECT_EQ(get_cutoff_format(source, ""), std::nullopt);
  source.set_primary_table_type_convert_map(R"({"cutoff": "%Y-%m-%d"})");
  EXPECT_EQ(get_cutoff_format(source, "cutoff"), "%Y-%m-%d");
  EXPECT_THROW(get_cutoff_format(source, "other"), common::KeyError);
}

TEST_F(EngineKeeperTest, TheScopeHoldsEveryTableAndStopsTheSessionAtItsEnd) {
  const auto cfg = config("customers.csv");
  Recorder progress;
  std::shared_ptr<engine::SparkSession> session;
  {
    EngineKeeper keeper({.config = &cfg, .pid = "p1", .progress = &progress, .progress_start = 40});
    auto [sql_context, helper] = keeper.start();
    EXPECT_EQ(helper, keeper.start().second);
    EXPECT_EQ(sql_context.sql("SELECT COUNT(*) AS n FROM `customers`").collect().to_csv(), "n\n3\n");
    session = helper->spark_session;
    EXPECT_FALSE(session->stopped());
  }
  EXPECT_TRUE(session->stopped());
  ASSERT_FALSE(progress.percents.empty());
  EXPECT_EQ(progress.percents.front(), 0);  // 0 first, whatever the start of the range
}

// Each session the engine opens on a temporary folder of its own takes the next number in the
// folder's name: the number of a session opened before and one opened after the keeper tell how
// many such sessions the keeper opened.
std::optional<long> fresh_session_number(const engine::Session& session) {
  const std::string name = fs::path(session.options().temp_directory).filename().string();
  const std::string prefix = "torma-engine-" + std::to_string(::getpid()) + "-";
  if (!name.starts_with(prefix)) return std::nullopt;
  return std::stol(name.substr(prefix.size()));
}

TEST_F(EngineKeeperTest, TheKeeperOpensOneDatabaseAndItsContextIsOnIt) {
  const auto cfg = config("customers.csv");
  const auto before = fresh_session_number(*engine::Session::create());
  long keepers_fresh = 0;
  {
    EngineKeeper keeper({.config = &cfg, .pid = "p1"});
    const auto [sql_context, helper] = keeper.start();
    EXPECT_EQ(sql_context.session(), helper->spark_session->sql_context().session());
    keepers_fresh = fresh_session_number(*sql_context.session()) ? 1 : 0;
  }
  const auto after = fresh_session_number(*engine::Session::create());
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after - *before - 1, keepers_fresh);
}

TEST_F(EngineKeeperTest, AFailedReadIsLoggedAndStopsTheSession) {
  const auto cfg = config("missing.csv");
  common::LogCapture logs("torma.orn.engine_keeper");
  try {
    EngineKeeper keeper({.config = &cfg, .pid = "p1"});
    ADD_FAILURE();
  } catch (const common::DatasetReadError& error) {
    EXPECT_NE(error.message().find("customers"), std::string::npos) << error.message();
  } catch (const fault_types::VestrelError& error) {
    EXPECT_EQ(error.message(), "An error occurred during Quarn setup");
  }
  const auto record = logs.find("Error occurred while creating sql context");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->extras["pid"], "p1");
  EXPECT_EQ(engine::SparkSession::active(), nullptr);
}

}  // namespace
}  // namespace torma::orn::engine_keeper
