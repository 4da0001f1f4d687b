// The pipeline-execution job on the churn example. Once per program the creation side is played
// by hand: the example's tables are read, the generator derives the pipeline and its sampled
// dataset, and the tables and the pipeline are stored as the creation job stores them; the
// column-culling demo step then writes its result through the host. Each test runs the job on
// its own copy of the example configuration.
#include "torma/orn/recipe_apply_task/recipe_apply_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/spark_session.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/tests/host_run.h"
#include "torma/vex/vex/vex.h"

namespace torma::orn::recipe_apply_task {
namespace {

namespace fs = std::filesystem;
using common::sql_escape_string;

const std::string EXAMPLE = std::string(TORMA_SOURCE_DIR) + "/examples/churn/";
const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool is_number(const engine::Value& v) {
  return v.kind() == engine::Value::Kind::INT || v.kind() == engine::Value::Kind::FLOAT ||
         v.kind() == engine::Value::Kind::BOOL;
}

double to_double(const engine::Value& v) {
  if (v.kind() == engine::Value::Kind::INT) return static_cast<double>(v.as_int());
  if (v.kind() == engine::Value::Kind::BOOL) return v.as_bool() ? 1 : 0;
  return v.as_float();
}

// The table an assessment record rates, as its enrichment message names it.
std::string table_of(const Json& record) {
  const std::string message =
      record["relationship_quality_summary"]["formatted_summary"]["enrichment_rate"]["message"].get<std::string>();
  for (const std::string table : {"orders", "products", "support_events"}) {
    if (message.find("by the " + table + " dataset") != std::string::npos) return table;
  }
  return "?";
}

using torma::tests::HostRun;
using torma::tests::run_host;

// One of the example's job configurations, its data sources read from the source folder.
v1::TormaORNInputConfig example_job(const std::string& name) {
  v1::TormaORNInputConfig config = proto_bridge::parse_input_config(read(EXAMPLE + "jobs/" + name), name);
  for (auto& [table, source] : *config.mutable_source_config()->mutable_data_source_configs()) {
    std::string& path = (*source.mutable_config())["path"];
    path = common::pyjson::dumps(std::string(TORMA_SOURCE_DIR) + "/" + common::pyjson::loads(path).get<std::string>());
  }
  return config;
}

// The example's execution configuration with every location under `dir`.
v1::TormaORNInputConfig example_config(const fs::path& dir, const fs::path& stored) {
  v1::TormaORNInputConfig config = example_job("execute.txtpb");
  config.mutable_env_config()->set_temp_output_location((stored / "temp").string());
  config.mutable_env_config()->set_service_record_location((dir / "service_requests.jsonl").string());
  config.set_torma_orn_output_location((dir / "result.pb").string());
  config.set_quarn_pipeline_location((stored / "pipeline.pb").string());
  config.set_column_culling_results_location((stored / "column_culling.pb").string());
  config.set_quarn_full_dataset_location((dir / "datasets" / "full_dataset.csv").string());
  return config;
}

// Every column of `sampled` equals `full` on the rows of the same customer: numbers within 1e-9
// relative, map and list cells as JSON values, the rest as text.
void expect_equal_on_sampled_rows(const engine::Frame& sampled, const engine::Frame& full) {
  std::map<std::int64_t, std::size_t> full_row;
  for (std::size_t i = 0; i < full.num_rows(); ++i) full_row[full["customer_id"].at(i).as_int()] = i;
  std::size_t compared = 0;
  for (const std::string& column : sampled.columns()) {
    ASSERT_TRUE(full.has_column(column)) << column;
    for (std::size_t i = 0; i < sampled.num_rows(); ++i) {
      const engine::Value& want = sampled[column].at(i);
      const engine::Value& got = full[column].at(full_row.at(sampled["customer_id"].at(i).as_int()));
      SCOPED_TRACE(column + " row " + std::to_string(i));
      if (want.is_missing() || got.is_missing()) {
        EXPECT_EQ(want.is_missing(), got.is_missing());
      } else if (is_number(want) && is_number(got)) {
        const double a = to_double(want), b = to_double(got);
        EXPECT_LE(std::fabs(a - b), 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)}));
      } else {
        // Map and list cells are JSON texts, written with or without blanks.
        const std::string a = engine::py_str(want), b = engine::py_str(got);
        if (!a.empty() && (a[0] == '{' || a[0] == '[')) {
          EXPECT_EQ(common::pyjson::loads(a), common::pyjson::loads(b));
        } else {
          // A date-time column whose times are all midnight is written as dates (as pandas does).
          const auto midnight = [](const std::string& t) { return t.size() == 10 ? t + " 00:00:00" : t; };
          EXPECT_EQ(midnight(a), midnight(b));
        }
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, sampled.num_rows() * 5);
}

// What the creation job leaves behind, made once.
struct Stored {
  fs::path dir;
  engine::Frame sampled;
  std::vector<std::string> table_names;
};


// The generation record of stored tables written by hand, as the creation job records them (a
// missing table gets a digest of zeros).
void write_generation_record(const fs::path& folder, const std::string& id, const std::string& pipeline_bytes) {
  storage::GenerationRecord record;
  record.id = id;
  const std::string table_map = read(folder / "table_map.json");
  record.table_map_digest = storage::sha256_hex(table_map);
  const Json map = common::pyjson::loads(table_map);
  if (map.is_object()) {
    for (const auto& [index, name] : map.items()) {
      const fs::path table = folder / "tables" / index;
      record.table_digests.push_back(fs::exists(table) ? storage::file_sha256_hex(table) : std::string(64, '0'));
    }
  }
  record.pipeline_digest = storage::sha256_hex(pipeline_bytes);
  write(folder / "generation.json", record.to_text());
}

const Stored& stored() {
  static const Stored made = [] {
    Stored s;
    s.dir = fs::temp_directory_path() / ("torma_apply_stored_" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    static const fs::path to_remove = s.dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(to_remove, ignored);
    });
    const v1::TormaORNInputConfig config = example_config(s.dir, s.dir);
    const v1::SourceConfig& source = config.source_config();

    engine::SessionOptions options;
    options.threads = 2;
    engine::SQLContext context(engine::Session::create(options));
    for (const auto& [name, file] : std::map<std::string, std::string>{
             {PRIMARY, "customers.csv"}, {"orders", "orders.csv"}, {"products", "products.csv"},
             {"support_events", "support_events.csv"}}) {
      engine::CsvReadOptions csv;
      csv.table = name;
      context.create_or_replace_temp_view(sql_escape_string(name), context.read_csv(EXAMPLE + file, csv));
    }
    vex::FdwDefinitions fdw = vex::fdw_definitions_from_json(proto_bridge::extract_legacy_fdw_definitions(source));
    vex::CutoffRounding rounding = vex::cutoff_rounding_from_json(proto_bridge::extract_legacy_cutoff_rounding(source));
    vex::GeneratePipelineArgs args;
    args.sqlContext = &context;
    args.relationships = proto_bridge::extract_legacy_relationships(source);
    args.primary_table = "customers";
    args.target = "churned";
    args.cutoff_date_col = source.cutoff_date_col();
    args.fdw_definitions = &fdw;
    args.row_idx_col = source.row_idx_col();
    args.cutoff_rounding = &rounding;
    args.search_additional_fdws = true;
    args.pushdown_enabled = true;
    args.return_structured_result = true;
    vex::PipelineGenerationResult result = vex::VEX::generate_pipeline(args);
    s.sampled = result.sampled_dataframe;

    // The stored tables: tables/<index> and the index file, in catalogue order.
    Json table_map = Json::object();
    s.table_names = context.table_names();
    for (std::size_t i = 0; i < s.table_names.size(); ++i) {
      table_map[std::to_string(i)] = sql_escape_string(s.table_names[i]);
      fs::create_directories(s.dir / "temp" / "tables");
      context.write_parquet(context.table(sql_escape_string(s.table_names[i])),
                            (s.dir / "temp" / "tables" / std::to_string(i)).string());
    }
    write(s.dir / "temp" / "table_map.json", common::pyjson::dumps(table_map));
    v1::Pipeline message = proto_bridge::legacy_pipeline_to_proto(result.pipeline);
    storage::seal_pipeline(message, "fixture-generation");
    write(s.dir / "pipeline.pb", storage::pipeline_bytes(message));
    write_generation_record(s.dir / "temp", "fixture-generation", storage::pipeline_bytes(message));

    // The column-culling result, through the host as the platform runs it.
    write(s.dir / "config.pb", proto_bridge::serialize_deterministic(config));
    const HostRun culling = run_host("run torma.demo.column_culling -c " + (s.dir / "config.pb").string());
    if (culling.status != 0) {
      ADD_FAILURE() << culling.output;
      std::abort();
    }
    return s;
  }();
  return made;
}

