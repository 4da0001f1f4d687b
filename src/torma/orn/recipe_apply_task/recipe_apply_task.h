#pragma once
// The pipeline-execution job. It reads the column-culling result that the feature selection
// step stored, registers the tables that the creation job stored again on a session of its
// own, runs the whole pipeline carried by that result on the full data, records the SQL of the
// selected features, publishes the full derived dataset as CSV once its row count matches the
// primary table's, and, when the environment asks for it, rates the relationships.
//
// Before anything runs, the pipeline of the column-culling result and the stored tables are
// checked to be one generation of the creation job, unchanged since it stored them (digests);
// the stored tables are read under a shared lock, so a creation job does not replace them
// meanwhile. The relationships of the job's configuration and of the column-culling result are
// read then too: a time index given two formats ends the job before anything is written.
//
// The full dataset is written under a temporary name beside its location and renamed into
// place only when the count is right, so a wrong count, a failure or a killed run leaves the
// earlier dataset (or none) there, never a partial or wrong one. The job's session is stopped
// when _run ends, on every path.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "qv_protobuf/torma_orn/v1/output.pb.h"
#include "torma/common/json.h"
#include "torma/common/logging.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/job_frame/job_frame.h"

namespace torma::orn::recipe_apply_task {

namespace v1 = qv_protobuf::torma_orn::v1;
using common::Json;

// The module's logger, "torma.orn.recipe_apply_task".
common::Logger& logger();

// The index file of the stored tables, beside the "tables" folder.
inline constexpr const char* TABLE_MAP_FILE = "table_map.json";

// `folder` joined with `name` by a plain path join: one "/" between, none added after a
// trailing one.
std::string path_join(const std::string& folder, const std::string& name);

// Registers every stored table of `temp_output_location` in `sql_context` under its stored
// (escaped) name, in the order of the index file, after checking the index file and every
// table against the generation record beside them; gives that record. GenerationError for a
// missing record or bytes that differ from it; other errors of storage, JSON or the reader pass.
storage::GenerationRecord register_stored_tables(const engine::SQLContext& sql_context,
                                                 const v1::EnvConfig& env_config);

// A shared lock on the stored tables of `temp_output_location`, for as long as they are read:
// a creation job on the same location waits to publish until it is released (and a reader
// waits for a creation job that is writing there).
std::unique_ptr<storage::LocationLocks> lock_stored_tables_for_reading(const v1::EnvConfig& env_config);

// Runs `step`; a ResourceNotFoundError from it is logged at error level (trace attached, extras
// {"pid", "uid"}) and raised again as a user VestrelError of the same text ("Resource not
// found" when that text is empty). Every other error passes unchanged.
void raise_resource_not_found_as_user_error(const std::string& pid, const std::string& uid,
                                            const std::function<void()>& step);

// The assessment's outcome: its records, or the error it ended with.
using AssessmentOutcome = std::variant<std::vector<Json>, v1::Error>;

// Where the job's progress stands when the write of the full dataset ends and the relationship
// assessment, when it runs, begins.
inline constexpr double ASSESSMENT_START = 50;

class TormaOrnExecutePipeline : public job_frame::JobFrame {
 public:
  using JobFrame::JobFrame;

  engine::DataFrame execute_pipeline(const v1::ColumnCullingOutput& fr_results, const std::optional<std::string>& target,
                                     const engine::SQLContext& sql_context, const Json& request);
  virtual AssessmentOutcome run_post_torma_rqa(const engine::SQLContext& sql_context,
                                               const v1::ColumnCullingOutput& fr_results);
  void add_dummy_feature_to_registered_table(const engine::SQLContext& sql_context, const std::string& table_name);

 protected:
  std::optional<v1::Success> _run(const v1::TormaORNInputConfig& input_config) override;
  // Writes the full dataset, the result and the service record; reads the column-culling
  // result, the stored tables and the configuration (whose data sources are the user's data).
  std::vector<storage::Place> _places() const override;

 private:
  v1::ColumnCullingOutput __read_column_culling_results();
  engine::SQLContext __initialize_sql_context();
  // Writes the frame beside the full-dataset location, counts it and publishes it when the
  // count is the primary table's; otherwise removes it and raises. The write's progress runs
  // from 10 to `write_end` percent.
  void publish_full_dataset(const engine::SQLContext& sql_context, const engine::DataFrame& data_frame,
                            double write_end);
  // Stops the session the job started, if any; a failure to stop is logged, not raised.
  void close_sql_context();

  std::shared_ptr<engine::SparkSession> spark_session_;
  // The generation of the stored tables that __initialize_sql_context registered, and the
  // shared lock that keeps a creation job from replacing them while this job reads them.
  std::string tables_generation_;
  std::unique_ptr<storage::LocationLocks> reading_lock_;
};

}  // namespace torma::orn::recipe_apply_task
