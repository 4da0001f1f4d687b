// The prediction job in the warehouse push-down mode, run through the host as a user runs it:
// the churn example's secondary tables moved into a warehouse account by torma.demo.warehouse,
// the job reading them from there. Its predictions equal the plain job's on the same rows; bad
// credentials, a missing key and a missing or incomplete warehouse end with one clear line,
// no predictions and nothing left behind in the warehouse; no secret of a configuration reaches
// what any job writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "torma/common/strings.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn::scoring_task {
namespace {

using namespace job_test;

const fs::path SOURCE = TORMA_SOURCE_DIR;
constexpr const char* KEY = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* PASSWORD = "wh-test-Passw0rd";

std::string settings(const std::string& key = KEY) {
  return "TORMA_CREDENTIAL_KEY=" + key + " TORMA_WAREHOUSE_PASSWORD=" + PASSWORD;
}

// The last line of the host's output.
std::string last_line(const std::string& output) {
  const std::string text = output.substr(0, output.find_last_not_of('\n') + 1);
  return text.substr(text.rfind('\n') + 1);
}

// A shipped configuration with its tables read from the example folder by absolute path and
// every output under `out`.
v1::TormaORNInputConfig example_config(const std::string& name, const fs::path& out) {
  v1::TormaORNInputConfig config =
      proto_bridge::parse_input_config(read_file(SOURCE / "examples" / "churn" / "jobs" / name), name);
  for (auto& [table, data_source] : *config.mutable_source_config()->mutable_data_source_configs()) {
    std::string& path = (*data_source.mutable_config())["path"];
    path = quoted((SOURCE / common::pyjson::loads(path).get<std::string>()).string());
  }
  config.mutable_env_config()->set_temp_output_location((out / "stored").string());
  config.mutable_env_config()->set_service_record_location((out / "service_requests.jsonl").string());
  config.set_quarn_pipeline_location((out / "pipeline.pb").string());
  if (!config.torma_orn_output_location().empty()) {
    config.set_torma_orn_output_location((out / fs::path(config.torma_orn_output_location()).filename()).string());
  }
  if (!config.quarn_downsample_location().empty()) config.set_quarn_downsample_location((out / "sample.csv").string());
  return config;
}

fs::path write_config(const fs::path& path, const v1::TormaORNInputConfig& config) {
  write_file(path, proto_bridge::to_text_form(config));
  return path;
}

// The tables of a warehouse database file.
std::vector<std::string> warehouse_tables(const fs::path& file) {
  engine::SQLContext context;
  context.execute_engine_sql("ATTACH '" + file.string() + "' AS w (READ_ONLY)");
  const auto rows = context
                        .sql("SELECT table_name FROM information_schema.tables WHERE table_catalog = 'w' "
                             "ORDER BY table_name")
                        .collect();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.num_rows(); ++i) names.push_back(rows.column(0).at(i).as_string());
  context.execute_engine_sql("DETACH w");
  return names;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The names of the files in a folder, sorted; none for a missing folder.
std::vector<std::string> folder_files(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PushDownPrediction : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(testing::TempDir()) / ("pushdown_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const auto run = tests::run_host("run torma.orn.recipe_draft_task -c " +
                                     write_config(*dir_ / "create.txtpb", example_config("create.txtpb", *dir_ / "out")).string());
    ASSERT_EQ(run.status, 0) << run.output;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The prediction job's configuration over `primary` (a CSV file), outputs named by `name`.
  static v1::TormaORNInputConfig predict_config(const fs::path& primary, const std::string& name) {
    auto config = example_config("predict.txtpb", *dir_ / "out");
    (*(*config.mutable_source_config()->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
        quoted(primary.string());
    config.set_torma_orn_output_location((*dir_ / "out" / (name + "_result.pb")).string());
    config.set_quarn_full_dataset_location((*dir_ / "out" / (name + ".csv")).string());
    return config;
  }

  // Moves the secondary tables of `plain` into a warehouse at `warehouse`; the push-down
  // configuration it writes.
  static fs::path make_warehouse(const fs::path& plain, const fs::path& warehouse) {
    const fs::path written = plain.parent_path() / (plain.stem().string() + "_pushdown.txtpb");
    const auto run = tests::run_host("run torma.demo.warehouse -c " + plain.string() + " --warehouse " +
                                         warehouse.string() + " --write " + written.string(),
                                     settings());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find(PASSWORD), std::string::npos) << run.output;
    return written;
  }

  static fs::path* dir_;
};
fs::path* PushDownPrediction::dir_ = nullptr;

// Over the example's new customers, over a few of them with one customer who has no orders or
// events (so that the warehouse's semi-joins leave most rows out), and over the training rows.
TEST_F(PushDownPrediction, PredictionsEqualThoseOfThePlainJob) {
  const std::string all = read_file(SOURCE / "examples" / "churn" / "customers_new.csv");
  std::string few = all.substr(0, all.find('\n') + 1);
  {
    std::istringstream lines(all.substr(few.size()));
    std::string line;
    for (int i = 0; i < 5 && std::getline(lines, line); ++i) few += line + "\n";
    // A customer of no orders and no events, at the first customer's prediction point.
    const std::string first = few.substr(few.find('\n') + 1);
    few += "999999" + first.substr(first.find(','), first.find('\n') - first.find(',')) + "\n";
  }
  write_file(*dir_ / "few.csv", few);
  ASSERT_EQ(std::count(few.begin(), few.end(), '\n'), 7) << few;
  struct Rows {
    std::string name;
    fs::path primary;
  };
  const std::vector<Rows> row_sets{{"all", SOURCE / "examples" / "churn" / "customers_new.csv"},
                                   {"few", *dir_ / "few.csv"},
                                   // The training rows: earlier prediction points, so the windows
                                   // reach other orders and events.
                                   {"training", SOURCE / "examples" / "churn" / "customers.csv"}};
  for (const Rows& rows : row_sets) {
    SCOPED_TRACE(rows.name);
    const fs::path plain = write_config(*dir_ / (rows.name + ".txtpb"), predict_config(rows.primary, rows.name));
    const auto run = tests::run_host("run torma.orn.scoring_task -c " + plain.string());
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path warehouse = *dir_ / ("warehouse_" + rows.name);
    const fs::path pushdown = make_warehouse(plain, warehouse);

    // The written configuration names the warehouse and keeps the password only in its stored
    // form; the account keeps digests.
    const std::string text = read_file(pushdown);
    EXPECT_NE(text.find("do_pushdown_join_filter: true"), std::string::npos);
    EXPECT_NE(text.find("warehouse_location: \"" + warehouse.string() + "\""), std::string::npos);
    EXPECT_NE(text.find("enc:v1:"), std::string::npos);
    EXPECT_EQ(text.find(PASSWORD), std::string::npos);
    EXPECT_EQ(read_file(warehouse / "account.json").find(PASSWORD), std::string::npos);

    const auto pushed = tests::run_host("run torma.orn.scoring_task -c " + pushdown.string(), settings());
    ASSERT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_EQ(pushed.output.find(PASSWORD), std::string::npos);
    const std::string expected = read_file(*dir_ / "out" / (rows.name + ".csv"));
    const std::string got = read_file(*dir_ / "out" / (rows.name + "_pushdown.csv"));
    const std::string primary_rows = read_file(rows.primary);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), std::count(primary_rows.begin(), primary_rows.end(), '\n'));
    // The same header and rows; the order of the rows is not the push-down mode's to keep.
    EXPECT_EQ(sorted_lines(got), sorted_lines(expected));
    EXPECT_EQ(got.substr(0, got.find('\n')), expected.substr(0, expected.find('\n')));
    // The job's copy of the primary table is gone from the warehouse.
    EXPECT_EQ(warehouse_tables(warehouse / "CHURN.duckdb"),
              (std::vector<std::string>{"orders", "products", "support_events"}));
  }
  // No file the tool or the jobs wrote (configurations, results, service requests, the
  // warehouse's own files) holds the password in clear.
  for (const auto& entry : fs::recursive_directory_iterator(*dir_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(PASSWORD), std::string::npos) << entry.path();
  }
}

