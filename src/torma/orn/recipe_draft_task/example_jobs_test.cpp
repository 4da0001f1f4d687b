// The creation and prediction jobs through the host, on the churn example with the
// configurations shipped beside it (their output folder moved into the test's own folder).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iomanip>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

const fs::path SOURCE = TORMA_SOURCE_DIR;
const std::string SHIPPED_OUTPUT = "build/demo/churn";

struct HostRun {
  int status;
  std::string err;
};

// Runs the host from the source folder, as the configurations' relative paths expect, with
// `environment` ("NAME=value ...") set for it.
HostRun host(const std::string& module, const fs::path& config, const fs::path& log,
             const std::string& environment = "") {
  const std::string command = "cd " + SOURCE.string() + " && " + (environment.empty() ? "" : "env " + environment + " ") +
                              std::string(TORMA_BINARY_DIR) + "/bin/torma run " + module + " -c " + config.string() +
                              " >/dev/null 2>" + log.string();
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(log)};
}

// The shipped configuration with its outputs under `out`.
fs::path relocated(const std::string& name, const fs::path& out) {
  std::string text = read_file(SOURCE / "examples" / "churn" / "jobs" / name);
  for (std::size_t at; (at = text.find(SHIPPED_OUTPUT)) != std::string::npos;)
    text.replace(at, SHIPPED_OUTPUT.size(), out.string());
  const fs::path path = out / name;
  write_file(path, text);
  return path;
}

TEST(ExampleJobs, CreateTwiceThenPredictOnTheChurnExample) {
  const fs::path out = fs::temp_directory_path() / ("torma_example_jobs_" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path create = relocated("create.txtpb", out);
  const fs::path predict = relocated("predict.txtpb", out);

  // Twice: the second run replaces every stored object.
  for (int round = 0; round < 2; ++round) {
    const HostRun run = host("torma.orn.recipe_draft_task", create, out / "create.log");
    ASSERT_EQ(run.status, 0) << "round " << round << ": " << run.err;
  }
  v1::TormaORNOutput created;
  ASSERT_TRUE(created.ParseFromString(read_file(out / "create_result.pb")));
  ASSERT_TRUE(created.has_success());
  EXPECT_FALSE(created.success().adjusted_preprocessed_data().fdw_by_secondary_identifier().empty());
  const Json table_map = common::pyjson::loads(read_file(out / "stored" / "table_map.json"));
  EXPECT_EQ(table_map, (Json{{"0", "`QV_PRIMARY_TABLE`"}, {"1", "`orders`"}, {"2", "`products`"}, {"3", "`support_events`"}}));
  engine::SQLContext check;
  EXPECT_EQ(check.read_parquet((out / "stored" / "tables" / "1").string()).count(),
            check.read_csv((SOURCE / "examples" / "churn" / "orders.csv").string()).count());
  const Json copy = common::pyjson::loads(read_file(out / "pipeline.pb_original.json"));
  v1::Pipeline stored;
  ASSERT_TRUE(stored.ParseFromString(read_file(out / "pipeline.pb")));
  EXPECT_EQ(static_cast<std::size_t>(stored.output_columns_size()), copy["output_columns"].size());
  const engine::Frame sample = check.read_csv((out / "sample.csv").string()).collect();
  EXPECT_EQ(sample.num_rows(), 128u);

  const HostRun run = host("torma.orn.scoring_task", predict, out / "predict.log");
  ASSERT_EQ(run.status, 0) << run.err;
  v1::TormaORNOutput predicted;
  ASSERT_TRUE(predicted.ParseFromString(read_file(out / "predict_result.pb")));
  EXPECT_TRUE(predicted.has_success());
  const engine::Frame rows = check.read_csv((out / "predictions.csv").string()).collect();
  const auto primary = check.read_csv((SOURCE / "examples" / "churn" / "customers_new.csv").string());
  ASSERT_EQ(rows.num_rows(), static_cast<std::size_t>(primary.count()));
  for (const auto& column : stored.output_columns()) EXPECT_TRUE(rows.has_column(column)) << column;

  // Every customer's order count in the 30 days before the week's gap, by hand.
  check.create_or_replace_temp_view("p", primary);
  check.create_or_replace_temp_view("o", check.read_csv((SOURCE / "examples" / "churn" / "orders.csv").string()));
  const std::string feature = "orders (30 days row count)";
  ASSERT_TRUE(rows.has_column(feature));
  const engine::Frame hand =
      check
          .sql("SELECT p.customer_id, count(o.order_id) AS n FROM p LEFT JOIN o ON o.customer_id = p.customer_id"
               " AND o.order_time >= p.prediction_point - INTERVAL 37 DAY"
               " AND o.order_time < p.prediction_point - INTERVAL 7 DAY GROUP BY p.customer_id")
          .collect();
  std::map<double, double> expected;
  for (std::size_t i = 0; i < hand.num_rows(); ++i) expected[*number(hand, "customer_id", i)] = *number(hand, "n", i);
  for (std::size_t i = 0; i < rows.num_rows(); ++i) {
    const double id = *number(rows, "customer_id", i);
    EXPECT_EQ(number(rows, feature, i).value_or(0), expected.at(id)) << "customer " << id;
  }
  fs::remove_all(out);
}

TEST(ExampleJobs, BadInputsEndWithOneClearLineAndNoOutput) {
  const fs::path out = fs::temp_directory_path() / ("torma_example_bad_" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  struct Case {
    const char* title;
    const char* module;
    const char* config;
    std::string from, to;  // a change to the configuration's text
    const char* line;      // the host's last line holds this
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"a missing table file", "torma.orn.recipe_draft_task", "create.txtpb", "examples/churn/orders.csv",
       "examples/churn/no_orders.csv", "no_orders.csv does not exist",
       {"stored/table_map.json", "pipeline.pb", "sample.csv"}},
      {"no stored pipeline", "torma.orn.scoring_task", "predict.txtpb", "", "", "No stored object at", {"predictions.csv"}},
  };
  for (const auto& c : cases) {
    fs::path config = relocated(c.config, out);
    if (!c.from.empty()) {
      std::string text = read_file(config);
      text.replace(text.find(c.from), c.from.size(), c.to);
      write_file(config, text);
    }
    const HostRun run = host(c.module, config, out / "bad.log");
    EXPECT_NE(run.status, 0) << c.title;
    std::string last = run.err.substr(0, run.err.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find(c.line), std::string::npos) << c.title << ": " << last;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(out / name)) << c.title << ": " << name;
    v1::TormaORNOutput result;
    ASSERT_TRUE(result.ParseFromString(read_file(out / (std::string(c.config) == "create.txtpb" ? "create_result.pb"
                                                                                                 : "predict_result.pb"))));
    EXPECT_TRUE(result.has_error()) << c.title;
  }
  fs::remove_all(out);
}

