#include "torma/orn/recipe_apply_task/recipe_apply_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/pyjson.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utils.h"
#include "torma/datasource/datasource.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/engine_keeper/engine_keeper.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/orn_fields/orn_fields.h"
#include "torma/orn/session_source/session_source.h"
#include "torma/orn/status/progress/progress.h"
#include "torma/orn/status/progress/status_catalog/status_catalog.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::orn::recipe_apply_task {
namespace fs = std::filesystem;
namespace {

using common::QVTormaSpecial;

const std::string PRIMARY(QVTormaSpecial::TORMA_PRIMARY_TABLE);

// Removes a file when the scope ends unless it was handed on.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

void drop_tables_registered_since(const engine::SQLContext& sql_context, const std::vector<std::string>& before) {
  const std::set<std::string> kept(before.begin(), before.end());
  for (const std::string& name : sql_context.table_names()) {
    if (kept.count(name)) continue;
    const std::string escaped = common::sql_escape_string(name);
    if (sql_context.is_cached(escaped)) sql_context.uncache_table(escaped);
    sql_context.drop_temp_view(escaped);
  }
}

// What the assessor reads of the column-culling result: its identifier, and the relationships
// of its source configuration (a time index given two formats is refused there).
void check_assessment_inputs(const v1::ColumnCullingOutput& fr_results, const std::string& location) {
  try {
    helpers::object_id(fr_results.rqa_assessment_id());
  } catch (const common::InvalidArgumentError& error) {
    throw common::InvalidArgumentError(
        fmt::format("The rqa_assessment_id of the column-culling result at {}: {}", location, error.what()));
  }
  try {
    proto_bridge::extract_legacy_relationships(fr_results.source_config());
  } catch (const common::InvalidTimeIndexFormat& error) {
    throw common::InvalidTimeIndexFormat(
        fmt::format("The source_config of the column-culling result at {}: {}", location, error.message()));
  }
}

}  // namespace

common::Logger& logger() { return common::get_logger("torma.orn.recipe_apply_task"); }

std::string path_join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

storage::GenerationRecord register_stored_tables(const engine::SQLContext& sql_context,
                                                 const v1::EnvConfig& env_config) {
  const auto storage = storage::get_storage(&env_config);
  // A relative location is taken from the folder the job runs in.
  const std::string temp_output_location = storage::parse_location(env_config.temp_output_location()).path;
  const std::string table_map_location = path_join(temp_output_location, TABLE_MAP_FILE);
  const std::string record_location = path_join(temp_output_location, storage::GENERATION_RECORD_FILE);
  std::string table_map_text;
  {
    common::TemporaryFile local;
    storage->get(table_map_location, local.path());
    table_map_text = local.read();
  }
  if (!storage->exists(record_location)) {
    throw storage::GenerationError(fmt::format(
        "No generation record at {}: the stored tables there were not stored whole by the creation job (a run of "
        "an earlier version, or one that was stopped before it published); run the creation job again",
        record_location));
  }
  storage::GenerationRecord record;
  {
    common::TemporaryFile local;
    storage->get(record_location, local.path());
    record = storage::GenerationRecord::parse(local.read(), record_location);
  }
  if (storage::sha256_hex(table_map_text) != record.table_map_digest) {
    throw storage::GenerationError(fmt::format(
        "The index file {} is not the one that generation {} stored (it was changed, damaged, or stored by "
        "another run): run the creation job again",
        table_map_location, record.id));
  }
  Json table_map;
  try {
    table_map = common::pyjson::loads(table_map_text);
  } catch (const common::Error& error) {
    throw common::ValueError(fmt::format("{} is not a JSON document: {}", table_map_location, error.message()));
  }
  if (!table_map.is_object()) {
    throw common::ValueError(fmt::format("{} must hold a JSON object of table index to table name", table_map_location));
  }
  if (table_map.size() != record.table_digests.size()) {
    throw storage::GenerationError(fmt::format(
        "The index file {} lists {} tables, generation {} stored {}: run the creation job again", table_map_location,
        table_map.size(), record.id, record.table_digests.size()));
  }
  const std::string tables_folder = path_join(temp_output_location, "tables");
  std::size_t position = 0;
  for (const auto& [index, stored_name] : table_map.items()) {
    if (!stored_name.is_string()) {
      throw common::ValueError(
          fmt::format("{}: the table name under \"{}\" is not a text", table_map_location, index));
    }
    const std::string path = storage->full_path(tables_folder, {index});
    if (!storage->exists(path)) {
      throw fault_types::ResourceNotFoundError(fmt::format("No stored table at {}", path));
    }
    // Checked before it is read: a damaged or foreign table never reaches the pipeline.
    if (storage::file_sha256_hex(storage::LocalStorage::resolve(path)) != record.table_digests[position++]) {
      throw storage::GenerationError(fmt::format(
          "The stored table {} ({}) is not the one that generation {} stored (it was changed, damaged, or stored "
          "by another run): run the creation job again",
          path, stored_name.get<std::string>(), record.id));
    }
    const Json document{{"type", std::string(common::DataSourceType::ORC)}, {"config", {{"inputPath", path}}}};
    datasource::ReadOptions options;
    options.sql_context = sql_context;
    const engine::DataFrame frame =
        datasource::InputDatasource::from_dict(document, stored_name.get<std::string>())->read(options);
    // The stored name is already quoted once; the view's own name is the plain table name.
    sql_context.create_or_replace_temp_view(stored_name.get<std::string>(), frame);
  }
  return record;
}

