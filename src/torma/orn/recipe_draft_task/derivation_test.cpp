// What the creation job derives, run through the host on the churn example's configuration
// (with a lookup table and per-category statistics added), checked against hand-written
// queries; and broken configurations, which end with one clear line and store nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "torma/common/strings.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

const fs::path SOURCE = TORMA_SOURCE_DIR;
const std::string EXAMPLE = (SOURCE / "examples" / "churn").string() + "/";
const std::string JOB = "torma.orn.recipe_draft_task";

// A fresh folder under the test's temporary folder.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / ("derivation_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Rewrites the JSON document held as text in `text`.
void edit_json(std::string& text, const std::function<void(Json&)>& change) {
  Json doc = common::pyjson::loads(text);
  change(doc);
  text = doc.dump();
}

// The shipped creation configuration with its tables read from the example folder by absolute
// path and its outputs under `out`, changed by `change`, written into `dir` under `name`.
fs::path example_config(const fs::path& dir, const fs::path& out,
                        const std::function<void(v1::TormaORNInputConfig&)>& change = nullptr,
                        const std::string& name = "create.txtpb") {
  v1::TormaORNInputConfig config =
      proto_bridge::parse_input_config(read_file(SOURCE / "examples" / "churn" / "jobs" / "create.txtpb"), "create.txtpb");
  auto* source = config.mutable_source_config();
  for (auto& [table, data_source] : *source->mutable_data_source_configs()) {
    std::string& path = (*data_source.mutable_config())["path"];
    path = quoted((SOURCE / common::pyjson::loads(path).get<std::string>()).string());
  }
  config.mutable_env_config()->set_temp_output_location((out / "stored").string());
  config.set_torma_orn_output_location((out / "create_result.pb").string());
  config.set_quarn_pipeline_location((out / "pipeline.pb").string());
  config.set_quarn_downsample_location((out / "sample.csv").string());
  if (change) change(config);
  const fs::path path = dir / name;
  write_file(path, proto_bridge::to_text_form(config));
  return path;
}

// The last line of the host's output.
std::string last_line(const std::string& output) {
  const std::string text = output.substr(0, output.find_last_not_of('\n') + 1);
  return text.substr(text.rfind('\n') + 1);
}

tests::HostRun create(const fs::path& config, const std::string& environment = "") {
  return tests::run_host("run " + JOB + " -c " + config.string(), environment);
}

// The example's orders and, for the first customers, phone orders on each bound of the windows
// (30 and 90 days before a 7-day gap): at the gap's end and at a window's start exactly, one
// second inside or outside, and one a day after the prediction point.
void write_orders_with_bounds(const fs::path& path) {
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("orders", ctx.read_csv(EXAMPLE + "orders.csv"));
  ctx.create_or_replace_temp_view("customers", ctx.read_csv(EXAMPLE + "customers.csv"));
  std::string bounds;
  const std::vector<std::string> offsets = {
      "INTERVAL 7 DAYS",                      // the gap's end: outside every window
      "INTERVAL 7 DAYS + INTERVAL 1 SECONDS",  // inside both
      "INTERVAL 37 DAYS",                     // the 30-day window's start: inside
      "INTERVAL 37 DAYS + INTERVAL 1 SECONDS", // outside 30 days, inside 90
      "INTERVAL 97 DAYS",                     // the 90-day window's start: inside
      "INTERVAL 97 DAYS + INTERVAL 1 SECONDS", // outside both
      "INTERVAL -1 DAYS"};                    // after the prediction point
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    bounds += " UNION ALL SELECT 100000 + customer_id * 10 + " + std::to_string(k) +
              ", customer_id, 1, date_format(CAST(prediction_point AS TIMESTAMP) - " + offsets[k] +
              ", 'yyyy-MM-dd HH:mm:ss'), 'phone', 1, " + std::to_string(11 + k) + ".5 FROM customers WHERE customer_id <= 6";
  }
  write_file(path, ctx.sql("SELECT order_id, customer_id, product_id,"
                           " date_format(CAST(order_time AS TIMESTAMP), 'yyyy-MM-dd HH:mm:ss') AS order_time,"
                           " channel, quantity, amount FROM orders" + bounds)
                       .collect()
                       .to_csv());
}

