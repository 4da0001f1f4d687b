// The three jobs through the host, on data large enough that the engine splits its work over
// threads (100,000 customers, their orders and support events, made here with DuckDB): two runs
// on all threads, one on a single thread and one on four store and write the same bytes, and
// the execution and prediction jobs give their rows in the customers' input order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_apply_task {
namespace {

namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;

const fs::path SOURCE = TORMA_SOURCE_DIR;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Under the address sanitizer the jobs run several times slower: a smaller data set keeps the
// suite's time in bounds. TORMA_REPRODUCIBLE_CUSTOMERS sets another size
// (bench/run_reproducibility_bench.sh runs the full size in any build).
int customer_count() {
  if (const char* text = std::getenv("TORMA_REPRODUCIBLE_CUSTOMERS"); text && *text) return std::stoi(text);
  return kSanitized ? 20000 : 100000;
}
const int kCustomers = customer_count();

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The example's tables at scale: values from hashes of the row number, so every run of the test
// makes the same files. The first orders are by phone, then the channels mix, so a list of
// channels in order of first appearance depends on the order in which rows are read.
// Amounts are in cents, prices in odd fractions and times to the second, so that the sums the
// features take (of amounts, their squares, ages in days) are inexact: the engine's sums of
// doubles must not depend on the order in which the threads add their terms.
void write_tables(const fs::path& dir) {
  engine::SQLContext ctx;
  const auto write = [&](const std::string& name, const std::string& query) {
    ctx.write_csv(ctx.from_engine_query(query, false, name), (dir / name).string());
  };
  const std::string customers = std::to_string(kCustomers);
  write("customers.csv",
        "SELECT range + 1 AS customer_id,"
        " strftime(DATE '2022-01-01' + CAST(hash(range, 1) % 700 AS INTEGER), '%Y-%m-%d') AS signup_date,"
        " ['business', 'consumer', 'student'][1 + CAST(hash(range, 2) % 3 AS INTEGER)] AS segment,"
        " strftime(TIMESTAMP '2024-10-01' + INTERVAL (CAST(hash(range, 3) % 90 AS INTEGER)) DAY, '%Y-%m-%d %H:%M:%S')"
        " AS prediction_point, CAST(hash(range, 4) % 2 AS INTEGER) AS churned FROM range(" + customers + ") ORDER BY range");
  write("orders.csv",
        "SELECT range + 1 AS order_id, 1 + CAST(hash(range, 5) % " + customers + " AS BIGINT) AS customer_id,"
        " 1 + CAST(hash(range, 6) % 12 AS INTEGER) AS product_id,"
        " strftime(TIMESTAMP '2024-01-01' + INTERVAL (CAST(hash(range, 7) % 365 AS BIGINT)) DAY"
        " + INTERVAL (CAST(hash(range, 15) % 86400 AS BIGINT)) SECOND,"
        " '%Y-%m-%d %H:%M:%S') AS order_time,"
        " CASE WHEN range < 5000 THEN 'phone' ELSE ['web', 'store', 'phone'][1 + CAST(hash(range, 8) % 3 AS INTEGER)] END"
        " AS channel, 1 + CAST(hash(range, 9) % 4 AS INTEGER) AS quantity,"
        " 5 + (hash(range, 10) % 20000) / 100.0 AS amount FROM range(" + std::to_string(3 * kCustomers) +
        ") ORDER BY range");
  write("support_events.csv",
        "SELECT range + 1 AS event_id, 1 + CAST(hash(range, 11) % " + customers + " AS BIGINT) AS customer_id,"
        " strftime(TIMESTAMP '2023-01-01' + INTERVAL (CAST(hash(range, 12) % 690 AS BIGINT)) DAY,"
        " '%Y-%m-%d %H:%M:%S') AS event_time,"
        " ['email', 'chat', 'phone'][1 + CAST(hash(range, 13) % 3 AS INTEGER)] AS channel,"
        " ['Where is my order?', 'Can I add a gift note?', 'How do I change my address?']"
        "[1 + CAST(hash(range, 14) % 3 AS INTEGER)] AS message FROM range(" + std::to_string(kCustomers / 2) +
        ") ORDER BY range");
  write("products.csv",
        "SELECT range + 1 AS product_id, ['games', 'garden', 'books', 'toys'][1 + range % 4] AS category,"
        " 10 + range * 7.37 + range / 3.0 AS price FROM range(12) ORDER BY range");
}

// The example's configuration of `job` with the tables of `data` and every output under `out`.
fs::path job_config(const std::string& job, const fs::path& data, const fs::path& out) {
  v1::TormaORNInputConfig config = proto_bridge::parse_input_config(
      read_file(SOURCE / "examples" / "churn" / "jobs" / (job + ".txtpb")), job + ".txtpb");
  for (auto& [table, source] : *config.mutable_source_config()->mutable_data_source_configs()) {
    const std::string file = table == "QV_PRIMARY_TABLE" ? "customers.csv" : table + ".csv";
    (*source.mutable_config())["path"] = quoted((data / file).string());
  }
  config.mutable_source_config()->set_primary_table_source_row_count(kCustomers);
  config.mutable_env_config()->set_temp_output_location((out / "stored").string());
  config.set_torma_orn_output_location((out / (job + "_result.pb")).string());
  config.set_quarn_pipeline_location((out / "pipeline.pb").string());
  if (job == "create") config.set_quarn_downsample_location((out / "sample.csv").string());
  if (job == "execute") {
    config.set_column_culling_results_location((out / "column_culling.pb").string());
    config.set_quarn_full_dataset_location((out / "full_dataset.csv").string());
  }
  if (job == "predict") config.set_quarn_full_dataset_location((out / "predictions.csv").string());
  const fs::path path = out / (job + ".txtpb");
  write_file(path, proto_bridge::to_text_form(config));
  return path;
}

struct JobRun {
  std::string name;         // the output folder's name
  std::string environment;  // the engine threads asked for, if any
};

class ReproducibleRuns : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(testing::TempDir()) / ("reproducible_runs_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    failures_ = new std::string;
    // A failure here is reported by every test of the suite (GoogleTest would skip them).
    try {
      fs::create_directories(*dir_ / "data");
      write_tables(*dir_ / "data");
    } catch (const std::exception& error) {
      *failures_ = std::string("the tables could not be made: ") + error.what();
      return;
    }
    for (const JobRun& run : runs()) {
      const fs::path out = *dir_ / run.name;
      for (const auto& [module, job] : std::vector<std::pair<std::string, std::string>>{
               {"torma.orn.recipe_draft_task", "create"},
               {"torma.demo.column_culling", "execute"},
               {"torma.orn.recipe_apply_task", "execute"},
               {"torma.orn.scoring_task", "predict"}}) {
        const tests::HostRun host =
            tests::run_host("run " + module + " -c " + job_config(job, *dir_ / "data", out).string(), run.environment);
        if (host.status != 0) *failures_ += run.name + " " + module + ":\n" + host.output + "\n";
      }
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete failures_;
  }
  static const std::vector<JobRun>& runs() {
    static const std::vector<JobRun> all = {
        {"all_threads", ""}, {"all_threads_again", ""}, {"one_thread", "TORMA_THREADS=1"}, {"four_threads", "TORMA_THREADS=4"}};
    return all;
  }

  static fs::path* dir_;
  static std::string* failures_;
};
fs::path* ReproducibleRuns::dir_ = nullptr;
std::string* ReproducibleRuns::failures_ = nullptr;

// Every stored object and every written dataset: the pipeline in both forms, the sample, the
// table map and each stored table, the full dataset and the predictions. Not compared: the
// configurations and result messages, the column-culling step's result and the record of
// service requests, which carry identifiers made fresh in each run (an assessment's, a
// recipe's).
TEST_F(ReproducibleRuns, EveryRunWritesTheSameBytesOnAnyNumberOfThreads) {
  ASSERT_TRUE(failures_->empty()) << *failures_;
  const fs::path first = *dir_ / runs().front().name;
  std::vector<fs::path> names;
  for (const auto& entry : fs::recursive_directory_iterator(first)) {
    const std::string name = entry.path().filename().string();
    const bool own_identifiers = entry.path().extension() == ".txtpb" || name.find("_result.pb") != std::string::npos ||
                                 name == "column_culling.pb" || name == "service_requests.jsonl";
    if (entry.is_regular_file() && !own_identifiers) names.push_back(fs::relative(entry.path(), first));
  }
  std::sort(names.begin(), names.end());
  EXPECT_GE(names.size(), 9u);
  for (const char* expected : {"full_dataset.csv", "predictions.csv", "sample.csv", "pipeline.pb"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), fs::path(expected)), names.end()) << expected;
  }
  for (std::size_t r = 1; r < runs().size(); ++r) {
    for (const auto& name : names) {
      // Each run is a generation of its own, which its pipeline and record say; nothing else differs.
      const std::string a = storage::bytes_without_generation(name.filename().string(), read_file(first / name));
      const std::string b =
          storage::bytes_without_generation(name.filename().string(), read_file(*dir_ / runs()[r].name / name));
      EXPECT_TRUE(a == b) << runs()[r].name << "/" << name.string() << " differs (" << a.size() << " and " << b.size()
                          << " bytes)";
    }
  }
}

