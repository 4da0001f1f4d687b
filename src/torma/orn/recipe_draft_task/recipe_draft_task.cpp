// The creation job's step and its generation request. The store steps are in
// stored_objects.cpp.
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

#include <fmt/format.h>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/common/module_loader.h"
#include "torma/common/phase_times.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/engine/spark_session.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/proto_bridge/sampling.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/engine_keeper/engine_keeper.h"
#include "torma/orn/orn_fields/orn_fields.h"
#include "torma/orn/status/progress/status_catalog/status_catalog.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::orn::recipe_draft_task {
namespace {

using common::Json;
using common::truthy;
using FC = common::FeatureComplexity;

common::Logger& logger() { return common::get_logger(MODULE_NAME); }

std::optional<std::string> text_or_none(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw common::TypeError(fmt::format("the request's \"{}\" must be a text or null", key));
  return value.get<std::string>();
}

std::optional<std::string> nonempty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The instant of a sampling bound given as text, read by the engine as Spark reads a
// timestamp literal.
engine::Timestamp timestamp_of(const engine::SQLContext& sql_context, const std::string& text) {
  const engine::Frame row =
      sql_context.sql(fmt::format("SELECT CAST({} AS TIMESTAMP) AS t", common::spark_string_literal(text)))
          .collect();
  const engine::Value value = row["t"].at(0);
  if (value.is_missing()) throw common::ValueError(fmt::format("exclude_rows_after: not a date-time: {}", text));
  return value.as_timestamp();
}

// The sampling keys of the request as the generator takes them, in the order given.
vex::SamplingParameters sampling_from_keys(const Json& keys, const engine::SQLContext& sql_context) {
  vex::SamplingParameters sampling;
  for (const auto& [key, value] : keys.items()) {
    sampling.key_order.push_back(key);
    if (key == "partition_column") {
      sampling.partition_column = text_or_none(value, key);
    } else if (key == "feature_selection_rows") {
      sampling.feature_selection_rows = value;
    } else if (key == "exclude_rows") {
      sampling.exclude_rows = value;
    } else if (key == "exclude_rows_after") {
      if (!value.is_null()) {
        if (!value.is_string()) throw common::TypeError("exclude_rows_after: expected a date-time text");
        sampling.exclude_rows_after = timestamp_of(sql_context, value.get<std::string>());
      }
    } else {
      throw common::ValueError(fmt::format("unknown sampling key {}", key));
    }
  }
  return sampling;
}

// Per-category statistics need three settings together: the environment's
// is_torma_level_metrics_enabled and is_torma_quarn_settings_enabled, and the exploration
// setting "enable_level_metrics" on. The first alone derives none of them, which the user is
// told once.
void warn_of_incomplete_level_metrics_settings(const v1::EnvConfig& env_config, const v1::SourceConfig& source_config) {
  if (!env_config.is_torma_level_metrics_enabled()) return;
  bool setting_on = false;
  if (env_config.is_torma_quarn_settings_enabled()) {
    for (const auto& entry : source_config.quarn_settings()) {
      if (entry.name() != vex::SettingName::ENABLE_LEVEL_METRICS) continue;
      try {
        setting_on = truthy(common::pyjson::loads(entry.value()));
      } catch (const std::exception&) {
        setting_on = false;  // the settings' own validation reports a value that is no JSON
      }
    }
  }
  if (setting_on) return;
  logger().warning(
      "is_torma_level_metrics_enabled is on, but per-category statistics also need "
      "is_torma_quarn_settings_enabled on and the quarn setting \"enable_level_metrics\" set to true: "
      "none are derived");
}

// The session's threads for the statements of a creation, fitted to its rows
// (SQLContext::fit_threads_to_rows) and given back when it ends however it ends: a setting of
// the database outlives the job on a session that runs more.
class FittedThreads {
 public:
  explicit FittedThreads(const engine::SQLContext& sql_context)
      : sql_context_(sql_context), limited_(sql_context.fit_threads_to_rows()) {}
  ~FittedThreads() {
    try {
      restore();
    } catch (const std::exception&) {
      // An engine that cannot take a setting runs no further statement either.
    }
  }
  FittedThreads(const FittedThreads&) = delete;
  FittedThreads& operator=(const FittedThreads&) = delete;
  void restore() {
    if (!limited_) return;
    limited_ = false;
    sql_context_.restore_threads();
  }

 private:
  const engine::SQLContext& sql_context_;
  bool limited_ = false;
};

using GenerateFn = void (*)(const vex::GeneratePipelineArgs*, vex::PipelineGenerationResult*);

GenerateFn load_generator() {
  const auto module = common::load_module(vex::VEX_MODULE);
  const auto generate = reinterpret_cast<GenerateFn>(module->symbol(vex::GENERATE_PIPELINE_SYMBOL));
  if (!generate) throw common::ImportError(fmt::format("no generator in {}", vex::VEX_MODULE));
  return generate;
}

}  // namespace

