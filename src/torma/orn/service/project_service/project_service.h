#pragma once
// The project service: the milestones of a job (upload events) and the training EDA metadata
// of a project, which the prediction job reads back.
#include <filesystem>
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/orn/common/api/api_client.h"

namespace torma::orn::project_service {

class ProjectService {
 public:
  // `training_metadata_file`: where the training metadata is read when no service is named
  // (a JSON object of table name to metadata); without it there is none (an empty object).
  ProjectService(api::ServiceSettings service, std::string pid, std::string uid,
                 std::filesystem::path training_metadata_file = {});

  // Reports a milestone: an UploadEvents value.
  void set_status(std::string_view event) const;
  // {table name: training EDA metadata}.
  common::Json get_training_metadata() const;

 private:
  api::BaseAPIClientWrapper client_;
  std::string pid_, uid_;
  std::filesystem::path training_metadata_file_;
};

}  // namespace torma::orn::project_service