TEST_F(PushDownPrediction, BadCredentialsOrAMissingWarehouseEndWithOneClearLine) {
  const fs::path plain =
      write_config(*dir_ / "bad.txtpb", predict_config(SOURCE / "examples" / "churn" / "customers_new.csv", "bad"));
  const fs::path warehouse = *dir_ / "warehouse_bad";
  const v1::TormaORNInputConfig pushdown =
      proto_bridge::parse_input_config(read_file(make_warehouse(plain, warehouse)), "bad_pushdown.txtpb");
  const std::string other_key(64, 'a');
  using Config = v1::TormaORNInputConfig;
  auto each_source = [](Config& c, const std::function<void(google::protobuf::Map<std::string, std::string>&)>& change) {
    for (auto& [name, source] : *c.mutable_source_config()->mutable_data_source_configs()) {
      if (source.type() == "jdbc") change(*source.mutable_config());
    }
  };
  struct Case {
    std::string name;
    std::function<void(Config&, const fs::path& folder)> change;
    std::string environment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another password", [&](Config& c, const fs::path&) {
         const std::string stored = datasource::CredentialCipher(KEY).encrypt(std::string(PASSWORD) + "x");
         each_source(c, [&](auto& config) { config["credentials"] = Json{{"password", stored}}.dump(); });
       }, settings(), "DatasetReadError: The primary table QV_PRIMARY_TABLE could not be copied into the warehouse "
                      "(account demo.warehouse.local, user DEMO): Incorrect username or password was specified."},
      {"an unknown user", [&](Config& c, const fs::path&) {
         each_source(c, [](auto& config) { config["user"] = quoted("MALLORY"); });
       }, settings(), "(account demo.warehouse.local, user MALLORY): Incorrect username or password was specified."},
      {"another key", nullptr, settings(other_key), "does not decrypt under the key"},
      {"no key", nullptr, "-u TORMA_CREDENTIAL_KEY", "No credential key: set TORMA_CREDENTIAL_KEY"},
      {"a key of the wrong form", nullptr, settings("abc"), "TORMA_CREDENTIAL_KEY is not a credential key"},
      {"no database file", [](Config&, const fs::path& folder) { fs::remove(folder / "CHURN.duckdb"); }, settings(),
       "Database 'CHURN' does not exist"},
      {"no account file", [](Config&, const fs::path& folder) { fs::remove(folder / "account.json"); }, settings(),
       "has no account file account.json"},
      {"no warehouse folder", [](Config&, const fs::path& folder) { fs::remove_all(folder); }, settings(),
       "does not exist"},
      {"another account", [](Config&, const fs::path& folder) {
         std::string account = read_file(folder / "account.json");
         account.replace(account.find("demo.warehouse.local"), 20, "some.other.host");
         write_file(folder / "account.json", account);
       }, settings(), "Unknown account host demo.warehouse.local"},
      {"no warehouse named", [](Config& c, const fs::path&) { c.mutable_env_config()->clear_warehouse_location(); },
       settings(), "env_config.warehouse_location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a copy of the warehouse, so that it can break it.
    const fs::path folder = *dir_ / "broken";
    fs::remove_all(folder);
    fs::copy(warehouse, folder, fs::copy_options::recursive);
    Config config = pushdown;
    config.mutable_env_config()->set_warehouse_location(folder.string());
    if (c.change) c.change(config, folder);
    const fs::path out = *dir_ / "out" / "bad_pushdown.csv";
    fs::remove(out);
    const std::vector<std::string> before = folder_files(folder);
    const auto run = tests::run_host("run torma.orn.scoring_task -c " + write_config(*dir_ / "broken.txtpb", config).string(),
                                     c.environment);
    EXPECT_NE(run.status, 0);
    const std::string last = last_line(run.output);
    EXPECT_EQ(last.rfind("torma: job 'torma.orn.scoring_task' failed: ", 0), 0u) << run.output;
    EXPECT_NE(last.find(c.message), std::string::npos) << last;
    EXPECT_EQ(run.output.find(PASSWORD), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out));
    // The warehouse gains no file (a missing database is not made empty) and keeps no table
    // of the job.
    EXPECT_EQ(folder_files(folder), before);
    if (fs::exists(folder / "CHURN.duckdb")) {
      EXPECT_EQ(warehouse_tables(folder / "CHURN.duckdb"),
                (std::vector<std::string>{"orders", "products", "support_events"}));
    }
  }
}