v1::ColumnCullingOutput stored_culling_result() {
  v1::ColumnCullingOutput result;
  EXPECT_TRUE(result.ParseFromString(read(stored().dir / "column_culling.pb")));
  return result;
}

// A record file of the service requests, one JSON object a line.
std::vector<Json> service_requests(const fs::path& file) {
  std::vector<Json> lines;
  std::istringstream in(read(file));
  for (std::string line; std::getline(in, line);) lines.push_back(common::pyjson::loads(line));
  return lines;
}

class ExecutionJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)stored();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("torma_apply_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = example_config(dir_, stored().dir);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A column-culling result of this test, changed by `change`.
  void use_culling_result(const std::function<void(v1::ColumnCullingOutput&)>& change) {
    v1::ColumnCullingOutput result = stored_culling_result();
    change(result);
    write(dir_ / "column_culling.pb", proto_bridge::serialize_deterministic(result));
    config_.set_column_culling_results_location((dir_ / "column_culling.pb").string());
  }

  fs::path write_config() const {
    const fs::path path = dir_ / "config.pb";
    write(path, proto_bridge::serialize_deterministic(config_));
    return path;
  }

  template <class Job = TormaOrnExecutePipeline>
  pask::JobOutcome run(std::exception_ptr* failure = nullptr) {
    Job job(pask::Context({"-c", write_config().string()}, {}));
    return pask::execute(job, failure);
  }

  v1::TormaORNOutput result() const {
    v1::TormaORNOutput output;
    EXPECT_TRUE(output.ParseFromString(read(dir_ / "result.pb")));
    return output;
  }
  fs::path dataset() const { return config_.quarn_full_dataset_location(); }
  std::vector<Json> requests() const { return service_requests(dir_ / "service_requests.jsonl"); }
  // The SQL lists the job recorded with the recipe service.
  std::vector<Json> recorded_sqls() const {
    std::vector<Json> sqls;
    for (const Json& r : requests()) {
      if (r["payload"].is_object() && r["payload"].contains("sqls") && r["route"] == "torma_recipe/demo-user/" + config_.source_config().torma_recipe_id())
        sqls.push_back(r["payload"]["sqls"]);
    }
    return sqls;
  }

  fs::path dir_;
  v1::TormaORNInputConfig config_;
};

// ---- Stored tables --------------------------------------------------------------------------