// What a configuration cannot mean ends the creation with a line saying what it is: a setting's
// value that does not read names the setting, a data file that is a loop of symbolic links is
// no missing file, an empty configuration file is empty.
TEST(ExampleJobs, WhatCannotBeMeantIsNamed) {
  const fs::path out = fs::temp_directory_path() / ("torma_example_meant_" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  fs::create_symlink(out / "loop_b.csv", out / "loop_a.csv");
  fs::create_symlink(out / "loop_a.csv", out / "loop_b.csv");
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, std::string>> changes;  // of the configuration's text
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a setting's value that does not read",
       {{"process_id:", "is_torma_quarn_settings_enabled: true is_torma_level_metrics_enabled: true process_id:"},
        {"cutoff_date_col:", "quarn_settings { name: \"enable_level_metrics\" value: \"perhaps\" } cutoff_date_col:"}},
       "DataError: Invalid value for quarn setting enable_level_metrics (not a JSON value: "},
      {"a loop of symbolic links", {{"examples/churn/orders.csv", (out / "loop_a.csv").string()}},
       "Cannot read the csv source orders: file " + (out / "loop_a.csv").string() + " is a loop of symbolic links"},
  };
  for (const auto& c : cases) {
    const fs::path config = relocated("create.txtpb", out);
    std::string text = read_file(config);
    for (const auto& [from, to] : c.changes) text.replace(text.find(from), from.size(), to);
    write_file(config, text);
    const HostRun run = host("torma.orn.recipe_draft_task", config, out / "create.log");
    EXPECT_EQ(run.status, 1) << c.title << ": " << run.err;
    std::string last = run.err.substr(0, run.err.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find(c.line), std::string::npos) << c.title << ": " << last;
    EXPECT_FALSE(fs::exists(out / "pipeline.pb")) << c.title;
  }
  // An empty file: every job says so, for either form of a configuration.
  for (const char* module : {"torma.orn.recipe_draft_task", "torma.orn.scoring_task", "torma.demo.column_culling"}) {
    for (const char* name : {"empty.txtpb", "empty.pb"}) {
      write_file(out / name, "");
      const HostRun run = host(module, out / name, out / "empty.log");
      EXPECT_EQ(run.status, 1) << module << " " << name;
      EXPECT_NE(run.err.find("failed: ValueError: The configuration " + (out / name).string() + " is empty"),
                std::string::npos)
          << module << " " << name << ": " << run.err;
    }
  }
  fs::remove_all(out);
}

// A tool module the product is built with that is missing from its library folder, or that
// does not load, ends the creation with a line naming it: its features are not dropped.
TEST(ExampleJobs, AToolModuleThatDoesNotLoadIsNamed) {
  const fs::path out = fs::temp_directory_path() / ("torma_example_tools_" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string module = "torma.pipeline.tools.latest";
  struct Case {
    const char* title;
    const char* in_place;  // what stands in lib/ for the module; nullptr: nothing
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, "ImportError: The tool module '" + module + "' of this build is missing from "},
      {"not a library", "not a library\n", "ImportError: cannot load module '" + module + "': "},
  };
  for (const auto& c : cases) {
    // A copy of the library folder with the module changed.
    const fs::path lib = out / "lib";
    fs::remove_all(lib);
    fs::create_directories(lib);
    for (const auto& entry : fs::directory_iterator(fs::path(TORMA_BINARY_DIR) / "lib")) {
      if (entry.path().filename() == module + ".so") continue;
      fs::create_symlink(entry.path(), lib / entry.path().filename());
    }
    if (c.in_place) write_file(lib / (module + ".so"), c.in_place);
    const HostRun run = host("torma.orn.recipe_draft_task", relocated("create.txtpb", out), out / "create.log",
                             "TORMA_LIB_DIR=" + lib.string());
    EXPECT_EQ(run.status, 1) << c.title << ": " << run.err;
    std::string last = run.err.substr(0, run.err.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find(c.line), std::string::npos) << c.title << ": " << last;
    EXPECT_FALSE(fs::exists(out / "pipeline.pb")) << c.title;
    EXPECT_FALSE(fs::exists(out / "sample.csv")) << c.title;
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
