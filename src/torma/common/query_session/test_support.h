#pragma once
// Test helpers: a temporary folder, files written through the engine, a recording progress
// object and small pipeline schemas.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "torma/common/json.h"
#include "torma/engine/spark_session.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::common::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("torma_qs_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
    return file(name);
  }
};

struct RecordingProgress : vex::ProgressReporter {
  std::vector<std::tuple<std::string, double, std::string>> calls;
  void set_progress(std::string_view state, double percent, const std::string& message) override {
    calls.emplace_back(std::string(state), percent, message);
  }
};

// Stops the process's running session so that each test starts from a new one.
inline void stop_active_session() {
  if (auto s = engine::SparkSession::active()) s->stop();
}

struct ColumnSpec {
  std::string name;
  std::string dtype;
  Json metadata = Json::object();
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::optional<std::vector<std::string>> time_index = std::nullopt;
  std::optional<std::vector<vex::Duration>> fdw_windows = std::nullopt;
  vex::TableGap bhg = std::monostate{};
  std::optional<vex::Duration> cutoff_rounding = std::nullopt;
  Json metadata = Json::object();
  // neighbour -> list of (left keys, right keys)
  std::vector<std::pair<std::string, std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>>> links;
};

inline std::shared_ptr<pipeline::Pipeline> make_pipeline(const std::vector<TableSpec>& specs,
                                                         std::optional<std::string> cutoff = std::nullopt,
                                                         Json metadata = Json::object()) {
  auto tables = std::make_shared<vex::Tables>();
  for (const auto& spec : specs) {
    auto columns = std::make_shared<vex::ColumnMap>();
    for (const auto& c : spec.columns) {
      // An original column: its definition reads itself, with no tool and no join.
      auto definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{spec.name, c.name}});
      (*columns)[c.name] = vex::Column::create({.dtype = c.dtype, .table_name = spec.name, .name = c.name,
                                                .definition = definition, .metadata = std::make_shared<Json>(c.metadata)});
    }
    auto keys = std::make_shared<vex::ForeignKeys>();
    for (const auto& [neighbour, rels] : spec.links) {
      auto& set = (*keys)[neighbour];
      for (const auto& [l, r] : rels) set.insert(std::make_shared<vex::Relationship>(l, r, std::nullopt));
    }
    (*tables)[spec.name] = std::make_shared<vex::Table>(vex::TableArgs{
        .name = spec.name, .columns = columns, .foreign_keys = keys, .time_index = spec.time_index,
        .cutoff_rounding = spec.cutoff_rounding, .metadata = std::make_shared<Json>(spec.metadata),
        .fdw_windows = spec.fdw_windows, .bhg = spec.bhg});
  }
  return std::make_shared<pipeline::Pipeline>(std::nullopt, cutoff, std::make_shared<vex::RelationalSchema>(tables),
                                              std::vector<std::string>{}, std::nullopt, std::nullopt, metadata);
}

// EDA metadata of one table: column entries {"name": name}, their type codes and conversions.
inline Json eda(const std::vector<std::pair<std::string, std::string>>& columns, Json type_convert = Json::object()) {
  Json cols = Json::array(), types = Json::array();
  for (const auto& [name, code] : columns) {
    cols.push_back(Json{{"name", name}});
    types.push_back(code);
  }
  return Json{{"columns", cols}, {"var_types", types}, {"typeConvert", type_convert}};
}

}  // namespace torma::common::test
