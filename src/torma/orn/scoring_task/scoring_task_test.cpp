#include "torma/orn/scoring_task/scoring_task.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

namespace torma::orn::scoring_task {
namespace {

using namespace job_test;

class PredictJob : public TormaPredictionExecutePipeline {
 public:
  using TormaPredictionExecutePipeline::TormaPredictionExecutePipeline;
  using TormaPredictionExecutePipeline::last_session_;
  // The engine's threads when the statements start.
  std::string statement_threads;

 protected:
  void threads_fitted(const engine::SQLContext& context) override {
    const engine::Frame threads = context.sql("SELECT CAST(current_setting('threads') AS VARCHAR) AS threads").collect();
    statement_threads = threads.column(0).at(0).as_string();
  }
};

// The prediction job's configuration: the creation job's, over new primary rows (the same
// customers at prediction points one to twelve days after their first ones).
// `target`: the churned column's values in the new rows ("" none, "-" no such column).
v1::TormaORNInputConfig predict_config(const fs::path& dir, const std::string& target = "") {
  const bool with_target = target != "-";
  std::string rows = std::string("customer_id,segment,fold,prediction_point") + (with_target ? ",churned" : "") + "\n";
  for (int c = 1; c <= 12; ++c)
    rows += fmt::format("{},consumer,T,2024-06-{:02d} 00:00:00{}\n", c, 14 + c, with_target ? "," + target : "");
  write_file(dir / "customers_new.csv", rows);
  auto config = project_config(dir);
  (*(*config.mutable_source_config()->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
      quoted((dir / "customers_new.csv").string());
  config.set_request(R"({"command": "torma_orn"})");
  config.set_torma_orn_output_location((dir / "out" / "predict_result.pb").string());
  return config;
}

struct Prediction {
  JobRun run;
  bool session_stopped = false;
};

Prediction predict(const ProjectFolder& folder, const v1::TormaORNInputConfig& config) {
  Prediction p;
  p.run = folder.run<PredictJob>(config, MODULE_NAME, [&](PredictJob& job) {
    p.session_stopped = job.last_session_ && job.last_session_->stopped();
  });
  return p;
}

void create_pipeline(const ProjectFolder& folder) {
  const JobRun run =
      folder.run<recipe_draft_task::TormaOrnCreatePipeline>(project_config(folder.dir()), recipe_draft_task::MODULE_NAME);
  ASSERT_FALSE(run.failure) << run.error_message();
}

// The engine opens on one thread only when the sources' local files are small in all (a
// megabyte); the statements run on one thread only when the tables hold few rows (20000), and
// otherwise on all the session's threads, whatever it opened on. The features are the same.
TEST(PredictionJob, OpensOnOneThreadOnlyForSmallFilesAndRunsOnAllForManyRows) {
  ProjectFolder folder("predict_threads");
  create_pipeline(folder);
  // `rows` new primary rows of the first customer, each `pad` characters longer in its
  // segment; beside them, when `extra` is not 0, a data source the pipeline does not use, of
  // three rows of `extra` characters each.
  const auto config_of = [&](int rows, int pad, int extra) {
    auto config = predict_config(folder.dir());
    std::string text = "customer_id,segment,fold,prediction_point\n";
    const std::string segment = "consumer" + std::string(pad, 'x');
    for (int r = 0; r < rows; ++r) text += fmt::format("1,{},T,2024-06-15 00:00:00\n", segment);
    write_file(folder.dir() / "customers_new.csv", text);
    if (extra > 0) {
      const std::string value = "t" + std::string(extra, 'x');
      write_file(folder.dir() / "unused.csv", "k\n" + value + "\n" + value + "\n" + value + "\n");
      auto& unused = (*config.mutable_source_config()->mutable_data_source_configs())["unused_table"];
      unused.set_type("csv");
      (*unused.mutable_config())["path"] = quoted((folder.dir() / "unused.csv").string());
    }
    return config;
  };
  struct Case {
    const char* name;
    int rows, pad, extra;
    int opened_threads;  // 0: DuckDB's default
    bool on_one_thread;  // otherwise on the session's default threads
  };
  const std::string default_threads = [] {
    engine::SQLContext plain(engine::Session::create());
    return plain.sql("SELECT CAST(current_setting('threads') AS VARCHAR) AS threads").collect().column(0).at(0).as_string();
  }();
  ASSERT_NE(default_threads, "1") << "the machine needs more than one core for this test";
  const std::vector<Case> cases = {
      {"few rows in small files", 3, 0, 0, 1, true},
      {"few rows in large files", 3, 0, 500000, 0, true},
      {"many rows in small files", 21000, 0, 0, 1, false},
      {"many rows in large files", 21000, 40, 0, 0, false},
  };
  std::map<int, std::string> first_line;  // by padding
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int opened = -1;
    std::string threads;
    const JobRun run = folder.run<PredictJob>(config_of(c.rows, c.pad, c.extra), MODULE_NAME, [&](PredictJob& job) {
      ASSERT_TRUE(job.last_session_);
      opened = job.last_session_->engine()->opened_threads();
      threads = job.statement_threads;
    });
    ASSERT_FALSE(run.failure) << run.error_message();
    EXPECT_EQ(opened, c.opened_threads);
    EXPECT_EQ(threads, c.on_one_thread ? "1" : default_threads);
    // Every row is the same customer at the same point: one line of features, on one thread
    // or on many alike.
    std::istringstream out(read_file(folder.dir() / "out" / "predictions.csv"));
    std::string header, line;
    std::getline(out, header);
    int lines = 0;
    std::string& expected = first_line[c.pad];
    while (std::getline(out, line)) {
      ++lines;
      if (expected.empty()) expected = line;
      if (line != expected) {
        ADD_FAILURE() << "row " << lines << ": " << line << " is not " << expected;
        break;
      }
    }
    EXPECT_EQ(lines, c.rows);
  }
}

TEST(PredictionJob, DerivesTheStoredPipelinesFeaturesForEveryNewPrimaryRow) {
  ProjectFolder folder("predict");
  create_pipeline(folder);
  const auto config = predict_config(folder.dir());
  const Prediction p = predict(folder, config);
  ASSERT_FALSE(p.run.failure) << p.run.error_message();
  EXPECT_TRUE(p.session_stopped);
  EXPECT_FALSE(p.run.temporary_files_left);
  ASSERT_TRUE(p.run.result.has_success());
  EXPECT_EQ(p.run.result.success().ByteSizeLong(), 0u);
  // No status, no recipe service: only progress.
  for (const Json& r : p.run.requests) EXPECT_EQ(r["route"].get<std::string>().rfind("progress/", 0), 0u) << r.dump();

  v1::Pipeline stored;
  ASSERT_TRUE(stored.ParseFromString(read_file(folder.dir() / "out" / "pipeline.pb")));
  engine::SQLContext check;
  const engine::Frame out = check.read_csv((folder.dir() / "out" / "predictions.csv").string()).collect();
  EXPECT_EQ(out.num_rows(), 12u);
  for (const auto& column : stored.output_columns()) EXPECT_TRUE(out.has_column(column)) << column;

  // The 30-day window before the 7-day gap, computed by hand for every customer's new point.
  check.create_or_replace_temp_view("p", check.read_csv((folder.dir() / "customers_new.csv").string()));
  check.create_or_replace_temp_view("o", check.read_csv((folder.dir() / "orders.csv").string()));
  const engine::Frame expected =
      check
          .sql("SELECT p.customer_id, count(o.order_id) AS n, sum(o.amount) AS total, max(o.amount) AS top"
               " FROM p LEFT JOIN o ON o.customer_id = p.customer_id"
               " AND o.order_time >= p.prediction_point - INTERVAL 37 DAY"
               " AND o.order_time < p.prediction_point - INTERVAL 7 DAY"
               " GROUP BY p.customer_id ORDER BY p.customer_id")
          .collect();
  const std::vector<std::pair<std::string, std::string>> features = {
      {"orders (30 days row count)", "n"}, {"orders[amount] (30 days sum)", "total"}, {"orders[amount] (30 days max)", "top"}};
  int compared = 0;
  for (const auto& [feature, hand] : features) {
    if (!out.has_column(feature)) continue;
    ++compared;
    expect_feature_per_customer(out, feature, expected, hand, 1e-9);
  }
  EXPECT_GT(compared, 0) << "none of the hand-computed features was kept";

  // A second run replaces the dataset.
  const Prediction again = predict(folder, config);
  EXPECT_FALSE(again.run.failure) << again.run.error_message();
}

TEST(PredictionJob, NewRowsNeedNoTargetAndATargetTheyCarryIsIgnored) {
  ProjectFolder folder("predict_target");
  create_pipeline(folder);
  std::string first;
  for (const std::string target : {"", "-", "1", "0"}) {
    const Prediction p = predict(folder, predict_config(folder.dir(), target));
    ASSERT_FALSE(p.run.failure) << "target '" << target << "': " << p.run.error_message();
    // The rows as a sorted list of lines: their order is not what is compared here.
    std::vector<std::string> lines;
    std::istringstream text(read_file(folder.dir() / "out" / "predictions.csv"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string dataset;
    for (const auto& line : lines) dataset += line + "\n";
    if (first.empty()) {
      first = dataset;
      engine::SQLContext check;
      const engine::Frame out = check.read_csv((folder.dir() / "out" / "predictions.csv").string()).collect();
      EXPECT_EQ(out.num_rows(), 12u);
      ASSERT_TRUE(out.has_column("churned"));
      for (std::size_t row = 0; row < out.num_rows(); ++row) EXPECT_FALSE(number(out, "churned", row));
    }
    EXPECT_EQ(dataset, first) << "target '" << target << "'";
  }
}

// Bytes flipped in the stored pipeline, over a sweep of offsets: the pipeline is refused, or
// it is the very pipeline that was stored (the same SQL); never another one.
TEST(PredictionJob, AFlippedByteInTheStoredPipelineNeverGivesAnotherPipeline) {
  ProjectFolder folder("predict_flip");
  create_pipeline(folder);
  const auto config = predict_config(folder.dir());
  const fs::path stored = folder.dir() / "out" / "pipeline.pb";
  const std::string original = read_file(stored);
  const std::vector<std::string> expected_sql = TormaPredictionExecutePipeline::_get_legacy_pipeline(config).generate_sql();
  // Flipped text bytes are often not UTF-8, which the parser says on standard error.
  const google::protobuf::LogSilencer quiet;
  const std::size_t sweep = 120;
  std::size_t refused = 0;
  for (std::size_t k = 0; k < sweep; ++k) {
    // Offsets spread over the whole message, each with another bit.
    const std::size_t offset = (original.size() - 1) * k / (sweep - 1);
    std::string flipped = original;
    flipped[offset] = static_cast<char>(flipped[offset] ^ (1 << (k % 8)));
    write_file(stored, flipped);
    try {
      EXPECT_TRUE(TormaPredictionExecutePipeline::_get_legacy_pipeline(config).generate_sql() == expected_sql)
          << "another pipeline was read with a flipped bit at offset " << offset;
    } catch (const common::Error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, sweep * 9 / 10);
  // The job itself refuses a damaged pipeline with the generation error and writes nothing.
  std::string damaged;
  for (std::size_t offset = original.size() / 2; offset < original.size(); ++offset) {
    damaged = original;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    if (v1::Pipeline parsed; parsed.ParseFromString(damaged)) break;
  }
  write_file(stored, damaged);
  const Prediction p = predict(folder, config);
  EXPECT_NE(p.run.error_message().find("differs from what its creation job stored"), std::string::npos)
      << p.run.error_message();
  EXPECT_FALSE(fs::exists(folder.dir() / "out" / "predictions.csv"));
}

TEST(PredictionJob, BadInputsFailWithoutADatasetAndWithTheSessionStopped) {
  struct Case {
    const char* title;
    std::function<void(const fs::path& dir, v1::TormaORNInputConfig&)> spoil;
    bool user_error;         // a VestrelError marked as the user's
    const char* error_part;  // in the error's message
    bool scope_opened;       // the SQL context was built (else its own start-up stopped it)
  };
  const std::vector<Case> cases = {
      {"no stored pipeline", [](const fs::path&, v1::TormaORNInputConfig&) {}, true, "No stored object at", true},
      {"stored bytes that are no pipeline",
       [](const fs::path& dir, v1::TormaORNInputConfig&) { write_file(dir / "out" / "pipeline.pb", "\xff\xff not a message"); },
       false, "is not a pipeline message", true},
      {"a missing data file",
       [](const fs::path& dir, v1::TormaORNInputConfig& config) {
         (*(*config.mutable_source_config()->mutable_data_source_configs())["orders"].mutable_config())["path"] =
             quoted((dir / "gone.csv").string());
       },
       false, "gone.csv", false},
  };
  for (const auto& c : cases) {
    ProjectFolder folder("predict_bad");
    auto config = predict_config(folder.dir());
    c.spoil(folder.dir(), config);
    const Prediction p = predict(folder, config);
    ASSERT_TRUE(p.run.failure) << c.title;
    EXPECT_NE(p.run.error_message().find(c.error_part), std::string::npos) << c.title << ": " << p.run.error_message();
    EXPECT_EQ(p.session_stopped, c.scope_opened) << c.title;
    EXPECT_FALSE(fs::exists(folder.dir() / "out" / "predictions.csv")) << c.title;
    EXPECT_FALSE(p.run.temporary_files_left) << c.title;
    ASSERT_TRUE(p.run.result.has_error()) << c.title;
    bool user_error = false;
    try {
      std::rethrow_exception(p.run.failure);
    } catch (const fault_types::VestrelError& e) {
      user_error = e.user_error();
    } catch (...) {
    }
    EXPECT_EQ(user_error, c.user_error) << c.title;
    if (c.user_error) {
      ASSERT_EQ(p.run.logs.size(), 1u) << c.title;
      EXPECT_EQ(p.run.logs[0].level, common::ERROR);
      EXPECT_EQ(p.run.logs[0].extras, (Json{{"pid", "p-42"}, {"uid", "u-7"}}));
      EXPECT_EQ(p.run.result.error().details(), "<class 'torma.orn.common.fault_types.VestrelError'>");
    }
  }
}

}  // namespace
}  // namespace torma::orn::scoring_task
