#pragma once
// The base of every job. Construction turns the framework's context into a ready job: it
// reads the one option "-c"/"--config-file", downloads the configuration message it names
// (binary or text form), decodes the two JSON request documents and builds the job's service
// clients and progress reporter. run() installs the user's language, checks the places the job
// declares (storage::check_places), removes what ended runs left beside its outputs and in the
// temporary folder, and calls the job's own step _run(); save_results() uploads one result message, Success or Error, to the
// configuration's output location.
//
// Without a platform, the service clients record what they would send as JSON lines beside
// the result (see service_settings).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pask/job.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "qv_protobuf/torma_orn/v1/output.pb.h"
#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/orn/common/api/api_client.h"
#include "torma/orn/common/storage/places.h"
#include "torma/orn/service/formula_desk/formula_desk.h"
#include "torma/orn/service/project_service/project_service.h"
#include "torma/orn/status/progress/progress.h"
#include "torma/orn/status/time_tracker/time_tracker.h"

namespace torma::orn::job_frame {

namespace v1 = qv_protobuf::torma_orn::v1;

// Job words that do not fit the command line ("usage: ... error: ...").
TORMA_DECLARE_ERROR(JobUsageError, common::Error, "SystemExit");

// The words of a job's command line: the configuration location, the last one given.
std::string parse_job_arguments(const std::vector<std::string>& job_args);

// Where the service clients of a job send: the environment's address and token, or, without
// an address, the record file (`service_record_location`, else "service_requests.jsonl" in
// the folder of the result location).
api::ServiceSettings service_settings(const v1::TormaORNInputConfig& config);

// The Error message of a caught error: its text, "<class '<qualified kind>'>" and its formatted
// trace (with the trace of the error it replaced, if any), credentials redacted.
v1::Error error_message(const std::exception_ptr& error);

// Builds the result message for `error` and uploads it (used by save_results, and when
// construction fails once the output location is known). The trace goes to standard error
// only when the root logger is enabled for DEBUG.
//
// The result never replaces another object of the job: when torma_orn_output_location names the
// place of one of `others` (the same file by any name, or a stored table of a tables_home), the
// result is not uploaded and InvalidArgumentError says which object holds the place.
struct StoredPlace {
  std::string what;  // as the configuration names it ("quarn_pipeline_location")
  std::string location;
  bool tables_home = false;  // temp_output_location: its stored tables are objects too
};
std::vector<StoredPlace> configured_places(const v1::TormaORNInputConfig& config);

// The places of a configuration that jobs declare to storage::check_places: the configuration
// file and every local file of the data sources (inputs); the stored objects of the generation
// (the pipeline and its JSON copy, the sample, the stored tables' index file and generation
// record, temp_output_location) with `use`; the result message and the service record beside
// it (outputs). Locations the configuration leaves empty are left out.
std::vector<storage::Place> input_places(const v1::TormaORNInputConfig& config, const std::string& config_location);
std::vector<storage::Place> generation_places(const v1::TormaORNInputConfig& config, storage::PlaceUse use);
std::vector<storage::Place> result_places(const v1::TormaORNInputConfig& config);

// Removes what ended runs of the jobs left beside each output of `places` and in the temporary
// folder (see storage::remove_leftovers_of_ended_processes).
void remove_leftovers_of_ended_runs(const std::vector<storage::Place>& places);

void upload_error_result(const v1::TormaORNInputConfig& config, const std::exception_ptr& error,
                         const std::vector<StoredPlace>& others);
void upload_result(const v1::TormaORNInputConfig& config, const v1::TormaORNOutput& output,
                   const std::vector<StoredPlace>& others);

class JobFrame : public pask::Job {
 public:
  explicit JobFrame(pask::Context context);

  void run() override;
  void save_results() override;

  const v1::TormaORNInputConfig& config_object() const { return config_object_; }
  const std::optional<v1::Success>& results() const { return results_; }

 protected:
  // The job's own step; the base does nothing and returns nothing.
  virtual std::optional<v1::Success> _run(const v1::TormaORNInputConfig& input_config);

  // Every place the job reads or writes, checked by run() before the job's step runs: an
  // output that would replace another of them stops the job before it reads or writes
  // anything. None by default.
  virtual std::vector<storage::Place> _places() const;
  const std::string& config_location() const { return config_location_; }

  // The places of the objects the result must not be written over: the other locations the
  // configuration names, and those a job stores beside them.
  virtual std::vector<StoredPlace> _stored_places() const;

  const v1::JobUser& user() const { return config_object_.env_config().user(); }

  v1::TormaORNInputConfig config_object_;
  std::string pid;
  common::Json original_request;
  common::Json request;
  std::unique_ptr<time_tracker::TimeTracker> time_tracker;
  std::unique_ptr<project_service::ProjectService> project_service;
  std::unique_ptr<formula_desk::FormulaDesk> torma_service;
  std::shared_ptr<progress::TormaProxyProgress> progress;

 private:
  // What the result must not be written over: the stored places and every place of _places().
  std::vector<StoredPlace> result_others() const;
  static v1::TormaORNInputConfig extract_torma_orn_input_config(const std::string& location);

  std::optional<v1::Success> results_;
  std::string config_location_;
};

}  // namespace torma::orn::job_frame