class DerivationExample : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(scratch("example"));
    write_orders_with_bounds(*dir_ / "orders.csv");
    // A lookup of the customers' segments, so the example also derives a lookup feature.
    write_file(*dir_ / "segments.csv", "segment,discount\nbusiness,0.15\nconsumer,0.05\nstudent,0.25\n");
    // Per-category statistics on, so the orders' amounts are also summarised by sales channel.
    auto change = [](v1::TormaORNInputConfig& c) {
      auto* env = c.mutable_env_config();
      env->set_is_torma_quarn_settings_enabled(true);
      env->set_is_torma_level_metrics_enabled(true);
      auto* source = c.mutable_source_config();
      (*(*source->mutable_data_source_configs())["orders"].mutable_config())["path"] = quoted((*dir_ / "orders.csv").string());
      auto& segments = (*source->mutable_data_source_configs())["segments"];
      segments.set_type("csv");
      (*segments.mutable_config())["path"] = quoted((*dir_ / "segments.csv").string());
      (*source->mutable_eda_metadata())["segments"].set_eda_config(
          R"({"columns": [{"name": "segment"}, {"name": "discount"}], "var_types": ["C", "N"], "typeConvert": {}})");
      edit_json((*source->mutable_relationships()->mutable_foreign_keys())["QV_PRIMARY_TABLE"], [](Json& keys) {
        keys["segments"] = Json::parse(R"([{"left_keys": ["segment"], "right_keys": ["segment"], "type": "fk_lookup"}])");
      });
      auto* setting = source->add_quarn_settings();
      setting->set_name("enable_level_metrics");
      setting->set_value("true");
    };
    run_ = new tests::HostRun(create(example_config(*dir_, *dir_ / "out", change)));
    second_ = new tests::HostRun(create(example_config(*dir_, *dir_ / "again", change, "again.txtpb")));
    one_thread_ = new tests::HostRun(
        create(example_config(*dir_, *dir_ / "one_thread", change, "one_thread.txtpb"), "TORMA_THREADS=1"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete run_;
    delete second_;
    delete one_thread_;
    delete dir_;
  }
  static Json pipeline_copy() { return common::pyjson::loads(read_file(*dir_ / "out" / "pipeline.pb_original.json")); }

  static fs::path* dir_;
  static tests::HostRun* run_;
  static tests::HostRun* second_;
  static tests::HostRun* one_thread_;
};
fs::path* DerivationExample::dir_ = nullptr;
tests::HostRun* DerivationExample::run_ = nullptr;
tests::HostRun* DerivationExample::second_ = nullptr;
tests::HostRun* DerivationExample::one_thread_ = nullptr;

// The stored pipeline (both forms), its statements and the sample; progress as JSON lines.
TEST_F(DerivationExample, StoresThePipelineItsStatementsAndTheSample) {
  ASSERT_EQ(run_->status, 0) << run_->output;
  const Json copy = pipeline_copy();
  EXPECT_EQ(copy["target"], "churned");
  EXPECT_EQ(copy["cutoff"], "prediction_point");
  EXPECT_GT(copy["output_columns"].size(), 10u);
  v1::TormaORNOutput result;
  ASSERT_TRUE(result.ParseFromString(read_file(*dir_ / "out" / "create_result.pb")));
  EXPECT_TRUE(result.has_success());

  // The statements of the stored message: cached tables first, then the query.
  v1::Pipeline message;
  ASSERT_TRUE(message.ParseFromString(read_file(*dir_ / "out" / "pipeline.pb")));
  const pipeline::Pipeline stored = proto_bridge::extract_legacy_pipeline(message);
  // Message maps keep no order: the two dict forms are compared entry by entry.
  EXPECT_EQ(nlohmann::json::parse(stored.to_dict().dump()), nlohmann::json::parse(copy.dump()));
  const std::vector<std::string> statements = stored.generate_sql();
  ASSERT_GE(statements.size(), 2u);
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    EXPECT_NE(statements[i].find("\nCACHE TABLE `"), std::string::npos) << statements[i].substr(0, 300);
  }
  EXPECT_EQ(statements.back().find("CACHE TABLE"), std::string::npos);
  EXPECT_NE(statements.back().find("SELECT"), std::string::npos);
  // The orders were joined as a one-to-many collection of the customers.
  EXPECT_NE(std::find(copy["output_columns"].begin(), copy["output_columns"].end(), "orders (90 days row count)"),
            copy["output_columns"].end());

  EXPECT_NE(run_->output.find(R"("percent": 100.0)"), std::string::npos) << run_->output;
  // Nothing but the two output folders and the test's own files beside them.
  for (const auto& entry : fs::directory_iterator(*dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "out" || name == "again" || name == "one_thread" || name == "create.txtpb" ||
                name == "again.txtpb" || name == "one_thread.txtpb" || name == "segments.csv" || name == "orders.csv")
        << name;
  }
}

