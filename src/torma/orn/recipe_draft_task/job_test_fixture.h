#pragma once
// For the job tests: a small project of the churn example's shape (customers, their orders,
// the ordered products) in a fresh folder, the configuration message the jobs read, and a run
// of a job the way the host runs it, with what it left behind.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pask/job.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "qv_protobuf/torma_orn/v1/output.pb.h"
#include "torma/common/json.h"
#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/engine/frame.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::job_test {

namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;
using common::Json;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A numeric cell as a double; none for a missing value.
inline std::optional<double> number(const engine::Frame& f, const std::string& column, std::size_t row) {
  const engine::Value v = f[column].at(row);
  if (v.is_missing()) return std::nullopt;
  return v.kind() == engine::Value::Kind::INT ? static_cast<double>(v.as_int()) : v.as_float();
}

// The derived column `feature` of `derived` against the hand-computed column `hand` of
// `expected`, customer by customer (expected's rows are the customers 1, 2, ... in order), within
// `relative` of the hand value: a count over no rows ("n") is 0, the other aggregates are
// missing then.
inline void expect_feature_per_customer(const engine::Frame& derived, const std::string& feature,
                                        const engine::Frame& expected, const std::string& hand, double relative) {
  for (std::size_t row = 0; row < derived.num_rows(); ++row) {
    const auto id = number(derived, "customer_id", row);
    ASSERT_TRUE(id);
    const std::size_t at = static_cast<std::size_t>(*id) - 1;
    const auto want = number(expected, hand, at);
    const auto got = number(derived, feature, row);
    if (!want || (hand == "n" && *want == 0)) {
      EXPECT_TRUE(!got || *got == 0) << feature << " customer " << *id;
      continue;
    }
    ASSERT_TRUE(got) << feature << " customer " << *id;
    EXPECT_NEAR(*got, *want, relative * std::max(1.0, std::abs(*want))) << feature << " customer " << *id;
  }
}

// An exploration document's text: the columns with their kinds, in order, and the date formats.
inline std::string exploration_document(const std::vector<std::pair<std::string, std::string>>& columns,
                                        Json conversions) {
  Json doc{{"columns", Json::array()}, {"var_types", Json::array()}, {"typeConvert", std::move(conversions)}};
  for (const auto& [name, code] : columns) {
    doc["columns"].push_back(Json{{"name", name}});
    doc["var_types"].push_back(code);
  }
  return doc.dump();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Twelve customers with a prediction point each, three to six orders per customer spread
// over the 60 days before it, three products.
inline void write_project_tables(const fs::path& dir) {
  std::string customers = "customer_id,segment,fold,prediction_point,churned\n";
  std::string orders = "order_id,customer_id,product_id,order_time,amount\n";
  int order_id = 0;
  for (int c = 1; c <= 12; ++c) {
    const int day = 1 + c;  // prediction points 2024-06-02 .. 2024-06-13
    customers += fmt::format("{},{},{},2024-06-{:02d} 00:00:00,{}\n", c, c % 3 == 0 ? "business" : "consumer",
                             c % 4 == 0 ? "H" : "T", day, c % 2);
    for (int k = 0; k < 3 + c % 4; ++k) {
      // Days before the prediction point: 2, 13, 24, ... (some inside the 7-day gap).
      const int back = 2 + 11 * k + c % 5;
      const int month = back < day ? 6 : 5;
      const int dom = back < day ? day - back : 31 - (back - day);
      if (dom < 1) continue;
      orders += fmt::format("{},{},{},2024-{:02d}-{:02d} {:02d}:15:00,{}.{:02d}\n", ++order_id, c, 1 + (c + k) % 3,
                            month, dom, (c * 7 + k) % 24, 10 + (c * 13 + k * 7) % 90, (c + k) % 100);
    }
  }
  write_file(dir / "customers.csv", customers);
  write_file(dir / "orders.csv", orders);
  write_file(dir / "products.csv", "product_id,category,price\n1,games,28.25\n2,garden,116.5\n3,books,9.75\n");
}

inline std::string quoted(const std::string& text) { return Json(text).dump(); }

// The creation job's configuration over the tables in `dir`; outputs under dir/out.
inline v1::TormaORNInputConfig project_config(const fs::path& dir) {
  v1::TormaORNInputConfig config;
  auto* env = config.mutable_env_config();
  env->mutable_user()->set_id("u-7");
  env->set_process_id("p-42");
  env->set_temp_output_location((dir / "out" / "stored").string());
  auto* source = config.mutable_source_config();
  source->set_primary_table_name("QV_PRIMARY_TABLE");
  source->set_project_name("churn");
  source->set_torma_recipe_id("65a0b1c2d3e4f5a6b7c8d9e0");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"QV_PRIMARY_TABLE", "customers.csv"}, {"orders", "orders.csv"}, {"products", "products.csv"}};
  for (const auto& [name, file] : files) {
    auto& table = (*source->mutable_data_source_configs())[name];
    table.set_type("csv");
    (*table.mutable_config())["path"] = quoted((dir / file).string());
  }
  const auto eda = exploration_document;
  (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
      eda({{"customer_id", "N"}, {"segment", "C"}, {"fold", "C"}, {"prediction_point", "C"}, {"churned", "N"}},
          Json{{"prediction_point", "%Y-%m-%d %H:%M:%S"}}));
  (*source->mutable_eda_metadata())["orders"].set_eda_config(
      eda({{"order_id", "N"}, {"customer_id", "N"}, {"product_id", "N"}, {"order_time", "C"}, {"amount", "N"}},
          Json{{"order_time", "%Y-%m-%d %H:%M:%S"}}));
  (*source->mutable_eda_metadata())["products"].set_eda_config(
      eda({{"product_id", "N"}, {"category", "C"}, {"price", "N"}}, Json::object()));
  auto* relationships = source->mutable_relationships();
  (*relationships->mutable_foreign_keys())["QV_PRIMARY_TABLE"] =
      R"({"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}]})";
  (*relationships->mutable_foreign_keys())["orders"] =
      R"({"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"], "type": "fk_lookup"}]})";
  auto& time_index = (*relationships->mutable_time_index())["orders"];
  time_index.set_column_name("order_time");
  time_index.set_date_format("%Y-%m-%d %H:%M:%S");
  auto& windows = (*source->mutable_fdw_by_secondary_identifier())["orders"];
  for (const char* kind : {"FDWs", "BHG"}) {
    auto* window = (*windows.mutable_fdw_map())[kind].add_fdws();
    window->set_duration(std::string(kind) == "FDWs" ? -30 : -7);
    window->set_time_unit("DAY");
    window->set_is_original(true);
  }
  source->set_cutoff_date_col("prediction_point");
  source->set_row_idx_col("");
  config.set_original_request("{}");
  config.set_request(R"({"command": "torma_orn", "target": "churned", "quarn_supervised_column_culling": false})");
  config.set_torma_orn_output_location((dir / "out" / "result.pb").string());
  config.set_quarn_pipeline_location((dir / "out" / "pipeline.pb").string());
  config.set_quarn_downsample_location((dir / "out" / "sample.csv").string());
  config.set_quarn_full_dataset_location((dir / "out" / "predictions.csv").string());
  return config;
}