// Secrets planted in each form a configuration holds them (options named for a secret, the
// query of a path, the user part of a warehouse URL, stored credentials): no job, at any log
// level, whether it succeeds or fails, writes one of them on its output, in a file it writes or
// in a stored message once decoded.
TEST_F(PushDownPrediction, NoSecretOfAConfigurationReachesWhatTheJobsWrite) {
  const fs::path out = *dir_ / "secrets";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::vector<std::string> secrets = {"PWSECRET1",    "TOKSECRET2", "SFSECRET3", "KEYSECRET4",
                                            "QUERYSECRET5", "URLUSER6",   "URLPASS7",  "QUERYSECRET8"};
  using Config = v1::TormaORNInputConfig;
  const auto orders = [](Config& config) -> auto& {
    return *(*config.mutable_source_config()->mutable_data_source_configs())["orders"].mutable_config();
  };
  const auto planted = [&](const std::string& name) {
    Config config = example_config(name, out);
    orders(config)["password"] = quoted("enc:v1:PWSECRET1");
    orders(config)["token"] = quoted("TOKSECRET2");
    orders(config)["sfPassword"] = quoted("SFSECRET3");
    orders(config)["pem_private_key"] = quoted("KEYSECRET4");
    return config;
  };
  Config create = planted("create.txtpb");
  Config execute = planted("execute.txtpb");
  execute.set_column_culling_results_location((out / "column_culling.pb").string());
  execute.set_quarn_full_dataset_location((out / "full_dataset.csv").string());
  Config predict = planted("predict.txtpb");
  predict.set_quarn_full_dataset_location((out / "predictions.csv").string());
  Config missing = create;
  orders(missing)["path"] = quoted("file://" + (out / "no_orders.csv").string() + "?token=QUERYSECRET5");
  missing.set_torma_orn_output_location((out / "missing_result.pb").string());
  // A warehouse URL whose user part names an account the warehouse does not know.
  Config pushdown = proto_bridge::parse_input_config(
      read_file(make_warehouse(write_config(*dir_ / "secrets_plain.txtpb",
                                            predict_config(SOURCE / "examples" / "churn" / "customers_new.csv",
                                                           "secrets_plain")),
                               *dir_ / "warehouse_secrets")),
      "secrets_pushdown.txtpb");
  std::vector<std::string> stored_credentials;
  for (auto& [name, source] : *pushdown.mutable_source_config()->mutable_data_source_configs()) {
    if (source.type() != "jdbc") continue;
    auto& options = *source.mutable_config();
    options["url"] = quoted("jdbc:snowflake://URLUSER6:URLPASS7@nohost.invalid/?db=CHURN&schema=PUBLIC&token=QUERYSECRET8");
    stored_credentials.push_back(common::pyjson::loads(options["credentials"])["password"].get<std::string>());
  }
  ASSERT_FALSE(stored_credentials.empty());
  pushdown.set_torma_orn_output_location((out / "pushdown_result.pb").string());
  pushdown.set_quarn_full_dataset_location((out / "pushdown.csv").string());
  pushdown.mutable_env_config()->set_service_record_location((out / "service_requests.jsonl").string());

  struct Run {
    std::string module;
    fs::path config;
    std::string failure;  // empty: the job succeeds
  };
  const std::vector<Run> runs = {
      {"torma.orn.recipe_draft_task", write_config(*dir_ / "secrets_create.txtpb", create), ""},
      {"torma.demo.column_culling", write_config(*dir_ / "secrets_execute.txtpb", execute), ""},
      {"torma.orn.recipe_apply_task", *dir_ / "secrets_execute.txtpb", ""},
      {"torma.orn.scoring_task", write_config(*dir_ / "secrets_predict.txtpb", predict), ""},
      {"torma.orn.recipe_draft_task", write_config(*dir_ / "secrets_missing.txtpb", missing),
       "no_orders.csv?token=*** does not exist"},
      {"torma.orn.scoring_task", write_config(*dir_ / "secrets_pushdown.txtpb", pushdown),
       "Unknown account host ***@nohost.invalid"},
  };
  const auto expect_no_secret = [&](const std::string& text, const std::string& where) {
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
    for (const std::string& secret : stored_credentials) EXPECT_EQ(text.find(secret), std::string::npos) << where;
  };
  for (const char* level : {"DEBUG", "INFO", "WARNING"}) {
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(level) + " " + run.module + " " + run.config.filename().string());
      const auto ran =
          tests::run_host("run " + run.module + " -c " + run.config.string(), settings() + " TORMA_LOG_LEVEL=" + level);
      if (run.failure.empty()) {
        ASSERT_EQ(ran.status, 0) << ran.output;
      } else {
        EXPECT_NE(last_line(ran.output).find(run.failure), std::string::npos) << ran.output;
      }
      expect_no_secret(ran.output, "the output");
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    expect_no_secret(bytes, entry.path().string());
    // Stored messages decoded, so that no encoding hides a secret from the search.
    const std::string name = entry.path().filename().string();
    std::unique_ptr<google::protobuf::Message> message;
    if (name.ends_with("_result.pb")) message = std::make_unique<v1::TormaORNOutput>();
    if (name == "column_culling.pb") message = std::make_unique<v1::ColumnCullingOutput>();
    if (name == "pipeline.pb") message = std::make_unique<v1::Pipeline>();
    if (!message) continue;
    ASSERT_TRUE(message->ParseFromString(bytes)) << name;
    expect_no_secret(proto_bridge::to_text_form(*message), name + " decoded");
  }
  EXPECT_TRUE(fs::exists(out / "column_culling.pb"));
  EXPECT_TRUE(fs::exists(out / "pushdown_result.pb"));
}