// Two runs on all cores, and a run on one engine thread, store the same bytes.
TEST_F(DerivationExample, RunsGiveByteIdenticalOutputsOnAnyNumberOfThreads) {
  ASSERT_EQ(run_->status, 0) << run_->output;
  ASSERT_EQ(second_->status, 0) << second_->output;
  ASSERT_EQ(one_thread_->status, 0) << one_thread_->output;
  // Every stored object: the pipeline in both forms, the sample, the table map and each table.
  std::vector<fs::path> names;
  for (const auto& entry : fs::recursive_directory_iterator(*dir_ / "out")) {
    if (entry.is_regular_file() && entry.path().filename() != "create_result.pb") {
      names.push_back(fs::relative(entry.path(), *dir_ / "out"));
    }
  }
  EXPECT_GE(names.size(), 7u);
  // Each run is a generation of its own: the pipeline message and the generation record differ
  // in the generation (its id, and the digests that cover it), and in nothing else.
  const auto without_generation = [](const fs::path& path) {
    const std::string bytes = read_file(path);
    if (path.filename() == "pipeline.pb") {
      v1::Pipeline message;
      EXPECT_TRUE(message.ParseFromString(bytes));
      EXPECT_FALSE(message.generation().id().empty());
    }
    return storage::bytes_without_generation(path.filename().string(), bytes);
  };
  for (const char* other : {"again", "one_thread"}) {
    for (const auto& name : names) {
      EXPECT_EQ(without_generation(*dir_ / "out" / name), without_generation(*dir_ / other / name))
          << other << "/" << name;
    }
  }
}

// Features of five kinds in the stored sample equal hand-written queries over the example's
// files (the orders with those on the bounds), for every customer: orders count in [prediction point - 7 days - window, prediction
// point - 7 days). A per-channel statistic leaves out the orders without a recorded channel
// and is missing, not zero, for a customer with no order of that channel in the window.
TEST_F(DerivationExample, NamedFeaturesEqualHandWrittenQueries) {
  ASSERT_EQ(run_->status, 0) << run_->output;
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("sample", ctx.read_csv((*dir_ / "out" / "sample.csv").string()));
  ctx.create_or_replace_temp_view("customers", ctx.read_csv(EXAMPLE + "customers.csv"));
  ctx.create_or_replace_temp_view("orders", ctx.read_csv((*dir_ / "orders.csv").string()));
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
  const Json pipeline = pipeline_copy();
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

// A broken configuration fails with one clear last line and stores no tables, no pipeline and
// no sample; only the result message (an error) is left.
TEST(Derivation, BadConfigurationsEndWithOneClearLine) {
  const fs::path dir = scratch("bad");
  write_file(dir / "flat.csv", "customer_id,prediction_point,churned\n1,2024-01-01 00:00:00,1\n"
                               "2,2024-01-02 00:00:00,1\n3,2024-01-03 00:00:00,1\n");
  write_file(dir / "no_points.csv", "customer_id,prediction_point,churned\n1,,1\n2,,0\n3,,1\n");
  using Config = v1::TormaORNInputConfig;
  auto foreign_keys = [](Config& c) { return c.mutable_source_config()->mutable_relationships()->mutable_foreign_keys(); };
  auto window = [](Config& c, const std::string& table, const std::string& kind, int duration) {
    auto* entry = (*(*c.mutable_source_config()->mutable_fdw_by_secondary_identifier())[table].mutable_fdw_map())[kind].add_fdws();
    entry->set_duration(duration);
    entry->set_time_unit("DAY");
    entry->set_is_original(true);
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown table", [&](Config& c) {
         edit_json((*foreign_keys(c))["QV_PRIMARY_TABLE"], [](Json& keys) {
           keys["returns"] = Json::parse(R"([{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}])");
         });
       }, "returns"},
      {"missing column", [](Config& c) { c.mutable_source_config()->set_cutoff_date_col("signup_time"); }, "signup_time"},
      {"window without time index", [&](Config& c) { window(c, "products", "FDWs", -30); }, "products"},
      {"a gap but no window list", [&](Config& c) {
         auto& orders = (*c.mutable_source_config()->mutable_fdw_by_secondary_identifier())["orders"];
         orders.mutable_fdw_map()->erase("FDWs");
       }, "InvalidArgumentError: the window definition of table orders has no entry 'FDWs'"},
      {"target of one value", [&](Config& c) {
         auto* source = c.mutable_source_config();
         (*(*source->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] = quoted((dir / "flat.csv").string());
         (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
             R"({"columns": [{"name": "customer_id"}, {"name": "prediction_point"}, {"name": "churned"}],)"
             R"( "var_types": ["N", "C", "N"], "typeConvert": {"prediction_point": "%Y-%m-%d %H:%M:%S"}})");
         foreign_keys(c)->erase("orders");
         edit_json((*foreign_keys(c))["QV_PRIMARY_TABLE"], [](Json& keys) { keys.erase("support_events"); });
       }, "two distinct values"},
      {"no tables", [](Config& c) { c.mutable_source_config()->mutable_data_source_configs()->clear(); }, "QV_PRIMARY_TABLE"},
      {"a primary table that names no data source", [](Config& c) { c.mutable_source_config()->set_primary_table_name("NOPE"); },
       "InvalidArgumentError: primary_table_name 'NOPE' names no data source: data_source_configs holds QV_PRIMARY_TABLE, "
       "orders, products, support_events"},
      {"no prediction point in any row", [&](Config& c) {
         auto* source = c.mutable_source_config();
         (*(*source->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
             quoted((dir / "no_points.csv").string());
         (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
             R"({"columns": [{"name": "customer_id"}, {"name": "prediction_point"}, {"name": "churned"}],)"
             R"( "var_types": ["N", "D", "N"], "typeConvert": {"prediction_point": "%Y-%m-%d %H:%M:%S"}})");
       }, "The prediction point column prediction_point (cutoff_date_col) has no value in any of the primary table's 3 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    const tests::HostRun run = create(example_config(dir, out, c.change));
    EXPECT_EQ(run.status, 1);
    const std::string last = last_line(run.output);
    EXPECT_EQ(last.rfind("torma: job '" + JOB + "' failed: ", 0), 0u) << run.output;
    EXPECT_NE(last.find(c.message), std::string::npos) << last;
    // The failure is told once, in one short line, with no stack frames or trace before it.
    EXPECT_LT(last.size(), 400u) << last;
    EXPECT_EQ(run.output.find("failed: "), run.output.rfind("failed: ")) << run.output;
    EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(".so("), std::string::npos) << run.output;
    v1::TormaORNOutput result;
    ASSERT_TRUE(result.ParseFromString(read_file(out / "create_result.pb")));
    EXPECT_TRUE(result.has_error());
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "create_result.pb" || name == "service_requests.jsonl") << name;
    }
  }
  fs::remove_all(dir);
}