TEST(StoredTables, IndexFilesAreReadInOrderUnderTheirStoredNames) {
  const fs::path dir = fs::temp_directory_path() / ("torma_apply_tables_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  engine::SQLContext writer;
  fs::create_directories(dir / "three" / "tables");
  writer.write_parquet(writer.sql("SELECT 1 AS id, 'a' AS v"), (dir / "three" / "tables" / "0").string());
  writer.write_parquet(writer.sql("SELECT 2 AS id UNION ALL SELECT 3"), (dir / "three" / "tables" / "1").string());
  writer.write_parquet(writer.sql("SELECT 'x' AS w"), (dir / "three" / "tables" / "2").string());
  // Written as the creation job writes it: quoted names, ASCII only.
  write(dir / "three" / "table_map.json",
        R"({"0": "`clientes_\u00f1and\u00fa`", "1": "`order items.v``1`", "2": "`QV_PRIMARY_TABLE`"})");
  write(dir / "empty" / "table_map.json", "{}");
  write_generation_record(dir / "three", "g3", "");
  write_generation_record(dir / "empty", "g0", "");

  struct Case {
    std::string folder;
    std::vector<std::pair<std::string, std::int64_t>> views;  // plain name, row count
  };
  const std::vector<Case> cases{
      {"empty", {}},
      {"three", {{"clientes_ñandú", 1}, {"order items.v`1", 2}, {"QV_PRIMARY_TABLE", 1}}},
      {"three/", {{"clientes_ñandú", 1}, {"order items.v`1", 2}, {"QV_PRIMARY_TABLE", 1}}},
      {"file://" + (dir / "three").string(), {{"clientes_ñandú", 1}, {"order items.v`1", 2}, {"QV_PRIMARY_TABLE", 1}}},
      // A relative location is taken from the working folder.
      {"relative:" + fs::relative(dir / "three").string(), {{"clientes_ñandú", 1}, {"order items.v`1", 2}, {"QV_PRIMARY_TABLE", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    engine::SQLContext context;
    v1::EnvConfig env;
    env.set_temp_output_location(c.folder.rfind("file://", 0) == 0    ? c.folder
                                 : c.folder.rfind("relative:", 0) == 0 ? c.folder.substr(9)
                                                                       : (dir / c.folder).string());
    EXPECT_EQ(register_stored_tables(context, env).id, c.folder == "empty" ? "g0" : "g3");
    std::vector<std::string> expected;
    for (const auto& [name, rows] : c.views) {
      expected.push_back(name);
      EXPECT_EQ(context.table(sql_escape_string(name)).count(), rows) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(context.table_names(), expected);
  }
  engine::SQLContext context;
  EXPECT_EQ(context.sql("SELECT 1").count(), 1);

  // Broken stores: what is missing is named.
  struct Broken {
    std::string table_map;  // empty: no index file
    std::string message;
    // What happens to the folder after its generation record was written.
    std::function<void(const fs::path&)> change = [](const fs::path&) {};
  };
  const std::vector<Broken> broken{
      {"", "No stored object at"},
      {"[\"`a`\"]", "must hold a JSON object"},
      {R"({"0": 7})", "is not a text"},
      {R"({"5": "`a`"})", "No stored table at " + (dir / "broken" / "tables" / "5").string()},
      {R"({"0": "`a`"})", "No generation record at " + (dir / "broken" / "generation.json").string(),
       [](const fs::path& folder) { fs::remove(folder / "generation.json"); }},
      {R"({"0": "`a`"})", "The generation record", [](const fs::path& folder) { write(folder / "generation.json", "{}"); }},
      {R"({"0": "`a`"})", "The index file " + (dir / "broken" / "table_map.json").string() + " is not the one that generation g",
       [](const fs::path& folder) { write(folder / "table_map.json", R"({"0": "`b`"})"); }},
      {R"({"0": "`a`"})", "lists 2 tables, generation g stored 1",
       [](const fs::path& folder) {
         write(folder / "table_map.json", R"({"0": "`a`", "1": "`b`"})");
         write_generation_record(folder, "g", "");
         auto record = storage::GenerationRecord::parse(read(folder / "generation.json"), "");
         record.table_digests.pop_back();
         write(folder / "generation.json", record.to_text());
       }},
      {R"({"0": "`a`"})", "The stored table " + (dir / "broken" / "tables" / "0").string() + " (`a`) is not the one",
       [](const fs::path& folder) {
         engine::SQLContext other;
         other.write_parquet(other.sql("SELECT 2 AS id"), (folder / "tables" / "0").string());
       }},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.message);
    fs::remove_all(dir / "broken");
    fs::create_directories(dir / "broken" / "tables");
    writer.write_parquet(writer.sql("SELECT 1 AS id"), (dir / "broken" / "tables" / "0").string());
    if (!b.table_map.empty()) {
      write(dir / "broken" / "table_map.json", b.table_map);
      write_generation_record(dir / "broken", "g", "");
    }
    b.change(dir / "broken");
    v1::EnvConfig env;
    env.set_temp_output_location((dir / "broken").string());
    try {
      register_stored_tables(engine::SQLContext(), env);
      ADD_FAILURE() << "no error";
    } catch (const common::Error& error) {
      EXPECT_NE(error.message().find(b.message), std::string::npos) << error.message();
    }
  }
  fs::remove_all(dir);
}

TEST(StoredTables, PathJoin) {
  EXPECT_EQ(path_join("a/b", "table_map.json"), "a/b/table_map.json");
  EXPECT_EQ(path_join("a/b/", "table_map.json"), "a/b/table_map.json");
  EXPECT_EQ(path_join("file:///x", "tables"), "file:///x/tables");
}

// ---- Missing resources ----------------------------------------------------------------------

TEST(ResourceGuard, AMissingResourceBecomesAUserErrorAfterOneLogLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {Case{"No stored object at /x", "No stored object at /x"}, Case{"", "Resource not found"}}) {
    common::LogCapture logs("torma.orn.recipe_apply_task");
    try {
      raise_resource_not_found_as_user_error("p1", "u1", [&] { throw fault_types::ResourceNotFoundError(c.text); });
      ADD_FAILURE() << "no error";
    } catch (const fault_types::VestrelError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_TRUE(error.user_error());
    }
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, common::ERROR);
    EXPECT_EQ(logs.records()[0].message, c.text);
    EXPECT_EQ(logs.records()[0].extras, (Json{{"pid", "p1"}, {"uid", "u1"}}));
    EXPECT_NE(logs.records()[0].exc_text.find("ResourceNotFoundError"), std::string::npos);
  }
  // Any other error passes unchanged and is not logged here.
  common::LogCapture logs("torma.orn.recipe_apply_task");
  EXPECT_THROW(raise_resource_not_found_as_user_error("p1", "u1", [] { throw common::ValueError("v"); }),
               common::ValueError);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ExecutionJobTest, MissingInputsEndTheJobAsUserErrors) {
  struct Case {
    std::string what;
    std::function<void(v1::TormaORNInputConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"column-culling result", [&](auto& c) { c.set_column_culling_results_location((dir_ / "none.pb").string()); },
       "No stored object at " + (dir_ / "none.pb").string()},
      {"stored tables", [&](auto& c) { c.mutable_env_config()->set_temp_output_location((dir_ / "no_tables").string()); },
       "No stored object at " + (dir_ / "no_tables" / "table_map.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_ = example_config(dir_, stored().dir);
    c.change(config_);
    common::LogCapture logs("torma.orn.recipe_apply_task", common::ERROR);
    std::exception_ptr failure;
    EXPECT_EQ(run(&failure), pask::JobOutcome::FAILED);
    try {
      std::rethrow_exception(failure);
    } catch (const fault_types::VestrelError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_TRUE(error.user_error());
    }
    EXPECT_EQ(result().error().message(), c.message);
    EXPECT_EQ(result().error().details(), "<class 'torma.orn.common.fault_types.VestrelError'>");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].extras, (Json{{"pid", "churn-demo"}, {"uid", "demo-user"}}));
    EXPECT_FALSE(fs::exists(dataset()));
    EXPECT_EQ(engine::SparkSession::active(), nullptr);
  }
}

// ---- Generations ----------------------------------------------------------------------------

// A pipeline and stored tables of different runs, or a pipeline changed after it was stored:
// the job refuses before it executes anything, and publishes nothing.
TEST_F(ExecutionJobTest, APipelineAndTablesOfDifferentGenerationsAreRefusedBeforeUse) {
  struct Case {
    const char* what;
    std::function<void(v1::Pipeline&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another generation", [](v1::Pipeline& p) { storage::seal_pipeline(p, "another-generation"); },
       "(generation fixture-generation) and the pipeline in the column-culling result at "},
      {"no generation", [](v1::Pipeline& p) { p.clear_generation(); }, "carries no generation"},
      {"changed after sealing", [](v1::Pipeline& p) { p.set_output_columns(0, "renamed"); },
       "differs from what its creation job stored (generation fixture-generation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_culling_result([&](v1::ColumnCullingOutput& r) { c.change(*r.mutable_pipeline()); });
    std::exception_ptr failure;
    EXPECT_EQ(run(&failure), pask::JobOutcome::FAILED);
    try {
      std::rethrow_exception(failure);
    } catch (const storage::GenerationError& error) {
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
    EXPECT_NE(result().error().message().find(c.message), std::string::npos);
    EXPECT_FALSE(fs::exists(dataset()));
  }
}

// Bytes flipped anywhere in a stored table: the stored tables are refused before any is used.
TEST(StoredTables, AFlippedByteInAStoredTableIsRefusedBeforeUse) {
  const fs::path dir = fs::temp_directory_path() / ("torma_apply_flip_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::copy(stored().dir / "temp", dir, fs::copy_options::recursive);
  v1::EnvConfig env;
  env.set_temp_output_location(dir.string());
  EXPECT_NO_THROW(register_stored_tables(engine::SQLContext(), env));
  int sweeps = 0;
  for (const auto& entry : fs::directory_iterator(dir / "tables")) {
    const std::string original = read(entry.path());
    for (int k = 0; k < 10; ++k) {
      // Spread over the file: its header, its data pages and its footer.
      const std::size_t offset = k == 9 ? original.size() - 1 : original.size() * static_cast<std::size_t>(k) / 9;
      std::string flipped = original;
      flipped[offset] = static_cast<char>(flipped[offset] ^ (1 << (k % 8)));
      write(entry.path(), flipped);
      EXPECT_THROW(
          {
            try {
              register_stored_tables(engine::SQLContext(), env);
            } catch (const storage::GenerationError& error) {
              EXPECT_NE(error.message().find(entry.path().string()), std::string::npos) << error.message();
              throw;
            }
          },
          storage::GenerationError)
          << entry.path() << " offset " << offset;
      ++sweeps;
    }
    write(entry.path(), original);
  }
  EXPECT_GE(sweeps, 30);
  fs::remove_all(dir);
}

// ---- The full dataset -----------------------------------------------------------------------

TEST_F(ExecutionJobTest, TheFullDatasetIsPublishedOnlyWithTheRightRowCount) {
  struct Case {
    std::optional<std::int64_t> expected_rows;  // none: the configuration leaves it out
    std::string earlier;                        // an earlier dataset at the location, or none
    bool published;
  };
  const std::vector<Case> cases{
      {128, "", true}, {128, "earlier,dataset\n", true}, {127, "", false}, {129, "earlier,dataset\n", false},
      {0, "", false},  {std::nullopt, "earlier,dataset\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_rows ? std::to_string(*c.expected_rows) : "absent");
    fs::remove_all(dataset().parent_path());
    if (!c.earlier.empty()) write(dataset(), c.earlier);
    if (c.expected_rows) {
      config_.mutable_source_config()->set_primary_table_source_row_count(*c.expected_rows);
    } else {
      config_.mutable_source_config()->clear_primary_table_source_row_count();
    }
    std::exception_ptr failure;
    EXPECT_EQ(run(&failure), c.published ? pask::JobOutcome::SUCCEEDED : pask::JobOutcome::FAILED);
    EXPECT_EQ(engine::SparkSession::active(), nullptr);  // closed on both paths
    // Nothing but the dataset (or the earlier one) is left in its folder.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dataset().parent_path())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, c.published || !c.earlier.empty() ? std::vector<std::string>{"full_dataset.csv"}
                                                       : std::vector<std::string>{});
    if (c.published) {
      const std::string csv = read(dataset());
      EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 129);
      EXPECT_TRUE(result().has_success());
    } else {
      // The text names both counts, or the field that is missing.
      EXPECT_EQ(result().error().message(),
                c.expected_rows ? "Quarn produced incorrect number of rows: 128 rows were produced, "
                                  "primary_table_source_row_count is " + std::to_string(*c.expected_rows)
                                : std::string("Quarn produced incorrect number of rows: 128 rows were produced and "
                                              "source_config.primary_table_source_row_count, the count to check "
                                              "them against, is missing"));
      if (!c.earlier.empty()) {
        EXPECT_EQ(read(dataset()), c.earlier);
      }
    }
  }
}

// A run killed at any moment leaves the earlier dataset or the whole new one, never a part.
TEST_F(ExecutionJobTest, AKilledRunLeavesTheEarlierDatasetOrTheWholeNewOne) {
  const std::string earlier = "earlier,dataset\n1,2\n";
  const std::string config = write_config().string();
  const std::string host = std::string(TORMA_BINARY_DIR) + "/bin/torma";
  std::set<std::string> outcomes;
  for (const int delay_ms : {0, 50, 150, 300, 500, 700, 900, 1200, 3000}) {
    SCOPED_TRACE(delay_ms);
    fs::remove_all(dataset().parent_path());
    write(dataset(), earlier);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl(host.c_str(), host.c_str(), "run", "torma.orn.recipe_apply_task", "-c", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(delay_ms * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read(dataset());
    if (now == earlier) {
      outcomes.insert("earlier");
    } else {
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 129);
      outcomes.insert("new");
    }
  }
  EXPECT_TRUE(outcomes.count("earlier"));
}

TEST_F(ExecutionJobTest, TheRowIndexColumnIsLeftOutOfTheDataset) {
  for (const std::string row_idx_col : {"customer_id", ""}) {
    SCOPED_TRACE(row_idx_col);
    config_.mutable_source_config()->set_row_idx_col(row_idx_col);
    ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
    engine::SQLContext context;
    const engine::DataFrame full = context.read_csv(dataset().string());
    const auto columns = full.columns();
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "customer_id"), row_idx_col.empty() ? 1 : 0);
    EXPECT_EQ(full.count(), 128);
  }
}

// The execution job's rows are the creation job's on the rows the creation job sampled.
TEST_F(ExecutionJobTest, TheFullDatasetEqualsTheSampledDatasetOnTheSampledRows) {
  const engine::Frame& sampled = stored().sampled;
  ASSERT_GT(sampled.num_rows(), 10u);
  ASSERT_TRUE(sampled.has_column("customer_id"));
  engine::SQLContext context;
  register_stored_tables(context, config_.env_config());
  TormaOrnExecutePipeline job(pask::Context({"-c", write_config().string()}, {}));
  const engine::Frame full =
      job.execute_pipeline(stored_culling_result(), "churned", context, Json{{"command", "x"}, {"target", "churned"}})
          .collect();
  ASSERT_EQ(full.num_rows(), 128u);
  expect_equal_on_sampled_rows(sampled, full);
}

// ---- Execution: recorded SQL, progress, status ----------------------------------------------

TEST_F(ExecutionJobTest, TheRecordedSqlCoversTheSelectedFeatures) {
  const pipeline::Pipeline pipeline = proto_bridge::extract_legacy_pipeline(stored_culling_result().pipeline());
  std::vector<std::string> without_target;
  for (const auto& c : pipeline.output_columns)
    if (c != "churned") without_target.push_back(c);
  ASSERT_EQ(without_target.size() + 1, pipeline.output_columns.size());
  ASSERT_FALSE(Json(pipeline.generate_sql(without_target)) == Json(pipeline.generate_sql(pipeline.output_columns)));
  struct Case {
    std::string original_request;
    bool time_series;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases{
      {R"({"target": "churned"})", false, without_target},
      {R"({"unsupervised_mode": false})", false, without_target},
      {R"({"unsupervised_mode": true})", false, pipeline.output_columns},
      {R"({"unsupervised_mode": 1})", false, pipeline.output_columns},
      {R"({})", true, pipeline.output_columns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original_request + (c.time_series ? " time series" : ""));
    fs::remove(dir_ / "service_requests.jsonl");
    config_.set_original_request(c.original_request);
    config_.mutable_env_config()->set_is_torma_rqa_enabled(false);
    use_culling_result([&](auto& r) { r.set_will_be_time_series(c.time_series); });
    ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
    const std::vector<Json> recorded = recorded_sqls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0] == Json(pipeline.generate_sql(c.selected)));
    // The materialisation status first, then progress under the execution command from 0.
    const auto lines = requests();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["payload"]["status"], "TORMA_MATERIALIZATION");
    std::vector<double> percents;
    for (const Json& r : lines) {
      if (r["route"].get<std::string>().rfind("progress/", 0) != 0) continue;
      EXPECT_EQ(r["payload"]["command"], "torma_orn_execute");
      percents.push_back(r["payload"]["percent"].get<double>());
    }
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  }
}

// The assessment that follows the write is part of the job's progress: the write ends half-way,
// the assessment's reports follow under their own message, and 100 percent comes only once the
// assessment has recorded its shallow pipeline and rated the relationships.
TEST_F(ExecutionJobTest, ProgressReachesItsEndOnlyOnceTheAssessmentHasRun) {
  config_.mutable_env_config()->set_is_torma_rqa_enabled(true);
  config_.mutable_env_config()->set_is_torma_rqa_enhancements_enabled(true);
  ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
  ASSERT_FALSE(result().success().has_rqa_error()) << result().success().rqa_error().message();
  const std::string assessment_route = "torma_recipe/demo-user/" + stored_culling_result().rqa_assessment_id();
  std::vector<double> percents;
  std::optional<std::size_t> assessment_recorded, first_end;
  std::size_t assessing = 0;
  for (const Json& r : requests()) {
    if (r["route"] == assessment_route && !assessment_recorded) assessment_recorded = percents.size();
    if (r["route"].get<std::string>().rfind("progress/", 0) != 0) continue;
    const double percent = r["payload"]["percent"].get<double>();
    if (percent == 100 && !first_end) first_end = percents.size();
    if (r["payload"]["message"] == "Assessing relationship quality") {
      ++assessing;
      EXPECT_GE(percent, 50);
    } else if (r["payload"]["message"] == "Executing SQL") {
      EXPECT_LE(percent, 50);
    }
    percents.push_back(percent);
  }
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  ASSERT_TRUE(assessment_recorded && first_end);
  EXPECT_GT(*first_end, *assessment_recorded);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_GE(assessing, 3u);
}

TEST_F(ExecutionJobTest, ARequestWithoutTargetFails) {
  config_.set_request(R"({"command": "torma_orn_execute"})");
  std::exception_ptr failure;
  EXPECT_EQ(run(&failure), pask::JobOutcome::FAILED);
  EXPECT_EQ(result().error().details(), "<class 'KeyError'>");
  EXPECT_FALSE(fs::exists(dataset()));
  EXPECT_EQ(engine::SparkSession::active(), nullptr);
}

// ---- Assessment -----------------------------------------------------------------------------

TEST_F(ExecutionJobTest, TheAssessmentRunsOnlyWhenBothSwitchesAreOn) {
  struct Case {
    bool enabled, enhancements;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.enhancements));
    fs::remove(dir_ / "service_requests.jsonl");
    config_.mutable_env_config()->set_is_torma_rqa_enabled(c.enabled);
    config_.mutable_env_config()->set_is_torma_rqa_enhancements_enabled(c.enhancements);
    ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
    const v1::Success success = result().success();
    EXPECT_FALSE(success.has_rqa_error()) << success.rqa_error().message();
    bool assessment_requests = false;
    // The assessment records its shallow pipeline under its own identifier.
    const std::string assessment_route = "torma_recipe/demo-user/" + stored_culling_result().rqa_assessment_id();
    for (const Json& r : requests()) assessment_requests |= r["route"] == assessment_route;
    if (!(c.enabled && c.enhancements)) {
      EXPECT_FALSE(success.has_quality_summary());
      EXPECT_FALSE(assessment_requests);
      continue;
    }
    EXPECT_TRUE(assessment_requests);
    // One record per window of each time-indexed table, and of the lookup table below orders.
    std::vector<std::string> records;
    for (const std::string& text : success.quality_summary().summaries()) {
      for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
      const Json record = common::pyjson::loads(text);
      EXPECT_EQ(helpers::generic_json_dumps(record), text);
      EXPECT_EQ(record["assessment_id"], stored_culling_result().rqa_assessment_id());
      const Json& summary = record["relationship_quality_summary"];
      EXPECT_GE(summary["enrichment_rate"].get<double>(), 0.0);
      EXPECT_LE(summary["enrichment_rate"].get<double>(), 1.0);
      records.push_back(table_of(record) + " " + summary["fdw_str"].get<std::string>());
    }
    EXPECT_EQ(records, (std::vector<std::string>{"orders 37 to 7 days", "orders 97 to 7 days", "support_events 37 to 7 days",
                                                 "products 37 to 7 days", "products 97 to 7 days"}));
  }
}

