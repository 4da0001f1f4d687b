#include "torma/orn/service/formula_desk/formula_desk.h"

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::orn::formula_desk {

FormulaDesk::FormulaDesk(std::string uid, std::string torma_recipe_id, api::ServiceSettings service)
    : uid_(std::move(uid)),
      torma_recipe_id_(std::move(torma_recipe_id)),
      url_(fmt::format("torma_recipe/{}/{}", api::route_segment(uid_), api::route_segment(torma_recipe_id_))),
      api_client_(std::move(service)) {}

void FormulaDesk::send(std::string_view key, common::Json value, std::string_view failure_message) const {
  common::Json payload = common::Json::object();
  payload[std::string(key)] = std::move(value);
  try {
    api_client_.patch(url_, payload);
  } catch (const api::ApiUnexpectedStatusError& error) {
    api::log_raise_final_failure(failure_message, error);
  }
}

void FormulaDesk::set_generate_pipeline_parameters(const common::Json& params) const {
  if (!params.is_null() && !params.is_object())
    throw common::TypeError("params must be a dictionary or None");
  send("pipeline_parameters", params, "Could not update recipe with pipeline parameters");
}

void FormulaDesk::set_pipeline(const pipeline::Pipeline& pipeline) const {
  send("pipeline", pipeline.to_dict(), "Could not update recipe with pipeline");
}

void FormulaDesk::set_complete() const { send("job_completion", true, "Could not update recipe status to completion"); }

void FormulaDesk::set_sqls(const common::Json& sqls) const {
  if (!sqls.is_null() && !sqls.is_array()) throw common::TypeError("sqls must be a list or None");
  send("sqls", sqls, "Could not update recipe with SQLs");
}

}  // namespace torma::orn::formula_desk
