// The derivation job through the host, on the churn example and on small broken
// configurations.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "torma/common/pyjson.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

namespace {

namespace fs = std::filesystem;
using torma::common::Json;

const std::string EXAMPLE = std::string(TORMA_SOURCE_DIR) + "/examples/churn/";
const char* OUTPUTS[] = {"sample.csv", "pipeline.json", "pipeline.sql", "derivation_log.txt"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct JobRun {
  int status;
  std::string out;
  std::string err;
};

// A fresh folder under the test's temporary folder.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / ("derive_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

JobRun derive(const fs::path& config, const fs::path& output) {
  const fs::path log = output.string() + ".log";
  const std::string command = std::string(TORMA_BINARY_DIR) + "/bin/torma run torma.demo.derive -c " +
                              config.string() + " -o " + output.string() + " >" + log.string() + ".out 2>" +
                              log.string() + ".err";
  const int raw = std::system(command.c_str());
  JobRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(log.string() + ".out"), read_file(log.string() + ".err")};
  fs::remove(log.string() + ".out");
  fs::remove(log.string() + ".err");
  return run;
}

// The example configuration with its paths made absolute, changed by `change`, in `dir`.
fs::path example_config(const fs::path& dir, const std::function<void(Json&)>& change = nullptr) {
  Json config = torma::common::pyjson::loads(read_file(EXAMPLE + "derive.json"));
  for (auto& [name, file] : config["tables"].items()) file = EXAMPLE + file.get<std::string>();
  if (change) change(config);
  const fs::path path = dir / "derive.json";
  std::ofstream(path) << config.dump(2);
  return path;
}

std::optional<double> number(const torma::engine::Frame& f, const std::string& column, std::size_t row) {
  const torma::engine::Value v = f[column].at(row);
  if (v.is_missing()) return std::nullopt;
  return v.kind() == torma::engine::Value::Kind::INT ? static_cast<double>(v.as_int()) : v.as_float();
}

class DeriveExample : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(scratch("example"));
    // A lookup of the customers' segments, so the example also derives a lookup feature.
    std::ofstream(*dir_ / "segments.csv") << "segment,discount\nbusiness,0.15\nconsumer,0.05\nstudent,0.25\n";
    // Per-category statistics on, so the orders' amounts are also summarised by sales channel.
    const fs::path config = example_config(*dir_, [](Json& c) {
      c["tables"]["segments"] = (*dir_ / "segments.csv").string();
      c["relationships"]["foreign_keys"]["QV_PRIMARY_TABLE"]["segments"] =
          Json::parse(R"([{"left_keys": ["segment"], "right_keys": ["segment"], "type": "fk_lookup"}])");
      c["quarn_settings"] = Json::parse(R"([{"name": "enable_level_metrics", "value": true}])");
    });
    run_ = new JobRun(derive(config, *dir_ / "out"));
    second_ = new JobRun(derive(config, *dir_ / "again"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete run_;
    delete second_;
    delete dir_;
  }
  static fs::path* dir_;
  static JobRun* run_;
  static JobRun* second_;
};
fs::path* DeriveExample::dir_ = nullptr;
JobRun* DeriveExample::run_ = nullptr;
JobRun* DeriveExample::second_ = nullptr;

TEST_F(DeriveExample, WritesItsFourOutputs) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  for (const char* name : OUTPUTS) EXPECT_TRUE(fs::is_regular_file(*dir_ / "out" / name)) << name;
  const Json pipeline = torma::common::pyjson::loads(read_file(*dir_ / "out" / "pipeline.json"));
  EXPECT_EQ(pipeline["target"], "churned");
  EXPECT_EQ(pipeline["cutoff"], "prediction_point");
  EXPECT_GT(pipeline["output_columns"].size(), 10u);
  const std::string sql = read_file(*dir_ / "out" / "pipeline.sql");
  // Cached tables first, then the query, separated by ";" and a blank line.
  std::vector<std::string> statements;
  for (std::size_t at = 0; at < sql.size();) {
    const std::size_t end = std::min(sql.find(";\n\n", at), sql.size());
    statements.push_back(sql.substr(at, end - at));
    at = end + 3;
  }
  ASSERT_GE(statements.size(), 2u);
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    EXPECT_NE(statements[i].find("\nCACHE TABLE `"), std::string::npos) << statements[i].substr(0, 300);
  }
  EXPECT_EQ(statements.back().find("CACHE TABLE"), std::string::npos);
  EXPECT_NE(statements.back().find("SELECT"), std::string::npos);
  const std::string log = read_file(*dir_ / "out" / "derivation_log.txt");
  EXPECT_NE(log.find("Dataset customers has a one-to-many relationship with orders"), std::string::npos) << log;
  EXPECT_NE(log.find("Total number of feature generated: "), std::string::npos) << log;
  // Progress went to standard error as JSON lines, the last at 100.
  EXPECT_NE(run_->err.find(R"("percent": 100.0)"), std::string::npos) << run_->err;
  // Nothing but the two output folders (and the test's own files) is left beside them.
  for (const auto& entry : fs::directory_iterator(*dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "out" || name == "again" || name == "derive.json" || name == "segments.csv") << name;
  }
}