// The rates measured by the assessment agree with a hand-written count of the customers that
// have an order in each window.
TEST_F(ExecutionJobTest, TheAssessmentRatesMatchHandCounts) {
  common::LogCapture schema_logs("torma.vex.relational_schema", common::WARNING);
  ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
  // The quarter suggested for 30 days is the user's 90 days: it is not derived a second time
  // over the columns of that window.
  EXPECT_FALSE(schema_logs.find_containing("Overwriting existing column"));
  engine::SQLContext context;
  register_stored_tables(context, config_.env_config());
  auto rate = [&](const std::string& table, const std::string& time_column, int days) {
    return context
        .sql("SELECT CAST(count(DISTINCT c.customer_id) AS DOUBLE) / 128 AS r FROM QV_PRIMARY_TABLE c JOIN " + table +
             " o ON o.customer_id = c.customer_id AND o." + time_column + " >= c.prediction_point - INTERVAL " +
             std::to_string(days + 7) + " DAY AND o." + time_column + " < c.prediction_point - INTERVAL 7 DAY")
        .collect()["r"]
        .at(0)
        .as_float();
  };
  const std::string orders_with_products = "(SELECT o.* FROM orders o JOIN products p ON p.product_id = o.product_id)";
  std::map<std::string, double> want{{"orders 37 to 7 days", rate("orders", "order_time", 30)},
                                     {"orders 97 to 7 days", rate("orders", "order_time", 90)},
                                     {"support_events 37 to 7 days", rate("support_events", "event_time", 30)},
                                     {"products 37 to 7 days", rate(orders_with_products, "order_time", 30)},
                                     {"products 97 to 7 days", rate(orders_with_products, "order_time", 90)}};
  std::map<std::string, double> got;
  const v1::TormaORNOutput output = result();
  for (const std::string& text : output.success().quality_summary().summaries()) {
    const Json record = common::pyjson::loads(text);
    const Json& summary = record["relationship_quality_summary"];
    if (!summary.contains("fdw_str")) continue;
    got[table_of(record) + " " + summary["fdw_str"].get<std::string>()] = summary["enrichment_rate"].get<double>();
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, value] : want) EXPECT_NEAR(got[key], value, 1e-12) << key;
}

