#pragma once
// Gives a job its SQL context for the length of one scope. Construction builds the job's
// SQL-context object on a distributed session source and asks it for a SQL context in which
// every data source of the configuration is registered; the keeper owns that object from the
// moment it exists, so a failure anywhere later in start-up, and the end of the scope
// (destruction or stop()), stops the session.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"
#include "torma/common/query_session/query_session.h"
#include "torma/engine/sql_context.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::orn::project_service {
class ProjectService;
}

namespace torma::orn::engine_keeper {

namespace v1 = qv_protobuf::torma_orn::v1;

struct EngineKeeperArgs {
  const v1::TormaORNInputConfig* config = nullptr;  // required
  std::optional<std::string> pid;
  common::ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_end = 10;
  // The pipeline whose prediction point and tables shape the context: a record, or its dict
  // form in `torma_pipeline_dict`.
  std::shared_ptr<const pipeline::Pipeline> torma_pipeline{};
  common::Json torma_pipeline_dict = nullptr;
  bool is_batch_job = false;
  bool is_prediction = false;
  common::Json additional_spark_config = nullptr;
  bool is_relationship_quality_assessment = false;
  const project_service::ProjectService* project_service = nullptr;  // required when is_prediction
};

class EngineKeeper {
 public:
  // While true, stop() leaves the session running (tests that share one session).
  static inline bool _called_from_test = false;

  explicit EngineKeeper(const EngineKeeperArgs& args);
  ~EngineKeeper();
  EngineKeeper(const EngineKeeper&) = delete;
  EngineKeeper& operator=(const EngineKeeper&) = delete;

  // (SQL context, SQL-context object); the same two on every call.
  std::pair<engine::SQLContext, common::SparkSQLContext*> start() { return {sql_context, context_helper.get()}; }
  // Stops the session (once); nothing while _called_from_test is set.
  void stop();

  std::unique_ptr<common::SparkSQLContext> context_helper;
  engine::SQLContext sql_context;

 private:
  bool stopped_ = false;
};

// {"spark.app.name": "TORMA-<project>" or "TORMA", "spark.sql.legacy.timeParserPolicy": "LEGACY"}.
common::Json get_spark_config(const v1::SourceConfig& source_config);
// The date format of the prediction-point column from the primary table's conversion map;
// none for an absent or empty column. KeyError when the map has no entry for it.
std::optional<std::string> get_cutoff_format(const v1::SourceConfig& source_config,
                                             const std::optional<std::string>& cutoff_date_col);

// Freezes the text of an error raised by the engine before the engine goes away. Errors here
// carry their text and trace from the moment they are made, so nothing needs freezing; the
// keeper still calls it where the text would otherwise be lost.
inline void always_no_lazy_string(const std::exception_ptr&) {}

// Stops the session and releases the engine; failures of an engine that is already gone are
// ignored.
void shutdown_spark(const std::shared_ptr<engine::SparkSession>& session);

}  // namespace torma::orn::engine_keeper