// A creation that succeeds although a configured table gives no feature says so, once on
// standard error and once in the derivation log, naming the table and why.
TEST(Derivation, ATableThatGivesNoFeatureIsNamedWithTheReason) {
  // A table of the small project, each line (header aside) rewritten by `change`.
  const auto rewrite = [](const fs::path& file, const std::function<std::string(const std::vector<std::string>&)>& change) {
    std::istringstream lines(read_file(file));
    std::string header, out;
    std::getline(lines, header);
    out = header + "\n";
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::stringstream cut(line);
      for (std::string cell; std::getline(cut, cell, ',');) cells.push_back(cell);
      const std::string changed = change(cells);
      if (!changed.empty()) out += changed + "\n";
    }
    write_file(file, out);
  };
  const auto joined = [](const std::vector<std::string>& cells) { return common::join_texts(cells, ","); };
  struct Case {
    std::string what;
    std::function<std::string(std::vector<std::string>)> orders;  // one order's cells to its line ("" drops it)
    std::string table, reason;
    bool one_prediction_point = false;  // every customer's prediction point the same
  };
  const std::vector<Case> cases = {
      {"a header and no rows", [](auto) { return std::string(); }, "orders", "it has no rows"},
      {"an empty time index", [&](auto c) { c[3] = ""; return joined(c); }, "orders",
       "its time index order_time has no value"},
      {"keys that match no customer", [&](auto c) { c[1] = std::to_string(1000 + std::stoi(c[1])); return joined(c); },
       "orders", "no key matched (no customer_id of it equals a customer_id of QV_PRIMARY_TABLE)"},
      {"orders long before every window", [&](auto c) { c[3] = "2020-01-01 10:00:00"; return joined(c); }, "orders",
       "no row in any window (no row whose key matches lies in a window before the prediction point prediction_point)"},
      // One order per customer, each of the same product at one time before one prediction
      // point: every feature of the products holds one value.
      {"one product ordered alike by every customer",
       [seen = std::make_shared<std::set<std::string>>()](auto c) {
         return seen->insert(c[1]).second ? c[1] + "," + c[1] + ",1,2024-05-20 10:15:00,10.5" : std::string();
       },
       "products", "every feature was pruned", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProjectFolder folder("no_feature");
    rewrite(folder.dir() / "orders.csv", c.orders);
    if (c.one_prediction_point) {
      rewrite(folder.dir() / "customers.csv", [&](auto cells) {
        cells[3] = "2024-06-10 00:00:00";
        return joined(cells);
      });
    }
    const fs::path path = folder.dir() / "create.txtpb";
    write_file(path, proto_bridge::to_text_form(project_config(folder.dir())));
    const tests::HostRun run = tests::run_host("run " + JOB + " -c " + path.string(), "TORMA_LOG_LEVEL=DEBUG");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string said = "No feature was derived from dataset " + c.table + ": " + c.reason;
    const std::string warning = "WARNING torma.vex.vex: " + said;
    const std::size_t at = run.output.find(warning);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(at, run.output.rfind(warning)) << run.output;
    // The same text stands in the derivation log, which the debug level shows.
    const std::size_t logged = run.output.find("\n" + said);
    EXPECT_NE(logged, std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