// The full dataset and the predictions list the customers in the order of the customers' file.
TEST_F(ReproducibleRuns, ExecutionAndPredictionKeepThePrimaryTablesOrder) {
  ASSERT_TRUE(failures_->empty()) << *failures_;
  for (const JobRun& run : runs()) {
    for (const char* file : {"full_dataset.csv", "predictions.csv"}) {
      SCOPED_TRACE(run.name + "/" + file);
      engine::SQLContext ctx;
      const engine::Frame ids =
          ctx.from_engine_query("SELECT customer_id FROM read_csv('" + (*dir_ / run.name / file).string() +
                                    "', header = true, all_varchar = true)",
                                false, file)
              .collect();
      ASSERT_EQ(ids.num_rows(), static_cast<std::size_t>(kCustomers));
      std::size_t misplaced = 0;
      for (std::size_t r = 0; r < ids.num_rows(); ++r) {
        misplaced += ids["customer_id"].at(r).as_string() == std::to_string(r + 1) ? 0 : 1;
      }
      EXPECT_EQ(misplaced, 0u);
    }
  }
}

// Each line of the sample `sample` (after its header) beside the full dataset's line of the same
// first field; the headers too. Gives the number of sampled rows.
std::size_t expect_sample_lines_in_full_dataset(const std::string& sample, const std::string& full) {
  std::map<std::string, std::string> full_lines;
  std::istringstream full_in(full);
  std::string full_header, line;
  std::getline(full_in, full_header);
  while (std::getline(full_in, line)) full_lines.emplace(line.substr(0, line.find(',')), line);
  std::istringstream sample_in(sample);
  std::string sample_header;
  std::getline(sample_in, sample_header);
  EXPECT_EQ(sample_header, full_header);
  std::size_t rows = 0, different = 0;
  while (std::getline(sample_in, line)) {
    ++rows;
    const auto found = full_lines.find(line.substr(0, line.find(',')));
    if (found == full_lines.end() || found->second != line) {
      if (++different <= 3) ADD_FAILURE() << "sample: " << line << "\nfull:   " << (found == full_lines.end() ? "(none)" : found->second);
    }
  }
  EXPECT_EQ(different, 0u);
  return rows;
}

