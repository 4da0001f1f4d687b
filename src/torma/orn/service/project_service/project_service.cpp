#include "torma/orn/service/project_service/project_service.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::orn::project_service {

ProjectService::ProjectService(api::ServiceSettings service, std::string pid, std::string uid,
                               std::filesystem::path training_metadata_file)
    : client_(std::move(service)),
      pid_(std::move(pid)),
      uid_(std::move(uid)),
      training_metadata_file_(std::move(training_metadata_file)) {}

void ProjectService::set_status(std::string_view event) const {
  client_.patch("project/" + api::route_segment(pid_) + "/status",
                common::Json{{"uid", uid_}, {"status", std::string(event)}});
}

common::Json ProjectService::get_training_metadata() const {
  common::Json metadata;
  if (!client_.settings().base_url.empty()) {
    metadata = client_.get("project/" + api::route_segment(pid_) + "/training_metadata");
  } else if (!training_metadata_file_.empty()) {
    std::ifstream in(training_metadata_file_, std::ios::binary);
    if (!in)
      throw common::OSError(fmt::format("cannot read the training metadata {}", training_metadata_file_.string()));
    std::stringstream text;
    text << in.rdbuf();
    metadata = common::pyjson::loads(text.str());
  } else {
    return common::Json::object();
  }
  if (!metadata.is_object())
    throw common::TypeError(fmt::format("the training metadata of project {} is not a mapping", pid_));
  return metadata;
}

}  // namespace torma::orn::project_service