// The speed-up samples the primary table under its configured name; the shallow pipeline reads
// QV_PRIMARY_TABLE. With another configured name both must show the same rows.
TEST_F(ExecutionJobTest, TheSpeedUpWorksUnderAnotherPrimaryName) {
  for (const std::string primary : {"QV_PRIMARY_TABLE", "customers"}) {
    SCOPED_TRACE(primary);
    config_.mutable_source_config()->set_primary_table_name(primary);
    use_culling_result([&](auto& r) {
      r.set_is_rqa_speedup(true);
      r.set_sampling_fraction(0.5);
      r.mutable_source_config()->set_primary_table_name(primary);
    });
    ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
    const v1::Success success = result().success();
    EXPECT_FALSE(success.has_rqa_error()) << success.rqa_error().message();
    ASSERT_EQ(success.quality_summary().summaries_size(), 5);
    const Json first = common::pyjson::loads(success.quality_summary().summaries(0));
    EXPECT_EQ(first["relationship_quality_summary"]["enrichment_rate"], 0.546875);  // 70 of 128
  }
}

TEST_F(ExecutionJobTest, AFailingAssessmentTravelsInTheResult) {
  // A relationship to a table the context does not hold makes the shallow pipeline fail.
  use_culling_result([](auto& r) {
    (*r.mutable_source_config()->mutable_relationships()->mutable_foreign_keys())["QV_PRIMARY_TABLE"] =
        R"({"nowhere": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]})";
  });
  common::LogCapture logs("torma.orn.recipe_apply_task", common::ERROR);
  ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
  const v1::Success success = result().success();
  ASSERT_TRUE(success.has_rqa_error());
  EXPECT_FALSE(success.has_quality_summary());
  EXPECT_FALSE(success.rqa_error().message().empty());
  EXPECT_EQ(success.rqa_error().details().rfind("<class '", 0), 0u);
  EXPECT_NE(success.rqa_error().stacktrace().find("Traceback"), std::string::npos);
  const auto record = logs.find(success.rqa_error().message(), common::ERROR);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extras, (Json{{"pid", "churn-demo"}, {"uid", "demo-user"}}));
  EXPECT_TRUE(fs::exists(dataset()));
}