std::unique_ptr<storage::LocationLocks> lock_stored_tables_for_reading(const v1::EnvConfig& env_config) {
  const std::string& location = env_config.temp_output_location();
  return std::make_unique<storage::LocationLocks>(
      std::vector<fs::path>{storage::local_place(location)},
      [&](const fs::path&) {
        logger().warning(fmt::format("Waiting for a creation job that writes the stored tables at {}", location));
      },
      true);
}

void raise_resource_not_found_as_user_error(const std::string& pid, const std::string& uid,
                                            const std::function<void()>& step) {
  try {
    step();
  } catch (const fault_types::ResourceNotFoundError& error) {
    std::string text = common::compat_exception_message(error);
    logger().exception(text, Json{{"pid", pid}, {"uid", uid}});
    // The job's error must say something even when the missing resource's error did not.
    if (text.empty()) text = "Resource not found";
    fault_types::VestrelErrorOptions options;
    options.user_error = true;
    throw fault_types::VestrelError(text, options);
  }
}

std::optional<v1::Success> TormaOrnExecutePipeline::_run(const v1::TormaORNInputConfig&) {
  if (common::truthy(original_request.value(std::string(OrnFields::UNSUPERVISED_MODE), Json()))) {
    request[std::string(OrnFields::TARGET)] = nullptr;
  }
  v1::Success result;
  try {
    raise_resource_not_found_as_user_error(pid, user().id(), [&] {
      const v1::ColumnCullingOutput fr_results = __read_column_culling_results();
      const std::string pipeline_where =
          "in the column-culling result at " + config_object_.column_culling_results_location();
      const std::string pipeline_generation = storage::check_pipeline_seal(fr_results.pipeline(), pipeline_where);
      const engine::SQLContext sql_context = __initialize_sql_context();
      storage::require_same_generation(tables_generation_, config_object_.env_config().temp_output_location(),
                                       pipeline_generation, pipeline_where);
      const std::string& row_idx_col = config_object_.source_config().row_idx_col();
      const std::string target_key(OrnFields::TARGET);
      if (!request.is_object() || !request.contains(target_key)) throw common::KeyError("'" + target_key + "'");
      const Json& target_value = request[target_key];
      if (!target_value.is_null() && !target_value.is_string()) {
        throw common::TypeError("The request's \"target\" must be a column name or null");
      }
      const std::optional<std::string> target =
          target_value.is_string() ? std::optional(target_value.get<std::string>()) : std::nullopt;

      const v1::EnvConfig& env = config_object_.env_config();
      const bool assess = env.is_torma_rqa_enabled() && env.is_torma_rqa_enhancements_enabled();
      // The assessor reads what it takes of the culling result only after the full dataset is
      // published, and nothing else reads the job's own relationships: what cannot be read in
      // either must stop the job before anything is written.
      proto_bridge::extract_legacy_relationships(config_object_.source_config());
      if (assess) check_assessment_inputs(fr_results, config_object_.column_culling_results_location());

      const std::vector<std::string> stored_tables = sql_context.table_names();
      engine::DataFrame data_frame = execute_pipeline(fr_results, target, sql_context, request);
      if (!row_idx_col.empty()) data_frame = data_frame.drop({row_idx_col});
      publish_full_dataset(sql_context, data_frame, assess ? ASSESSMENT_START : 100);
      // The assessment derives its own features from the stored tables: the execution's
      // intermediate tables would be taken for inputs of it.
      drop_tables_registered_since(sql_context, stored_tables);

      if (assess) {
        AssessmentOutcome outcome = run_post_torma_rqa(sql_context, fr_results);
        if (auto* error = std::get_if<v1::Error>(&outcome)) {
          result.mutable_rqa_error()->CopyFrom(*error);
        } else {
          for (const Json& record : std::get<std::vector<Json>>(outcome)) {
            result.mutable_quality_summary()->add_summaries(helpers::generic_json_dumps(record));
          }
        }
      }
    });
  } catch (...) {
    close_sql_context();
    throw;
  }
  close_sql_context();
  return result;
}

