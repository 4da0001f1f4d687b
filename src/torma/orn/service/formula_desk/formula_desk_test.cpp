#include "torma/orn/service/formula_desk/formula_desk.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/orn/common/api/test_server.h"
#include "torma/orn/service/project_service/project_service.h"

namespace torma::orn::formula_desk {
namespace {

using common::Json;

TEST(FormulaDesk, RoutesAreBuiltOnceWithEncodedIdentifiers) {
  struct Case {
    std::string uid, recipe, url;
  };
  const std::vector<Case> cases = {
      {"u1", "r7", "torma_recipe/u1/r7"},
      {"u1", "", "torma_recipe/u1/"},
      {"u1", "42", "torma_recipe/u1/42"},
      {"../admin", "r7?x=1#y", "torma_recipe/..%2Fadmin/r7%3Fx%3D1%23y"},
      {"u1", "..", "torma_recipe/u1/%2E%2E"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormulaDesk(c.uid, c.recipe, {}).url(), c.url);
  EXPECT_EQ(TormaRecipeRQAService("u1", "5f0c1b2a3d4e5f6a7b8c9d0e", {}).url(),
            "torma_recipe/u1/5f0c1b2a3d4e5f6a7b8c9d0e");
}

TEST(FormulaDesk, EachRecordIsOnePatchWithOneKey) {
  api::testing::LoopbackServer server;
  FormulaDesk desk("u1", "r7", {server.base_url(), "tok"});
  desk.set_generate_pipeline_parameters(nullptr);
  desk.set_generate_pipeline_parameters(Json::object());
  desk.set_complete();
  desk.set_sqls(Json::array());
  desk.set_sqls(Json::array({"SELECT 1", "SELECT 2"}));
  const auto requests = server.requests();
  const std::vector<std::string> bodies = {
      R"({"pipeline_parameters": null})", R"({"pipeline_parameters": {}})", R"({"job_completion": true})",
      R"({"sqls": []})", R"({"sqls": ["SELECT 1", "SELECT 2"]})"};
  ASSERT_EQ(requests.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(requests[i].method, "PATCH");
    EXPECT_EQ(requests[i].path, "/torma_recipe/u1/r7");
    EXPECT_EQ(common::pyjson::loads(requests[i].body), common::pyjson::loads(bodies[i]));
  }
}

TEST(FormulaDesk, WrongArgumentsSendNothingAndBadStatusesAreReported) {
  api::testing::LoopbackServer server;
  FormulaDesk desk("u1", "r7", {server.base_url(), "tok"});
  EXPECT_THROW(desk.set_sqls("SELECT 1"), common::TypeError);
  EXPECT_THROW(desk.set_sqls(Json::object()), common::TypeError);
  EXPECT_THROW(desk.set_generate_pipeline_parameters(Json::array()), common::TypeError);
  EXPECT_TRUE(server.requests().empty());

  server.answer_with(500);
  common::LogCapture logs("torma.orn.common.api");
  EXPECT_THROW(desk.set_sqls(Json::array()), api::ApiUnexpectedStatusError);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Could not update recipe with SQLs: PATCH torma_recipe/u1/r7 answered with status 500");
}

TEST(ProjectService, StatusesAndTrainingMetadata) {
  api::testing::LoopbackServer server;
  server.answer_with(200, R"({"orders": {"typeConvert": {}}})");
  project_service::ProjectService service({server.base_url(), "tok"}, "p1", "u1");
  service.set_status("TORMA_RECIPE_CREATION");
  EXPECT_EQ(service.get_training_metadata(), (Json{{"orders", {{"typeConvert", Json::object()}}}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/project/p1/status");
  EXPECT_EQ(common::pyjson::loads(requests[0].body), (Json{{"uid", "u1"}, {"status", "TORMA_RECIPE_CREATION"}}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(project_service::ProjectService({}, "p1", "u1").get_training_metadata(), Json::object());
  server.answer_with(200, "[1]");
  EXPECT_THROW(service.get_training_metadata(), common::TypeError);
}

}  // namespace
}  // namespace torma::orn::formula_desk