common::Json find_earliest_validation_start_date(const Json& backtests) {
  if (backtests.is_null()) return nullptr;
  if (!backtests.is_array()) throw common::ValueError("backtests: expected a list");
  Json earliest = nullptr;
  for (const Json& backtest : backtests) {
    const auto it = backtest.is_object() ? backtest.find("validation_start_date") : backtest.end();
    if (!backtest.is_object() || it == backtest.end() || !it->is_string())
      throw common::ValueError("backtests: every backtest needs a \"validation_start_date\" text");
    // ISO date-times of one form order as their texts do.
    if (earliest.is_null() || it->get<std::string>() < earliest.get<std::string>()) earliest = *it;
  }
  return earliest;
}

std::optional<v1::Success> TormaOrnCreatePipeline::_run(const v1::TormaORNInputConfig& input_config) {
  if (truthy(original_request.value(std::string(OrnFields::UNSUPERVISED_MODE), Json(nullptr))))
    request[std::string(OrnFields::TARGET)] = nullptr;

  // An unpublished generation is dropped however the run ends.
  struct AbandonAtExit {
    TormaOrnCreatePipeline& job;
    ~AbandonAtExit() { job._abandon_generation(); }
  } abandon_at_exit{*this};
  try {
    std::optional<vex::PipelineGenerationResult> result;
    v1::AdjustedPreprocessedData adjusted;
    std::string sample_text;
    {
      std::optional<common::PhaseTimer> start_up(std::in_place, "job: engine start-up");
      engine_keeper::EngineKeeper keeper(
          {.config = &input_config, .pid = pid, .progress = progress.get(), .progress_end = 100});
      last_session_ = keeper.context_helper->spark_session;
      const auto [sql_context, context_helper] = keeper.start();
      (void)context_helper;
      FittedThreads threads(sql_context);
      start_up.reset();

      project_service->set_status(status_catalog::UploadEvents::name(status_catalog::UploadEvents::TORMA_RECIPE_CREATION));
      Json progress_request = request;
      progress_request["command"] = "torma_orn_recipe";
      progress->reset(progress_request);
      progress->set_progress(0);

      const std::string target_key(OrnFields::TARGET);
      if (!request.contains(target_key))
        throw common::KeyError(fmt::format(
            fmt::runtime(common::gettext("'{0}': the request (the JSON text of TormaORNInputConfig.request) has no "
                                         "\"{0}\": give the target column's name, or null for a run without one")),
            target_key));
      std::optional<common::PhaseTimer> generating(std::in_place, "job: generating the pipeline");
      auto [generated, settled] = create_pipeline(text_or_none(request[target_key], target_key),
                                                  nonempty(input_config.source_config().cutoff_date_col()),
                                                  sql_context);
      result = std::move(generated);
      adjusted = std::move(settled);
      generating.reset();

      // The sample in the form of the full dataset, so that on the sampled rows the two are
      // equal byte for byte; as text before the stored tables are written, which over thousands
      // of columns need the memory that the frame of the sample holds (twice its text).
      {
        const common::PhaseTimer timer("job: the sample as text");
        sample_text = storage::csv_text(result->sampled_dataframe);
        result->sampled_dataframe = engine::Frame();
      }

      // From the first write to the publication the run holds its places: another run on the
      // same places waits here until this one is done.
      _begin_generation();
      {
        const common::PhaseTimer timer("job: storing the tables");
        _save_sql_context_data(sql_context);
      }
      threads.restore();
      const common::PhaseTimer timer("job: stopping the engine");
      keeper.stop();
    }
    {
      const common::PhaseTimer timer("job: writing the pipeline");
      _save_pipeline(result->pipeline);
    }
    {
      const common::PhaseTimer timer("job: writing the sample");
      _save_sampled_dataframe(std::move(sample_text));
    }
    {
      const common::PhaseTimer timer("job: publishing");
      _publish_generation();
    }

    v1::Success success;
    *success.mutable_adjusted_preprocessed_data() = std::move(adjusted);
    return success;
  } catch (const fault_types::ResourceNotFoundError& error) {
    const std::string msg = common::compat_exception_message(error);
    logger().exception(msg, Json{{"pid", pid}, {"uid", user().id()}});
    throw fault_types::VestrelError(msg, {.user_error = true});
  }
}