// A relationship whose rating fails ends the assessment: the result carries the error, naming
// the relationship, and no ratings that would read as complete without it.
TEST_F(ExecutionJobTest, ARelationshipWhoseRatingFailsEndsTheAssessment) {
  struct Case {
    const char* what;
    std::function<void(v1::ColumnCullingOutput&)> spoil;
    std::string message_start, details;
  };
  const std::vector<Case> cases{
      {"no exploration summary", [](auto& r) { r.mutable_secondary_eda_info()->erase("support_events"); },
       "The quality assessment of the relationship to support_events failed: ", "<class 'KeyError'>"},
      {"a latest time in another format",
       [](auto& r) { (*r.mutable_secondary_eda_info())["orders"].set_summary_date_format("%d.%m.%Y"); },
       "The quality assessment of the relationship to orders failed: ", "<class 'ValueError'>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_culling_result(c.spoil);
    ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
    const v1::Success success = result().success();
    ASSERT_TRUE(success.has_rqa_error());
    EXPECT_EQ(success.rqa_error().message().rfind(c.message_start, 0), 0u) << success.rqa_error().message();
    EXPECT_EQ(success.rqa_error().details(), c.details);
    EXPECT_EQ(success.quality_summary().summaries_size(), 0);
    EXPECT_TRUE(fs::exists(dataset()));
  }
}

// An assessment identifier that is no object identifier fails the job itself, before the full
// dataset is published: the earlier dataset stays. Without the assessment it is not read.
TEST_F(ExecutionJobTest, AnUnreadableAssessmentIdFailsTheJobBeforeItPublishes) {
  const std::string earlier = "earlier,dataset\n1,2\n";
  for (const std::string id : {"not-an-id", "", "0123456789abcdef0123456g"}) {
    SCOPED_TRACE(id);
    use_culling_result([&](auto& r) { r.set_rqa_assessment_id(id); });
    write(dataset(), earlier);
    fs::remove(dir_ / "service_requests.jsonl");
    std::exception_ptr failure;
    EXPECT_EQ(run(&failure), pask::JobOutcome::FAILED);
    EXPECT_EQ(result().error().message(), "The rqa_assessment_id of the column-culling result at " +
                                              config_.column_culling_results_location() + ": '" + id +
                                              "' is not a valid ObjectId, it must be a 24-character hex string");
    EXPECT_EQ(read(dataset()), earlier);
    // Nothing was executed either: the project was never marked as materialising.
    for (const Json& r : requests()) {
      EXPECT_FALSE(r["payload"].is_object() && r["payload"].value("status", "") == "TORMA_MATERIALIZATION");
    }
    EXPECT_EQ(engine::SparkSession::active(), nullptr);
  }
  config_.mutable_env_config()->set_is_torma_rqa_enabled(false);
  ASSERT_EQ(run(), pask::JobOutcome::SUCCEEDED);
  EXPECT_NE(read(dataset()), earlier);
}

// Records are written as the job layer's JSON text, one per record, in order.
class RecordsJob : public TormaOrnExecutePipeline {
 public:
  using TormaOrnExecutePipeline::TormaOrnExecutePipeline;
  static inline std::vector<Json> records;
  AssessmentOutcome run_post_torma_rqa(const engine::SQLContext&, const v1::ColumnCullingOutput&) override {
    return records;
  }
};

TEST_F(ExecutionJobTest, RecordsBecomeJsonTextsInOrder) {
  struct Case {
    std::vector<Json> records;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{Json{{"b", 1}, {"a", Json::array({1.5, nullptr, true})}}, Json{{"name", "ñandú ☃ 𝄞"}},
        Json{{"nested", {{"rate", 0.1}, {"x", Json::object()}}}}},
       {R"({"b": 1, "a": [1.5, null, true]})", R"({"name": "\u00f1and\u00fa \u2603 \ud834\udd1e"})",
        R"({"nested": {"rate": 0.1, "x": {}}})"}},
  };
  for (const auto& c : cases) {
    RecordsJob::records = c.records;
    ASSERT_EQ(run<RecordsJob>(), pask::JobOutcome::SUCCEEDED);
    const v1::Success success = result().success();
    EXPECT_FALSE(success.has_rqa_error());
    EXPECT_EQ(std::vector<std::string>(success.quality_summary().summaries().begin(),
                                       success.quality_summary().summaries().end()),
              c.texts);
  }
}