// On the rows the creation job sampled, the full dataset holds the same bytes.
TEST_F(ReproducibleRuns, TheFullDatasetEqualsTheSampleOnTheSampledRows) {
  ASSERT_TRUE(failures_->empty()) << *failures_;
  const fs::path out = *dir_ / runs().front().name;
  EXPECT_GT(expect_sample_lines_in_full_dataset(read_file(out / "sample.csv"), read_file(out / "full_dataset.csv")), 1000u);
}

// The same on the churn example as a user runs it: the shipped configurations through the host.
TEST(ChurnExample, TheFullDatasetEqualsTheSampleOnTheSampledRows) {
  const fs::path dir = fs::path(testing::TempDir()) / ("churn_sample_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string output;
  for (const auto& [module, job] : std::vector<std::pair<std::string, std::string>>{
           {"torma.orn.recipe_draft_task", "create"},
           {"torma.demo.column_culling", "execute"},
           {"torma.orn.recipe_apply_task", "execute"}}) {
    v1::TormaORNInputConfig config = proto_bridge::parse_input_config(
        read_file(SOURCE / "examples" / "churn" / "jobs" / (job + ".txtpb")), job + ".txtpb");
    for (auto& [table, source] : *config.mutable_source_config()->mutable_data_source_configs()) {
      std::string& path = (*source.mutable_config())["path"];
      path = quoted((SOURCE / path.substr(1, path.size() - 2)).string());
    }
    const auto moved = [&](const std::string& location) { return (dir / fs::path(location).filename()).string(); };
    config.mutable_env_config()->set_temp_output_location((dir / "stored").string());
    config.set_torma_orn_output_location(moved(config.torma_orn_output_location()));
    config.set_quarn_pipeline_location(moved(config.quarn_pipeline_location()));
    if (!config.quarn_downsample_location().empty()) config.set_quarn_downsample_location(moved(config.quarn_downsample_location()));
    if (!config.column_culling_results_location().empty()) {
      config.set_column_culling_results_location(moved(config.column_culling_results_location()));
    }
    if (!config.quarn_full_dataset_location().empty()) config.set_quarn_full_dataset_location(moved(config.quarn_full_dataset_location()));
    const fs::path path = dir / (job + ".txtpb");
    write_file(path, proto_bridge::to_text_form(config));
    const tests::HostRun host = tests::run_host("run " + module + " -c " + path.string());
    ASSERT_EQ(host.status, 0) << module << ":\n" << host.output;
  }
  EXPECT_EQ(expect_sample_lines_in_full_dataset(read_file(dir / "sample.csv"), read_file(dir / "full_dataset.csv")), 128u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torma::orn::recipe_apply_task
