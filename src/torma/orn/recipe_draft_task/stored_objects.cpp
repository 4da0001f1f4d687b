// What the creation job stores: the SQL context's tables and their index file, the pipeline
// in its two forms and the sampled dataset, all of one generation. Each object is written
// straight to its staged name beside its place (no copy in the temporary folder, which a kill
// would leave behind); nothing is published before everything is written.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/phase_times.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utils.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

namespace torma::orn::recipe_draft_task {
namespace {

namespace fs = std::filesystem;
using common::Json;

// A step of storing, for the log (shown from level INFO on).
void note(const std::string& text) { common::get_logger(MODULE_NAME).info(text); }

// The publication journal of the stored tables' location.
constexpr const char* JOURNAL_FILE = ".publishing.json";

// Every place the run writes, as local paths.
struct Places {
  fs::path temp_output;
  fs::path tables;
  fs::path table_map;
  fs::path record;
  fs::path journal;
  fs::path pipeline;
  fs::path json_copy;
  fs::path sample;
};

fs::path local(const std::string& location) { return storage::local_place(location); }

Places places_of(const v1::TormaORNInputConfig& config) {
  const std::string& base = config.env_config().temp_output_location();
  if (base.empty()) throw common::ValueError("The environment's temp_output_location is not set");
  Places p;
  p.temp_output = local(base);
  p.tables = p.temp_output / TABLES_FOLDER;
  p.table_map = p.temp_output / TABLE_MAP_FILE;
  p.record = p.temp_output / storage::GENERATION_RECORD_FILE;
  p.journal = p.temp_output / JOURNAL_FILE;
  p.pipeline = local(config.quarn_pipeline_location());
  p.json_copy = local(config.quarn_pipeline_location() + JSON_COPY_SUFFIX);
  p.sample = local(config.quarn_downsample_location());
  return p;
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

std::vector<job_frame::StoredPlace> TormaOrnCreatePipeline::_stored_places() const {
  std::vector<job_frame::StoredPlace> places = job_frame::configured_places(config_object_);
  if (!config_object_.quarn_pipeline_location().empty())
    places.push_back({"the pipeline's JSON copy", config_object_.quarn_pipeline_location() + JSON_COPY_SUFFIX});
  if (!config_object_.env_config().temp_output_location().empty()) {
    const Places p = places_of(config_object_);
    places.push_back({"the index file of the stored tables", p.table_map.string()});
    places.push_back({"the generation record of the stored tables", p.record.string()});
    places.push_back({"the publication journal of the stored tables", p.journal.string()});
  }
  return places;
}

std::vector<storage::Place> TormaOrnCreatePipeline::_places() const {
  // A location the job needs and the configuration leaves out is refused here already.
  (void)places_of(config_object_);
  std::vector<storage::Place> places = job_frame::generation_places(config_object_, storage::PlaceUse::WRITTEN);
  for (auto& place : job_frame::result_places(config_object_)) places.push_back(std::move(place));
  for (auto& place : job_frame::input_places(config_object_, config_location())) places.push_back(std::move(place));
  return places;
}

void TormaOrnCreatePipeline::_begin_generation() {
  const Places p = places_of(config_object_);
  _abandon_generation();
  locks_ = std::make_unique<storage::LocationLocks>(
      std::vector<fs::path>{p.temp_output, p.pipeline, p.sample}, [&](const fs::path& lock) {
        // Shown by default: a run that waits should say why.
        common::get_logger(MODULE_NAME)
            .warning(
                fmt::format("Waiting for another creation job that writes to the same locations ({})", lock.string()),
                Json{{"pid", pid}});
      });
  if (storage::complete_interrupted_publication(p.journal)) {
    common::get_logger(MODULE_NAME)
        .info("Completed the publication of an earlier run that was stopped while it published", Json{{"pid", pid}});
  }
  // Whatever killed runs left half written. The stored tables' folder is this system's own.
  common::remove_temporary_files_of_ended_processes();
  storage::remove_hidden_files_in(p.tables);
  for (const fs::path& target : {p.table_map, p.record, p.journal, p.pipeline, p.json_copy, p.sample})
    storage::remove_leftovers_beside(target);
  generation_ = std::make_unique<storage::StagedGeneration>(helpers::new_object_id(), p.journal);
  record_ = storage::GenerationRecord{};
  record_.id = generation_->id();
  note(fmt::format("Generation {} started", record_.id));
}

void TormaOrnCreatePipeline::_abandon_generation() {
  generation_.reset();
  locks_.reset();
}

namespace {

storage::StagedGeneration& open_generation(const std::unique_ptr<storage::StagedGeneration>& generation) {
  if (!generation) throw common::AssertionFailure("the creation job stores objects only inside a generation");
  return *generation;
}

}  // namespace

void TormaOrnCreatePipeline::_save_sql_context_data(const engine::SQLContext& sql_context) {
  storage::StagedGeneration& generation = open_generation(generation_);
  const Places p = places_of(config_object_);
  std::vector<std::string> escaped_names;
  record_.table_digests.clear();
  for (const std::string& name : sqlcontext_table_names_unicode_safe(sql_context)) {
    const std::string escaped = common::sql_escape_string(name);
    const fs::path part = generation.stage(p.tables / std::to_string(escaped_names.size()));
    escaped_names.push_back(escaped);
    {
      const common::PhaseTimer timer("stored tables: writing the files");
      write_pmxetl(sql_context, sql_context.table(escaped), part.string(), common::DataSourceType::ORC);
    }
    const common::PhaseTimer timer("stored tables: their digests");
    record_.table_digests.push_back(storage::file_sha256_hex(part));
    note(fmt::format("Wrote stored table {} of generation {}", escaped_names.size() - 1, generation.id()));
  }
  // The index file lists exactly this run's tables: a reader never meets a listed table that
  // is missing, nor a leftover of an earlier run with more tables.
  const std::string table_map = table_map_text(escaped_names);
  generation.stage_bytes(p.table_map, table_map);
  record_.table_map_digest = storage::sha256_hex(table_map);
}

void TormaOrnCreatePipeline::_save_pipeline(const pipeline::Pipeline& pipeline) {
  storage::StagedGeneration& generation = open_generation(generation_);
  const Places p = places_of(config_object_);
  // Both forms are built before either is staged, side by side (each takes a good part of a
  // second for a pipeline of thousands of features). The message's maps are written in key
  // order: the same pipeline always gives the same bytes.
  std::optional<common::PhaseTimer> step(std::in_place, "pipeline write: the dictionary");
  const Json form = pipeline.to_dict();
  step.emplace("pipeline write: the JSON copy and the message");
  std::future<std::string> json_copy =
      std::async(std::launch::async, [&form] { return helpers::generic_json_dumps(form, 2); });
  v1::Pipeline message = proto_bridge::legacy_pipeline_to_proto(pipeline, form);
  storage::seal_pipeline(message, generation.id());
  const std::string bytes = storage::pipeline_bytes(message);
  const std::string json_text = json_copy.get();
  step.reset();
  generation.stage_bytes(p.json_copy, json_text);
  generation.stage_bytes(p.pipeline, bytes);
  record_.pipeline_digest = storage::sha256_hex(bytes);
  note(fmt::format("Wrote the pipeline of generation {}", generation.id()));
}

void TormaOrnCreatePipeline::_save_sampled_dataframe(std::string csv_text) {
  storage::StagedGeneration& generation = open_generation(generation_);
  generation.stage_bytes(places_of(config_object_).sample, std::move(csv_text));
  note(fmt::format("Wrote the sample of generation {}", generation.id()));
}

void TormaOrnCreatePipeline::_publish_generation(const std::function<void(int)>& after_rename) {
  storage::StagedGeneration& generation = open_generation(generation_);
  const Places p = places_of(config_object_);
  generation.stage_bytes(p.record, record_.to_text());
  note(fmt::format("Publishing generation {}", generation.id()));
  generation.publish(after_rename);
  note(fmt::format("Published generation {}", generation.id()));
  // Tables of an earlier generation with more tables are no longer listed anywhere.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(p.tables, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (name.size() > 9 || std::stoul(name) >= record_.table_digests.size()) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  _abandon_generation();
}

}  // namespace torma::orn::recipe_draft_task
