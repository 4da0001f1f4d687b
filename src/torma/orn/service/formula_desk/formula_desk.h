#pragma once
// The recipe-service client: records, for one recipe of one user, the arguments given to
// pipeline generation, the generated pipeline, its SQL and the job's completion. Each record
// is one PATCH of the recipe resource with a single-key body. The route's two identifiers are
// percent-encoded, so an identifier holding "/", "..", "?" or "#" cannot reach another
// resource.
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/orn/common/api/api_client.h"

namespace torma::pipeline {
class Pipeline;
}

namespace torma::orn::formula_desk {

class FormulaDesk {
 public:
  FormulaDesk(std::string uid, std::string torma_recipe_id, api::ServiceSettings service);
  virtual ~FormulaDesk() = default;

  const std::string& uid() const { return uid_; }
  const std::string& torma_recipe_id() const { return torma_recipe_id_; }
  // "torma_recipe/<uid>/<recipe id>".
  const std::string& url() const { return url_; }
  const api::BaseAPIClientWrapper& api_client() const { return api_client_; }

  // `params` must be an object or null (TypeError otherwise, nothing sent).
  void set_generate_pipeline_parameters(const common::Json& params) const;
  void set_pipeline(const pipeline::Pipeline& pipeline) const;
  void set_complete() const;
  // `sqls` must be a list or null (TypeError otherwise, nothing sent).
  void set_sqls(const common::Json& sqls) const;

 private:
  void send(std::string_view key, common::Json value, std::string_view failure_message) const;

  std::string uid_, torma_recipe_id_, url_;
  api::BaseAPIClientWrapper api_client_;
};

// The recipe of a relationship assessment, addressed by the assessment's id.
class TormaRecipeRQAService : public FormulaDesk {
 public:
  using FormulaDesk::FormulaDesk;
};

}  // namespace torma::orn::formula_desk