std::vector<storage::Place> TormaOrnExecutePipeline::_places() const {
  std::vector<storage::Place> places = {
      {"quarn_full_dataset_location", config_object_.quarn_full_dataset_location(), storage::PlaceUse::WRITTEN}};
  for (auto& place : job_frame::result_places(config_object_)) places.push_back(std::move(place));
  places.push_back(
      {"column_culling_results_location", config_object_.column_culling_results_location(), storage::PlaceUse::READ});
  for (auto& place : job_frame::input_places(config_object_, config_location())) places.push_back(std::move(place));
  for (auto& place : job_frame::generation_places(config_object_, storage::PlaceUse::STORED))
    places.push_back(std::move(place));
  return places;
}

v1::ColumnCullingOutput TormaOrnExecutePipeline::__read_column_culling_results() {
  const std::string& location = config_object_.column_culling_results_location();
  if (location.empty()) throw common::ValueError("The configuration gives no column_culling_results_location");
  const auto storage = storage::get_storage(&config_object_.env_config());
  common::TemporaryFile local;
  storage->get(storage::parse_location(location).path, local.path());
  v1::ColumnCullingOutput fr_results;
  if (!fr_results.ParseFromString(local.read())) {
    throw common::ValueError(fmt::format("The column-culling result at {} is not a ColumnCullingOutput message", location));
  }
  return fr_results;
}

engine::SQLContext TormaOrnExecutePipeline::__initialize_sql_context() {
  Json spark_config = engine_keeper::get_spark_config(config_object_.source_config());
  SessionRequest session_request;
  session_request.spark_config = &spark_config;
  spark_session_ = DistributedSessionSource().get_spark_session(session_request);
  const engine::SQLContext sql_context = spark_session_->sql_context();
  reading_lock_ = lock_stored_tables_for_reading(config_object_.env_config());
  tables_generation_ = register_stored_tables(sql_context, config_object_.env_config()).id;
  return sql_context;
}

engine::DataFrame TormaOrnExecutePipeline::execute_pipeline(const v1::ColumnCullingOutput& fr_results,
                                                            const std::optional<std::string>& target,
                                                            const engine::SQLContext& sql_context,
                                                            const Json& request_document) {
  project_service->set_status(status_catalog::UploadEvents::name(status_catalog::UploadEvents::TORMA_MATERIALIZATION));
  Json reset_request = request_document;
  reset_request["command"] = "torma_orn_execute";
  progress->reset(reset_request);
  progress->set_progress(0);
  const pipeline::Pipeline pipeline = proto_bridge::extract_legacy_pipeline(fr_results.pipeline());
  // The rows in the primary table's order, the same on every run: a user lines them up with the
  // rows they gave.
  engine::DataFrame data_frame = pipeline.execute_in_input_order(sql_context, progress.get(), 0, 10, [&](const auto& run) {
    return helpers::handle_torma_exceptions(logger(), request_document, "feature generation", run);
  });
  std::vector<std::string> selected_features = pipeline.output_columns;
  if (!fr_results.will_be_time_series() && target) {
    const auto it = std::find(selected_features.begin(), selected_features.end(), *target);
    if (it != selected_features.end()) selected_features.erase(it);
  }
  torma_service->set_sqls(Json(pipeline.generate_sql(selected_features)));
  return data_frame;
}

