#include "torma/orn/scoring_task/scoring_task.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <optional>
#include <string>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/common/phase_times.h"
#include "torma/common/query_session/query_session.h"
#include "torma/datasource/datasource.h"
#include "torma/engine/frame.h"
#include "torma/engine/session.h"
#include "torma/engine/spark_session.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/engine_keeper/engine_keeper.h"

namespace torma::orn::scoring_task {
namespace {

using common::Json;

common::Logger& logger() { return common::get_logger(MODULE_NAME); }

// Up to this many bytes in the local files of all the data sources, the engine opens on one
// thread: a megabyte holds some ten thousand rows of a usual table, well within the few rows
// that statements run on one thread for (engine::SQLContext::kFewRows), and
// should the rows be more after all, the statements get all their threads back before they run.
constexpr std::uintmax_t FEW_BYTES = 1 << 20;

// Whether the job's data sources are all local files of FEW_BYTES at most in all.
bool small_local_inputs(const v1::SourceConfig& source_config) {
  const auto bytes = datasource::local_file_bytes(proto_bridge::extract_legacy_config(source_config));
  return bytes && *bytes <= FEW_BYTES;
}

// New rows to score have no target yet, and a target they do carry must not reach a feature:
// the primary table is given the target column with no values (of its own type when present),
// so the pipeline's SQL, written for the training table, reads the same columns.
void blank_the_target(const engine::SQLContext& sql_context, const pipeline::Pipeline& pipeline) {
  if (!pipeline.target || pipeline.target->empty()) return;
  const std::string primary = pipeline.primary_table.value_or(std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE));
  if (!sql_context.table_exists(primary)) return;
  const engine::DataFrame rows = sql_context.table(primary);
  std::string type = "double";
  for (const auto& field : rows.schema().fields)
    if (field.name == *pipeline.target) type = field.data_type.simple_string;
  // The registered view's columns are known, and so are those of the typed NULL: nothing binds
  // before the view is made.
  sql_context.create_or_replace_temp_view(primary, rows.with_null_column(*pipeline.target, type));
}

// The new rows hold the column the pipeline reads the prediction point from: its statements
// would otherwise fail to bind, naming no table.
void check_prediction_point_column(const engine::SQLContext& sql_context, const pipeline::Pipeline& pipeline) {
  if (!pipeline.cutoff || pipeline.cutoff->empty()) return;
  const std::string primary = pipeline.primary_table.value_or(std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE));
  if (!sql_context.table_exists(primary) || sql_context.table(primary).schema().contains(*pipeline.cutoff)) return;
  throw common::InvalidColumnName(fmt::format(
      fmt::runtime(common::gettext("Table {0} has no column {1}: the stored pipeline reads the prediction point from it")),
      primary, *pipeline.cutoff));
}

}  // namespace