TEST_F(DeriveExample, TwoRunsGiveByteIdenticalOutputs) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  ASSERT_EQ(second_->status, 0) << second_->err;
  for (const char* name : OUTPUTS) {
    EXPECT_EQ(read_file(*dir_ / "out" / name), read_file(*dir_ / "again" / name)) << name;
  }
}

// Features of five kinds in the written sample equal hand-written queries over the example's
// files, for every customer: orders count in [prediction point - 7 days - window, prediction
// point - 7 days). A per-channel statistic leaves out the orders without a recorded channel
// and is missing, not zero, for a customer with no order of that channel in the window.
TEST_F(DeriveExample, NamedFeaturesEqualHandWrittenQueries) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  torma::engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("sample", ctx.read_csv((*dir_ / "out" / "sample.csv").string()));
  ctx.create_or_replace_temp_view("customers", ctx.read_csv(EXAMPLE + "customers.csv"));
  ctx.create_or_replace_temp_view("orders", ctx.read_csv(EXAMPLE + "orders.csv"));
  ctx.create_or_replace_temp_view("segments", ctx.read_csv((*dir_ / "segments.csv").string()));
  auto windowed = [](const std::string& aggregate, int days, const std::string& channel = "") {
    return "SELECT c.customer_id, " + aggregate + " AS expected FROM customers c LEFT JOIN orders o"
           " ON o.customer_id = c.customer_id"
           " AND CAST(o.order_time AS TIMESTAMP) >= CAST(c.prediction_point AS TIMESTAMP) - INTERVAL 7 DAYS - INTERVAL " +
           std::to_string(days) + " DAYS AND CAST(o.order_time AS TIMESTAMP) < CAST(c.prediction_point AS TIMESTAMP) - INTERVAL 7 DAYS" +
           (channel.empty() ? "" : " AND o.channel = '" + channel + "'") + " GROUP BY c.customer_id";
  };
  struct Case {
    std::string feature;
    std::string expected;
    // The sweep holds customers with and without a value (no order in the window).
    bool some_missing = false;
  };
  const std::vector<Case> cases = {
      {"segments[discount]", "SELECT c.customer_id, s.discount AS expected FROM customers c JOIN segments s USING (segment)"},
      {"orders (30 days row count)", windowed("count(o.order_id)", 30)},
      {"orders[amount] (90 days sum)", windowed("sum(o.amount)", 90)},
      // A transform before the aggregate: each order's age at the prediction point, in days.
      {"orders[order_time] (days from prediction point) (30 days average)",
       windowed("avg((unix_timestamp(CAST(c.prediction_point AS TIMESTAMP)) -"
                " unix_timestamp(CAST(o.order_time AS TIMESTAMP))) / 86400.0)", 30)},
      // Per-category statistics of the amounts, by sales channel.
      {"orders[amount] (90 days avg by channel=store)", windowed("avg(o.amount)", 90, "store"), true},
      {"orders[amount] (30 days sum by channel=phone)", windowed("sum(o.amount)", 30, "phone"), true},
      {"orders[amount] (90 days max by channel=web)", windowed("max(o.amount)", 90, "web"), true},
  };
  const Json pipeline = torma::common::pyjson::loads(read_file(*dir_ / "out" / "pipeline.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    ASSERT_NE(std::find(pipeline["output_columns"].begin(), pipeline["output_columns"].end(), c.feature),
              pipeline["output_columns"].end());
    const auto rows = ctx.sql("SELECT s.customer_id, s.`" + c.feature + "` AS got, e.expected FROM sample s JOIN (" +
                              c.expected + ") e ON e.customer_id = s.customer_id").collect();
    ASSERT_EQ(rows.num_rows(), 128u);
    std::size_t missing = 0;
    for (std::size_t r = 0; r < rows.num_rows(); ++r) {
      const auto got = number(rows, "got", r);
      const auto expected = number(rows, "expected", r);
      ASSERT_EQ(got.has_value(), expected.has_value()) << "customer " << *number(rows, "customer_id", r);
      missing += got ? 0 : 1;
      // Derived numbers are written rounded (to six decimals at least).
      if (got) {
        EXPECT_NEAR(*got, *expected, 1e-6 * std::max(1.0, std::abs(*expected))) << "customer " << *number(rows, "customer_id", r);
      }
    }
    if (c.some_missing) {
      EXPECT_GT(missing, 0u);
      EXPECT_LT(missing, rows.num_rows());
    }
  }
}

