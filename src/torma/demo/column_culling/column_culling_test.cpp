// The column-culling stand-in, run through the host as the demo runs it, over stored tables
// whose time indexes hold timestamps, dates and texts in a declared format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "qv_protobuf/torma_orn/v1/pipeline.pb.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/tests/host_run.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;
using torma::common::Json;
using torma::common::sql_escape_string;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One related table: its time column, the SQL type its values are stored as, the format the
// relationship document declares, and its values (as texts the type's cast reads).
struct Related {
  std::string name, column, type, declared;
  std::vector<std::string> values;
  std::string min, max;  // as the summary must give them
};

class ColumnCullingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("torma_culling_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "temp" / "tables");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores the primary table (prediction points of `cutoff_type`) and the related tables as the
  // creation job does, runs the stand-in and returns its result.
  v1::ColumnCullingOutput cull(const std::string& cutoff_type, const std::vector<Related>& related) {
    torma::engine::SQLContext context;
    Json table_map = Json::object();
    auto store = [&](const std::string& name, const std::string& sql) {
      const std::string index = std::to_string(table_map.size());
      context.write_parquet(context.sql(sql), (dir_ / "temp" / "tables" / index).string());
      table_map[index] = sql_escape_string(name);
    };
    store("QV_PRIMARY_TABLE",
          "SELECT id AS customer_id, CAST(CAST(concat('2024-0', CAST(id AS STRING), '-15 08:30:00') AS TIMESTAMP) AS " +
              cutoff_type + ") AS prediction_point FROM range(1, 9) AS r(id)");
    v1::TormaORNInputConfig config;
    v1::SourceConfig& source = *config.mutable_source_config();
    source.set_primary_table_name("QV_PRIMARY_TABLE");
    source.set_cutoff_date_col("prediction_point");
    Json foreign_keys = Json::object();
    for (const Related& r : related) {
      std::string rows;
      for (const std::string& v : r.values) rows += std::string(rows.empty() ? "" : ", ") + "(1, '" + v + "')";
      store(r.name, "SELECT customer_id, CAST(t AS " + r.type + ") AS " + r.column + " FROM VALUES " + rows +
                        " AS v(customer_id, t)");
      foreign_keys[r.name] = Json::array({{{"left_keys", {"customer_id"}}, {"right_keys", {"customer_id"}}}});
      auto& index = (*source.mutable_relationships()->mutable_time_index())[r.name];
      index.set_column_name(r.column);
      index.set_date_format(r.declared);
    }
    (*source.mutable_relationships()->mutable_foreign_keys())["QV_PRIMARY_TABLE"] = foreign_keys.dump();
    (*source.mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
        R"({"columns": [{"name": "customer_id"}, {"name": "prediction_point"}], "var_types": ["N", "D"],)"
        R"( "typeConvert": {"prediction_point": "%Y-%m-%d %H:%M:%S"}})");
    const std::string table_map_text = torma::common::pyjson::dumps(table_map);
    std::ofstream(dir_ / "temp" / "table_map.json") << table_map_text;
    // An empty pipeline (nothing to keep), stored as one generation with the tables.
    v1::Pipeline pipeline;
    torma::orn::storage::seal_pipeline(pipeline, "culling-test");
    const std::string pipeline_bytes = torma::orn::storage::pipeline_bytes(pipeline);
    std::ofstream(dir_ / "pipeline.pb", std::ios::binary) << pipeline_bytes;
    torma::orn::storage::GenerationRecord record;
    record.id = "culling-test";
    record.table_map_digest = torma::orn::storage::sha256_hex(table_map_text);
    for (std::size_t i = 0; i < table_map.size(); ++i) {
      record.table_digests.push_back(torma::orn::storage::file_sha256_hex(dir_ / "temp" / "tables" / std::to_string(i)));
    }
    record.pipeline_digest = torma::orn::storage::sha256_hex(pipeline_bytes);
    std::ofstream(dir_ / "temp" / "generation.json") << record.to_text();
    config.mutable_env_config()->set_temp_output_location((dir_ / "temp").string());
    config.set_quarn_pipeline_location((dir_ / "pipeline.pb").string());
    config.set_column_culling_results_location((dir_ / "column_culling.pb").string());
    std::ofstream(dir_ / "config.pb", std::ios::binary) << torma::orn::proto_bridge::serialize_deterministic(config);
    const auto run = torma::tests::run_host("run torma.demo.column_culling -c " + (dir_ / "config.pb").string());
    EXPECT_EQ(run.status, 0) << run.output;
    v1::ColumnCullingOutput result;
    EXPECT_TRUE(result.ParseFromString(read(dir_ / "column_culling.pb")));
    return result;
  }

  fs::path dir_;
};

// Each time index is summarised in the format of its own values, so that the assessment's
// recency warning can read the latest time back: a date-only index (DATE values) with the date
// alone, never with a time part it does not have; a text index with its declared format,
// ordered by time rather than by its characters.
TEST_F(ColumnCullingTest, EachTimeIndexCarriesTheFormatOfItsOwnValues) {
  const std::vector<Related> related = {
      {"orders", "order_time", "TIMESTAMP", "%Y-%m-%d %H:%M:%S",
       {"2024-03-02 10:00:00", "2023-12-31 23:59:59", "2024-05-01 00:00:00"},
       "2023-12-31 23:59:59", "2024-05-01 00:00:00"},
      {"visits", "visit_day", "DATE", "%Y-%m-%d", {"2024-02-10", "2024-06-30", "2023-11-05"}, "2023-11-05", "2024-06-30"},
      {"notes", "note_day", "STRING", "%d/%m/%Y", {"15/03/2024", "02/11/2023", "28/02/2024"}, "02/11/2023", "15/03/2024"},
  };
  for (const std::string cutoff_type : {"TIMESTAMP", "DATE"}) {
    SCOPED_TRACE(cutoff_type);
    const v1::ColumnCullingOutput result = cull(cutoff_type, related);
    const bool date_only = cutoff_type == "DATE";
    EXPECT_EQ(result.cutoff_eda_doc().at("cutoff_fmt"), date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S");
    // Eight prediction points, the 15th of months 1 to 8: the upper quartile is the sixth.
    EXPECT_EQ(result.cutoff_eda_doc().at("upper_quartile_cutoff"),
              date_only ? "2024-06-15" : "2024-06-15 08:30:00");
    Json cutoff_limits = Json::object();
    for (const auto& [k, v] : result.cutoff_eda_doc()) cutoff_limits[k] = v;
    for (const Related& r : related) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(result.secondary_eda_info().contains(r.name));
      const v1::SecondaryEdaInfo& info = result.secondary_eda_info().at(r.name);
      EXPECT_EQ(info.summary_date_format(), r.declared);
      ASSERT_EQ(info.summary_size(), 9);
      EXPECT_EQ(torma::common::pyjson::loads(info.summary(4)), r.min);
      EXPECT_EQ(torma::common::pyjson::loads(info.summary(6)), r.max);
      // The recency warning reads both back; each table ends before the upper quartile.
      const Json limits = {{"min_time_index", r.min}, {"max_time_index", r.max},
                           {"time_index_format", info.summary_date_format()}};
      const Json warning = torma::orn::link_appraiser::generate_most_recent_data_warnings(
          "prediction_point", cutoff_limits, limits, nullptr, r.name, "2024-06-01");
      EXPECT_EQ(warning["category"], r.name == "visits" ? "green" : "yellow") << warning.dump();
    }
  }
}

}  // namespace
