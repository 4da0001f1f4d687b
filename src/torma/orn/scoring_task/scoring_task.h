#pragma once
// The prediction job: inside one batch-prediction SQL context it reads the pipeline that the
// creation job stored, runs its SQL over the job's data sources and writes the derived dataset
// as CSV to quarn_full_dataset_location. It sets no project status, starts no progress
// document of its own and records nothing with the recipe service.
//
//   torma run torma.orn.scoring_task -c <configuration>
//
// A missing stored pipeline or data file is the user's to fix: the job then fails with a
// VestrelError marked as a user error, after one error line naming pid and uid.
#include <memory>
#include <optional>

#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "qv_protobuf/torma_orn/v1/output.pb.h"
#include "torma/orn/job_frame/job_frame.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::engine {
class SparkSession;
}

namespace torma::orn::scoring_task {

namespace v1 = qv_protobuf::torma_orn::v1;

inline constexpr const char* MODULE_NAME = "torma.orn.scoring_task";

class TormaPredictionExecutePipeline : public job_frame::JobFrame {
 public:
  using JobFrame::JobFrame;

  // The in-memory pipeline rebuilt from the message stored at quarn_pipeline_location.
  // ResourceNotFoundError when nothing is stored there; ValueError when the bytes are not a
  // pipeline message (or it names a type or tool this system does not know); GenerationError
  // when the message carries no generation or differs from what its creation job stored.
  static pipeline::Pipeline _get_legacy_pipeline(const v1::TormaORNInputConfig& input_config);

 protected:
  std::optional<v1::Success> _run(const v1::TormaORNInputConfig& input_config) override;
  // Writes the predictions, the result and the service record; reads the new rows, the stored
  // pipeline and the configuration.
  std::vector<storage::Place> _places() const override;

  // The session of the last SQL-context scope, so that a caller can see it was stopped.
  std::shared_ptr<engine::SparkSession> last_session_;
  // Called once the engine's threads are fitted to the data, before the statements run.
  virtual void threads_fitted(const engine::SQLContext&) {}
};

}  // namespace torma::orn::scoring_task