TEST_F(ExecutionJobTest, TheDummyColumnGoesOnEveryDataSourceViewButAnIndexedPrimary) {
  struct Case {
    std::string row_idx_col;
    std::vector<std::string> with_dummy;
  };
  const std::vector<Case> cases{
      {"customer_id", {"orders", "products", "support_events"}},
      {"", {"QV_PRIMARY_TABLE", "orders", "products", "support_events"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row_idx_col);
    config_.mutable_source_config()->set_row_idx_col(c.row_idx_col);
    engine::SQLContext context;
    register_stored_tables(context, config_.env_config());
    context.create_or_replace_temp_view("`not a source`", context.sql("SELECT 1 AS x"));
    TormaOrnExecutePipeline job(pask::Context({"-c", write_config().string()}, {}));
    for (const auto& [name, unused] : config_.source_config().data_source_configs())
      job.add_dummy_feature_to_registered_table(context, name);
    std::vector<std::string> with_dummy;
    for (const std::string& name : context.table_names()) {
      const auto columns = context.table(sql_escape_string(name)).columns();
      if (std::find(columns.begin(), columns.end(), "TORMA_DUMMY") == columns.end()) continue;
      with_dummy.push_back(name);
      EXPECT_EQ(context.sql("SELECT count(*) AS n FROM " + sql_escape_string(name) + " WHERE TORMA_DUMMY = 1")
                    .collect()["n"].at(0).as_int(),
                context.table(sql_escape_string(name)).count());
    }
    EXPECT_EQ(with_dummy, c.with_dummy);
  }
  // A name that needs quoting is found under its quoted form.
  engine::SQLContext context;
  context.create_or_replace_temp_view("`a b.c`", context.sql("SELECT 1 AS x"));
  TormaOrnExecutePipeline job(pask::Context({"-c", write_config().string()}, {}));
  job.add_dummy_feature_to_registered_table(context, "a b.c");
  EXPECT_EQ(context.table("`a b.c`").columns(), (std::vector<std::string>{"x", "TORMA_DUMMY"}));
}

// ---- Through the host -----------------------------------------------------------------------

TEST_F(ExecutionJobTest, ThroughTheHost) {
  const HostRun job = run_host("run torma.orn.recipe_apply_task -c " + write_config().string());
  ASSERT_EQ(job.status, 0) << job.output;
  const v1::TormaORNOutput output = result();
  ASSERT_TRUE(output.has_success());
  EXPECT_EQ(output.success().quality_summary().summaries_size(), 5);
  engine::SQLContext context;
  EXPECT_EQ(context.read_csv(dataset().string()).count(), 128);

  // A missing column-culling result: the user is told what is missing.
  config_.set_column_culling_results_location((dir_ / "missing.pb").string());
  const HostRun missing = run_host("run torma.orn.recipe_apply_task -c " + write_config().string());
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("No stored object at " + (dir_ / "missing.pb").string()), std::string::npos)
      << missing.output;
  EXPECT_EQ(result().error().details(), "<class 'torma.orn.common.fault_types.VestrelError'>");
}