// What one run of a job left behind.
struct JobRun {
  std::exception_ptr failure;
  v1::TormaORNOutput result;
  // The service requests of this run, as the job's record file holds them.
  std::vector<Json> requests;
  std::vector<common::LogRecord> logs;  // of the job's module logger
  bool temporary_files_left = false;

  // The payload of the first request on a route that contains `route_part`.
  Json payload(const std::string& route_part) const {
    for (const Json& r : requests)
      if (r["route"].get<std::string>().find(route_part) != std::string::npos) return r["payload"];
    return nullptr;
  }
  std::string error_message() const {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// A fresh folder for one test, removed at the end; TMPDIR points into it meanwhile, so that
// the jobs' temporary files can be counted.
class ProjectFolder {
 public:
  explicit ProjectFolder(const std::string& name)
      : dir_(fs::temp_directory_path() / ("torma_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    const char* old = ::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    write_project_tables(dir_);
  }
  ~ProjectFolder() {
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

  // Runs a job of class Job on `config` as the host would (run, then save_results).
  // `inspect` sees the job before it is destroyed.
  template <class Job>
  JobRun run(const v1::TormaORNInputConfig& config, const std::string& logger_name,
             const std::function<void(Job&)>& inspect = nullptr) const {
    const fs::path config_path = dir_ / "config.txtpb";
    write_file(config_path, proto_bridge::to_text_form(config));
    const fs::path record = fs::path(config.torma_orn_output_location()).parent_path() / "service_requests.jsonl";
    std::error_code ignored;
    fs::remove(record, ignored);
    fs::remove(config.torma_orn_output_location(), ignored);

    JobRun run;
    {
      common::LogCapture logs(logger_name);
      Job job(pask::Context({"-c", config_path.string()}, {}));
      pask::execute(job, &run.failure);
      if (inspect) inspect(job);
      run.logs = logs.records();
    }
    if (fs::exists(config.torma_orn_output_location())) {
      EXPECT_TRUE(run.result.ParseFromString(read_file(config.torma_orn_output_location())));
    }
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) run.requests.push_back(common::pyjson::loads(line));
    run.temporary_files_left = !fs::is_empty(dir_ / "tmp");
    return run;
  }

 private:
  fs::path dir_;
  std::string old_tmpdir_;
};

}  // namespace torma::orn::job_test