std::optional<v1::Success> TormaPredictionExecutePipeline::_run(const v1::TormaORNInputConfig& input_config) {
  try {
    std::optional<common::PhaseTimer> start_up(std::in_place, "job: engine start-up");
    // Starting DuckDB's worker threads only to stop them after the reads costs more than the
    // reads of small files gain from them.
    std::optional<engine::OpeningThreads> opening;
    if (small_local_inputs(input_config.source_config())) opening.emplace(1);
    engine_keeper::EngineKeeper keeper({.config = &input_config,
                                        .pid = pid,
                                        .progress = progress.get(),
                                        .progress_end = 100,
                                        .is_batch_job = true,
                                        .is_prediction = true,
                                        .project_service = project_service.get()});
    opening.reset();
    last_session_ = keeper.context_helper->spark_session;
    const auto [sql_context, context_helper] = keeper.start();
    (void)context_helper;
    // More rows get the session's threads back, whether it opened on one or an earlier
    // prediction on the same running session lowered them. On few rows the result is also
    // computed within the run, binding the long last statement once.
    bool few_rows = false;
    {
      const common::PhaseTimer timer("engine start-up: fitting the threads to the data");
      few_rows = sql_context.fit_threads_to_rows();
    }
    threads_fitted(sql_context);
    start_up.reset();

    std::optional<common::PhaseTimer> reading(std::in_place, "job: reading the stored pipeline");
    const pipeline::Pipeline legacy_pipeline = _get_legacy_pipeline(input_config);
    reading.reset();
    std::optional<common::PhaseTimer> statements(std::in_place, "job: running the statements");
    {
      const common::PhaseTimer timer("statements: blanking the target");
      check_prediction_point_column(sql_context, legacy_pipeline);
      blank_the_target(sql_context, legacy_pipeline);
    }
    // The predictions in the order of the rows they were asked for, the same on every run. On
    // few rows they are computed within the run and held in memory until written.
    const auto guard = [&](const auto& run) {
      return helpers::handle_torma_exceptions(logger(), request, "feature generation", run);
    };
    std::optional<engine::Frame> rows;
    std::optional<engine::DataFrame> sdf;
    if (few_rows)
      rows = legacy_pipeline.collect_in_input_order(sql_context, progress.get(), 0, 20, guard);
    else
      sdf = legacy_pipeline.execute_in_input_order(sql_context, progress.get(), 0, 20, guard);
    statements.reset();
    {
      const common::PhaseTimer timer("job: writing the CSV");
      const common::DatasetLoadProgressProxy proxy(progress.get());
      common::SparkProgressTracker tracker(proxy, 20, 100, "Executing SQL");
      const auto* env = &config_object_.env_config();
      const std::string& location = config_object_.quarn_full_dataset_location();
      if (rows)
        storage::write_frame_to_csv(env, *rows, location);
      else
        storage::write_dataframe_to_csv(env, sql_context, *sdf, location);
    }
    {
      const common::PhaseTimer timer("job: stopping the engine");
      keeper.stop();
    }
    return v1::Success();
  } catch (const fault_types::ResourceNotFoundError& error) {
    const std::string msg = common::compat_exception_message(error);
    logger().exception(msg, Json{{"pid", pid}, {"uid", user().id()}});
    throw fault_types::VestrelError(msg, {.user_error = true});
  }
}

std::vector<storage::Place> TormaPredictionExecutePipeline::_places() const {
  std::vector<storage::Place> places = {
      {"quarn_full_dataset_location", config_object_.quarn_full_dataset_location(), storage::PlaceUse::WRITTEN}};
  for (auto& place : job_frame::result_places(config_object_)) places.push_back(std::move(place));
  for (auto& place : job_frame::input_places(config_object_, config_location())) places.push_back(std::move(place));
  for (auto& place : job_frame::generation_places(config_object_, storage::PlaceUse::STORED))
    places.push_back(std::move(place));
  return places;
}

pipeline::Pipeline TormaPredictionExecutePipeline::_get_legacy_pipeline(const v1::TormaORNInputConfig& input_config) {
  const auto storage = storage::get_storage(&input_config.env_config());
  const std::string bytes = storage->read(storage::parse_location(input_config.quarn_pipeline_location()).path);
  // The message lives only while the pipeline is built from it: its many small parts are
  // allocated in one arena and released with it at once.
  google::protobuf::ArenaOptions options;
  // Whole pages: the arena carves its blocks as they are sized, and a size that is no multiple
  // of the words' alignment would leave the objects after it misaligned.
  const auto pages = [](std::size_t size) { return (size + 4095) / 4096 * 4096; };
  options.start_block_size = pages(std::max<std::size_t>(bytes.size(), 4096));
  options.max_block_size = pages(std::max<std::size_t>(2 * bytes.size(), 1 << 16));
  google::protobuf::Arena arena(options);
  auto* message = google::protobuf::Arena::CreateMessage<v1::Pipeline>(&arena);
  if (!message->ParseFromString(bytes))
    throw common::ValueError(
        fmt::format("The stored pipeline at {} is not a pipeline message", input_config.quarn_pipeline_location()));
  {
    // The pipeline runs only as its creation job stored it.
    const common::PhaseTimer timer("pipeline read: generation checks");
    storage::check_pipeline_seal(*message, "at " + input_config.quarn_pipeline_location());
  }
  const common::PhaseTimer timer("pipeline read: from the message");
  return proto_bridge::extract_legacy_pipeline(*message);
}

}  // namespace torma::orn::scoring_task

PASK_EXPORT_JOB(torma::orn::scoring_task::TormaPredictionExecutePipeline)