// What the tool cannot do ends with one line and writes no configuration.
TEST_F(PushDownPrediction, TheWarehouseToolRefusesWithOneClearLine) {
  const fs::path plain =
      write_config(*dir_ / "tool.txtpb", predict_config(SOURCE / "examples" / "churn" / "customers_new.csv", "tool"));
  auto rows_source = predict_config(SOURCE / "examples" / "churn" / "customers_new.csv", "tool");
  auto& inline_rows = (*rows_source.mutable_source_config()->mutable_data_source_configs())["regions"];
  inline_rows.set_type("rows");
  (*inline_rows.mutable_config())["col_names"] = R"(["region"])";
  (*inline_rows.mutable_config())["rows"] = R"([["north"]])";
  const fs::path with_rows = write_config(*dir_ / "tool_rows.txtpb", rows_source);
  struct Case {
    std::string name;
    fs::path config;
    std::string words;
    std::string environment;
    std::string message;
  };
  const std::string target = " --warehouse " + (*dir_ / "tool_warehouse").string();
  const std::string written = (*dir_ / "tool_pushdown.txtpb").string();
  const std::vector<Case> cases = {
      {"no password", plain, target + " --write " + written, "-u TORMA_WAREHOUSE_PASSWORD TORMA_CREDENTIAL_KEY=" + std::string(KEY),
       "Set TORMA_WAREHOUSE_PASSWORD"},
      {"no key", plain, target + " --write " + written, "-u TORMA_CREDENTIAL_KEY TORMA_WAREHOUSE_PASSWORD=pw",
       "No credential key: set TORMA_CREDENTIAL_KEY"},
      {"nowhere to write", plain, target, settings(), "--write"},
      {"no warehouse", plain, " --write " + written, settings(), "--warehouse"},
      {"a source it cannot move", with_rows, target + " --write " + written, settings(),
       "The data source regions is of kind rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = tests::run_host("run torma.demo.warehouse -c " + c.config.string() + c.words, c.environment);
    EXPECT_NE(run.status, 0);
    const std::string last = last_line(run.output);
    EXPECT_EQ(last.rfind("torma: ", 0), 0u) << run.output;
    EXPECT_NE(last.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(*dir_ / "tool_warehouse"));
  }
}

}  // namespace
}  // namespace torma::orn::scoring_task