void TormaOrnExecutePipeline::publish_full_dataset(const engine::SQLContext& sql_context,
                                                   const engine::DataFrame& data_frame, double write_end) {
  (void)sql_context;
  const std::string& location = config_object_.quarn_full_dataset_location();
  const fs::path target(storage::parse_location(location).path);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) {
    throw common::OSError(
        fmt::format("cannot create the folder {}: {}", target.parent_path().string(), error.message()));
  }
  // Written beside its place under a name nobody reads, and moved there only once it is right.
  const fs::path part = storage::temporary_beside(target);
  RemoveUnlessKept written(part);
  std::int64_t row_count = 0;
  {
    // The write reports 10 when it starts and `write_end` when it ends, also when it fails.
    progress->set_progress("", 10, "Executing SQL");
    struct ReportEnd {
      progress::TormaProxyProgress& progress;
      double end;
      ~ReportEnd() {
        try {
          progress.set_progress("", end, "Executing SQL");
        } catch (...) {
          // A report that cannot be shown must not hide the write's own outcome.
        }
      }
    } report_end{*progress, write_end};
    // The rows the write produced are the frame's rows: counting them needs no second run.
    // Straight into the part: a part of the part would be one more name for a kill to leave.
    row_count = storage::write_csv_file(data_frame, part);
  }
  const v1::SourceConfig& source = config_object_.source_config();
  if (!source.has_primary_table_source_row_count()) {
    logger().error("The full dataset was not published: the configuration gives no primary table row count",
                   Json{{"pid", pid}, {"uid", user().id()}, {"row_count", row_count}});
    throw fault_types::VestrelError(
        fmt::format("Quarn produced incorrect number of rows: {} rows were produced and "
                    "source_config.primary_table_source_row_count, the count to check them against, is missing",
                    row_count));
  }
  const std::int64_t expected = source.primary_table_source_row_count();
  if (row_count != expected) {
    logger().error("The full dataset was not published: its row count differs from the primary table's",
                   Json{{"pid", pid}, {"uid", user().id()}, {"row_count", row_count}, {"expected_row_count", expected}});
    throw fault_types::VestrelError(fmt::format(
        "Quarn produced incorrect number of rows: {} rows were produced, primary_table_source_row_count is {}",
        row_count, expected));
  }
  fs::rename(part, target, error);
  if (error) {
    throw common::OSError(fmt::format("cannot publish the full dataset at {}: {}", target.string(), error.message()));
  }
  written.keep();
}

AssessmentOutcome TormaOrnExecutePipeline::run_post_torma_rqa(const engine::SQLContext& sql_context,
                                                               const v1::ColumnCullingOutput& fr_results) {
  // The assessment takes the last part of the job's progress: it can take longer than the write.
  common::ProgressRange part(progress.get(), ASSESSMENT_START, 100, "Assessing relationship quality");
  link_appraiser::RelationshipQualityAssessor assessor(config_object_.env_config(), fr_results, user().id(), pid,
                                                       &part, job_frame::service_settings(config_object_));
  const v1::SourceConfig& source = config_object_.source_config();
  try {
    std::vector<std::string> names;
    for (const auto& [name, unused] : source.data_source_configs()) names.push_back(name);
    // Message maps keep no order; the views are prepared in name order so runs repeat.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) add_dummy_feature_to_registered_table(sql_context, name);

    // The speed-up samples the primary table under its configured name, while the shallow
    // pipeline reads QV_PRIMARY_TABLE: both names must show the same (sampled) rows.
    const std::string primary = common::sql_escape_string(fr_results.source_config().primary_table_name());
    const bool other_name = !fr_results.source_config().primary_table_name().empty() &&
                            fr_results.source_config().primary_table_name() != PRIMARY;
    if (other_name && fr_results.is_rqa_speedup()) {
      if (!sql_context.table_exists(primary) && sql_context.table_exists(PRIMARY)) {
        sql_context.create_or_replace_temp_view(primary, sql_context.table(PRIMARY));
      }
      auto generate = assessor.runner.generate;
      assessor.runner.generate = [generate, primary](const Json& keywords, const engine::SQLContext& context,
                                                     common::ProgressReporter* reporter) {
        context.create_or_replace_temp_view(PRIMARY, context.table(primary));
        return generate(keywords, context, reporter);
      };
    }
    return assessor.perform_assessment(sql_context);
  } catch (const std::exception& failure) {
    const std::string error_msg = common::compat_exception_message(failure);
    logger().exception(error_msg, Json{{"pid", pid}, {"uid", user().id()}});
    return job_frame::error_message(std::current_exception());
  }
}

void TormaOrnExecutePipeline::add_dummy_feature_to_registered_table(const engine::SQLContext& sql_context,
                                                                    const std::string& table_name) {
  const std::string escaped_table_name = common::sql_escape_string(table_name);
  const v1::SourceConfig& source = config_object_.source_config();
  const bool is_primary = table_name == source.primary_table_name() && !source.row_idx_col().empty();
  if (is_primary) return;
  sql_context.create_or_replace_temp_view(
      escaped_table_name,
      sql_context.table(escaped_table_name).with_column(std::string(QVTormaSpecial::TORMA_DUMMY), "1"));
}

void TormaOrnExecutePipeline::close_sql_context() {
  reading_lock_.reset();
  if (!spark_session_) return;
  try {
    engine_keeper::shutdown_spark(spark_session_);
  } catch (const std::exception& error) {
    logger().warning(fmt::format("The job's session could not be stopped: {}", error.what()),
                     Json{{"pid", pid}, {"uid", user().id()}});
  }
  spark_session_.reset();
}

}  // namespace torma::orn::recipe_apply_task

PASK_EXPORT_JOB(torma::orn::recipe_apply_task::TormaOrnExecutePipeline)
