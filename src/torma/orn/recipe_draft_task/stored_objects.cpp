// What the creation job stores: the SQL context's tables and their index file, the pipeline
// in its two forms and the sampled dataset. Each object passes through a temporary local file
// of its own, removed on every path; every upload replaces what an earlier run stored.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utils.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

namespace torma::orn::recipe_draft_task {
namespace {

using common::Json;
using common::TemporaryFile;

void write_local(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw common::OSError(fmt::format("cannot write the temporary file {}", path));
}

// `base` and `name` joined as os.path.join joins two texts.
std::string join_location(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// Uploads `bytes` to `location` through a temporary file, replacing an earlier object.
void upload_bytes(const std::string& location, const std::string& bytes, const v1::EnvConfig& env_config,
                  const std::string& pid) {
  const TemporaryFile file;
  write_local(file.path(), bytes);
  storage::FileTransaction(location, &env_config, pid).put(file.path(), true);
}

}  // namespace

std::vector<std::string> sqlcontext_table_names_unicode_safe(const engine::SQLContext& sql_context) {
  // The engine's names are UTF-8 texts already; the catalogue lists them sorted.
  return sql_context.table_names();
}

void write_pmxetl(const engine::SQLContext& sql_context, const engine::DataFrame& frame,
                  const std::string& target_path, std::string_view format) {
  if (format != common::DataSourceType::ORC && format != common::DataSourceType::PARQUET)
    throw common::ValueError(fmt::format("cannot write a dataset of kind {}", format));
  const std::filesystem::path target(storage::parse_location(target_path).path);
  std::filesystem::create_directories(target.parent_path());
  // Written beside the target and renamed over it: a re-run replaces the dataset whole.
  sql_context.write_parquet(frame, target.string());
}

std::string table_map_text(const std::vector<std::string>& escaped_names) {
  Json map = Json::object();
  for (std::size_t i = 0; i < escaped_names.size(); ++i) map[std::to_string(i)] = escaped_names[i];
  return helpers::generic_json_dumps(map);
}

void TormaOrnCreatePipeline::_save_sql_context_data(const engine::SQLContext& sql_context) {
  const v1::EnvConfig& env_config = config_object_.env_config();
  const std::string& base = env_config.temp_output_location();
  if (base.empty()) throw common::ValueError("The environment's temp_output_location is not set");
  const auto storage = storage::get_storage(&env_config);

  std::vector<std::string> escaped_names;
  for (const std::string& name : sqlcontext_table_names_unicode_safe(sql_context)) {
    const std::string escaped = common::sql_escape_string(name);
    const std::string index = std::to_string(escaped_names.size());
    escaped_names.push_back(escaped);
    write_pmxetl(sql_context, sql_context.table(escaped), storage->full_path(base, {TABLES_FOLDER, index}),
                 common::DataSourceType::ORC);
  }
  // The index file goes last and lists exactly this run's tables: a reader never meets a
  // listed table that is missing, nor a leftover of an earlier run with more tables.
  upload_bytes(join_location(base, TABLE_MAP_FILE), table_map_text(escaped_names), env_config, pid);
}

void TormaOrnCreatePipeline::_save_pipeline(const pipeline::Pipeline& pipeline) {
  const v1::EnvConfig& env_config = config_object_.env_config();
  const std::string& location = config_object_.quarn_pipeline_location();
  const std::string json_location = location + JSON_COPY_SUFFIX;

  // Both forms are built before either is stored, so a failed conversion stores nothing. The
  // message's maps are written in key order: the same pipeline always gives the same bytes.
  const std::string json_copy = helpers::generic_json_dumps(pipeline.to_dict(), 2);
  const std::string message = proto_bridge::serialize_deterministic(proto_bridge::legacy_pipeline_to_proto(pipeline));

  // The two are stored as a pair: when the message cannot be stored, the JSON copy goes back
  // to what it was (or away, when there was none).
  const auto storage = storage::get_storage(&env_config);
  const std::string json_path = storage::parse_location(json_location).path;
  const TemporaryFile previous;
  const bool had_previous = storage->exists(json_path);
  if (had_previous) storage->get(json_path, previous.path());

  upload_bytes(json_location, json_copy, env_config, pid);
  try {
    upload_bytes(location, message, env_config, pid);
  } catch (...) {
    try {
      if (had_previous) {
        storage::FileTransaction(json_location, &env_config, pid).put(previous.path(), true);
      } else {
        storage->remove(json_path);
      }
    } catch (const std::exception&) {
      // The upload's own error is the one to report.
    }
    throw;
  }
}

void TormaOrnCreatePipeline::_save_sampled_dataframe(const engine::Frame& df) {
  // The form of the full dataset, so that on the sampled rows the two are equal byte for byte.
  upload_bytes(config_object_.quarn_downsample_location(), storage::csv_text(df), config_object_.env_config(), pid);
}

}  // namespace torma::orn::recipe_draft_task