// A broken configuration fails with one clear last line and leaves no output folder.
TEST(Derive, BadConfigurationsEndWithOneClearLine) {
  const fs::path dir = scratch("bad");
  std::ofstream(dir / "flat.csv") << "customer_id,prediction_point,churned\n1,2024-01-01 00:00:00,1\n"
                                     "2,2024-01-02 00:00:00,1\n3,2024-01-03 00:00:00,1\n";
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown table", [](Json& c) { c["relationships"]["foreign_keys"]["QV_PRIMARY_TABLE"]["returns"] =
                                          Json::parse(R"([{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}])"); },
       "returns"},
      {"missing column", [](Json& c) { c["cutoff_date_col"] = "signup_time"; }, "signup_time"},
      {"window without time index", [](Json& c) { c["fdw_definitions"]["products"] = Json::parse(R"({"FDWs": [[-30, "DAY"]], "BHG": null})"); },
       "products"},
      // The schema preview refuses it with the same message.
      {"a gap but no window list", [](Json& c) { c["fdw_definitions"]["orders"] = Json::parse(R"({"BHG": [-7, "DAY"]})"); },
       "InvalidArgumentError: the window definition of table orders has no entry 'FDWs'"},
      {"target of one value", [&](Json& c) {
         c["tables"]["QV_PRIMARY_TABLE"] = (dir / "flat.csv").string();
         c["relationships"]["foreign_keys"].erase("orders");
         c["relationships"]["foreign_keys"]["QV_PRIMARY_TABLE"].erase("support_events");
       }, "two distinct values"},
      {"no tables", [](Json& c) { c.erase("tables"); }, "\"tables\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = example_config(dir, c.change);
    const JobRun run = derive(config, dir / "out");
    EXPECT_NE(run.status, 0);
    std::string last = run.err.substr(0, run.err.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last.rfind("torma: job 'torma.demo.derive' failed: ", 0), 0u) << run.err;
    EXPECT_NE(last.find(c.message), std::string::npos) << last;
    EXPECT_FALSE(fs::exists(dir / "out"));
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "flat.csv" || name == "derive.json") << name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