// The example's three steps as the platform runs them: creation, column culling, execution.
TEST(ExampleJobs, CreateCullExecute) {
  const fs::path dir = fs::temp_directory_path() / ("torma_apply_example_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  v1::TormaORNInputConfig create = example_job("create.txtpb");
  create.mutable_env_config()->set_temp_output_location((dir / "temp").string());
  create.set_torma_orn_output_location((dir / "create_result.pb").string());
  create.set_quarn_pipeline_location((dir / "pipeline.pb").string());
  create.set_quarn_downsample_location((dir / "sample.csv").string());
  v1::TormaORNInputConfig execute = example_config(dir, dir);
  execute.mutable_env_config()->set_service_record_location("");
  write(dir / "create.pb", proto_bridge::serialize_deterministic(create));
  write(dir / "execute.pb", proto_bridge::serialize_deterministic(execute));

  for (const std::string& step : {"torma.orn.recipe_draft_task -c " + (dir / "create.pb").string(),
                                 "torma.demo.column_culling -c " + (dir / "execute.pb").string(),
                                 "torma.orn.recipe_apply_task -c " + (dir / "execute.pb").string()}) {
    const HostRun run = run_host("run " + step);
    ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
  }
  v1::TormaORNOutput output;
  ASSERT_TRUE(output.ParseFromString(read(dir / "result.pb")));
  ASSERT_TRUE(output.has_success());
  EXPECT_FALSE(output.success().has_rqa_error()) << output.success().rqa_error().message();
  EXPECT_EQ(output.success().quality_summary().summaries_size(), 5);
  for (const std::string& text : output.success().quality_summary().summaries()) EXPECT_NO_THROW(common::pyjson::loads(text));

  engine::SQLContext context;
  const engine::Frame full = context.read_csv((dir / "datasets" / "full_dataset.csv").string()).collect();
  EXPECT_EQ(full.num_rows(), 128u);
  const engine::Frame sampled = context.read_csv((dir / "sample.csv").string()).collect();
  ASSERT_GT(sampled.num_rows(), 10u);
  expect_equal_on_sampled_rows(sampled, full);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torma::orn::recipe_apply_task