std::pair<vex::PipelineGenerationResult, v1::AdjustedPreprocessedData> TormaOrnCreatePipeline::create_pipeline(
    const std::optional<std::string>& target, const std::optional<std::string>& cutoff_date_col,
    const engine::SQLContext& sql_context) {
  const v1::EnvConfig& env_config = config_object_.env_config();
  const v1::SourceConfig& source_config = config_object_.source_config();

  // Exploration settings: only when the environment enables them (a message cannot tell an
  // absent list from an empty one: an empty list gives settings of none); level metrics stay
  // hidden from users unless enabled.
  std::shared_ptr<const vex::QuarnSettings> quarn_settings;
  if (env_config.is_torma_quarn_settings_enabled()) {
    Json settings = Json::array();
    for (const auto& entry : source_config.quarn_settings()) {
      // The message holds each value as JSON text.
      settings.push_back(Json{{"name", entry.name()}, {"value", vex::read_setting_value(entry.name(), entry.value())}});
    }
    auto registry = vex::get_settings_registry();
    if (!env_config.is_torma_level_metrics_enabled())
      registry->hide_setting(std::string(vex::SettingName::ENABLE_LEVEL_METRICS));
    quarn_settings = std::make_shared<vex::QuarnSettings>(settings, registry);
  }

  warn_of_incomplete_level_metrics_settings(env_config, source_config);

  const Json relationships = proto_bridge::extract_legacy_relationships(source_config);
  vex::FdwDefinitions fdw_definitions =
      vex::fdw_definitions_from_json(proto_bridge::extract_legacy_fdw_definitions(source_config));
  const Json eda_metadata = proto_bridge::extract_legacy_eda(source_config);
  const Json skip_columns = proto_bridge::extract_legacy_non_feature_list(source_config);
  vex::CutoffRounding cutoff_rounding =
      vex::cutoff_rounding_from_json(proto_bridge::extract_legacy_cutoff_rounding(source_config));

  vex::GeneratePipelineArgs args;
  args.sqlContext = &sql_context;
  args.relationships = relationships;
  args.primary_table = source_config.primary_table_name();
  args.target = target;
  args.progress = progress.get();
  args.progress_start = 0;
  args.progress_end = 100;
  args.cutoff_date_col = cutoff_date_col;
  args.fdw_definitions = &fdw_definitions;
  args.eda_metadata = &eda_metadata;
  args.row_idx_col = nonempty(source_config.row_idx_col());
  args.pid = pid;
  args.skip_columns = skip_columns;
  args.cutoff_rounding = &cutoff_rounding;
  args.search_additional_fdws = true;
  args.pushdown_enabled = true;
  args.do_pushdown_join_filter = source_config.do_pushdown_join_filter();
  args.quarn_settings = quarn_settings;

  args.feature_complexity = {std::string(FC::BASIC)};
  if (!env_config.is_unsupervised_mode()) args.feature_complexity.emplace_back(FC::JSON);
  if (env_config.is_torma_level_metrics_enabled()) args.feature_complexity.emplace_back(FC::MODERATE);
  if (env_config.is_torma_ngram_text_processing_enabled()) args.feature_complexity.emplace_back(FC::ADVANCED_TEXT);

  if (truthy(request.value(std::string(OrnFields::TORMA_SUPERVISED_COLUMN_CULLING), Json(true)))) {
    const auto storage = storage::get_storage(&env_config);
    const proto_bridge::SamplingServices services{
        .find_earliest_validation_start_date = find_earliest_validation_start_date,
        .download = [&](const std::string& location, const std::string& local) {
          storage->get(storage::parse_location(location).path, local);
        }};
    args.sampling =
        sampling_from_keys(proto_bridge::extract_legacy_sampling_parameters(source_config, request, services), sql_context);
  }
  args.return_structured_result = true;
  if (!source_config.secondary_sources().empty())
    args.secondary_sources = proto_bridge::get_secondary_source_metadata(source_config);
  if (!source_config.cutoff_format().empty()) args.cutoff_format = Json(source_config.cutoff_format());

  torma_service->set_generate_pipeline_parameters(vex::serialize_generate_pipeline_parameters(args));

  const GenerateFn generate = load_generator();
  vex::PipelineGenerationResult result;
  helpers::handle_torma_exceptions(logger(), request, "quarn", [&] { generate(&args, &result); });

  v1::AdjustedPreprocessedData adjusted;
  if (!cutoff_rounding.empty()) {
    for (auto& [table, duration] : proto_bridge::cutoff_rounding_to_proto(cutoff_rounding))
      (*adjusted.mutable_cutoff_rounding())[table] = std::move(duration);
  }
  if (!fdw_definitions.empty()) {
    for (auto& [table, definition] : proto_bridge::fdw_definitions_to_proto(fdw_definitions))
      (*adjusted.mutable_fdw_by_secondary_identifier())[table] = std::move(definition);
  }
  return {std::move(result), std::move(adjusted)};
}

}  // namespace torma::orn::recipe_draft_task

PASK_EXPORT_JOB(torma::orn::recipe_draft_task::TormaOrnCreatePipeline)
