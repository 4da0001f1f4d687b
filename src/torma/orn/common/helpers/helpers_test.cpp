#include "torma/orn/common/helpers/helpers.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"

namespace torma::orn::helpers {
namespace {

using common::Json;

TEST(JobHelpers, AFailingStageIsLoggedAndItsErrorPassesUnchanged) {
  common::LogCapture logs("torma.orn.helpers_test");
  auto& logger = common::get_logger("torma.orn.helpers_test");
  EXPECT_EQ(handle_torma_exceptions(logger, Json{{"pid", "p1"}}, "generation", [] { return 7; }), 7);
  EXPECT_TRUE(logs.records().empty());
  try {
    handle_torma_exceptions(logger, Json{{"pid", "p1"}, {"uid", "u1"}}, "pipeline execution", []() -> int {
      throw common::KeyError("'account' at jdbc:snowflake://user:hunter2@acct.example/db");
    });
    ADD_FAILURE();
  } catch (const common::KeyError& error) {
    EXPECT_EQ(error.kind(), "KeyError");
  }
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message,
            "Error during pipeline execution: KeyError: 'account' at jdbc:snowflake://***@acct.example/db");
  EXPECT_EQ(logs.records()[0].extras, (Json{{"pid", "p1"}, {"uid", "u1"}}));

  // A request document as the extra fields: its keys are logged, none of its values.
  const Json request = common::pyjson::loads(
      R"({"command": "torma_orn_execute", "pid": "p1", "target": "churned",)"
      R"( "connection": {"url": "jdbc:pg://db/x?password=hunter2", "token": "tok-42"}})");
  EXPECT_THROW(handle_torma_exceptions(logger, request, "feature generation",
                                       []() -> int { throw common::ValueError("bad"); }),
               common::ValueError);
  ASSERT_EQ(logs.records().size(), 2u);
  const Json fields = logs.records()[1].extras;
  EXPECT_EQ(fields, common::pyjson::loads(R"({"pid": "p1", "keys": ["command", "target", "connection"]})"));
  for (const char* secret : {"hunter2", "tok-42", "churned", "torma_orn_execute"}) {
    EXPECT_EQ(fields.dump().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(extra_fields_logged(Json::array({"a"})), Json());
}

TEST(JobHelpers, CredentialsAreRemovedFromEveryUrlOfAText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"no url here", "no url here"},
      {"https://host/a@b", "https://host/a@b"},
      {"a https://u:p@h/x and s3://k:s@b then", "a https://***@h/x and s3://***@b then"},
      {"'postgres://me:p@ss@db:5432'", "'postgres://***@db:5432'"},
      {"file:///tmp/x", "file:///tmp/x"},
      // Query values: keys and tokens travel there too.
      {"(service at https://h/api?key=s3cr3t)", "(service at https://h/api?key=***)"},
      {"https://u:p@h/?token=t&db=x;mode=y#frag end", "https://***@h/?token=***&db=***;mode=***#frag end"},
      {"https://h/?sekrit and https://h/?a=1&&b=", "https://h/?*** and https://h/?a=***&&b=***"},
      {"https://h/x? next", "https://h/x? next"},
      {"'jdbc:pg://db/x?password=pw' then", "'jdbc:pg://db/x?password=***' then"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::redact_credentials(c.in), c.out) << c.in;
}

TEST(JobHelpers, ObjectIdsAndStoredFormats) {
  EXPECT_EQ(object_id("5F0C1B2A3D4E5F6A7B8C9D0E"), "5f0c1b2a3d4e5f6a7b8c9d0e");
  for (const std::string bad : {"", "5f0c1b2a3d4e5f6a7b8c9d0", "5f0c1b2a3d4e5f6a7b8c9d0g", "../../etc/passwd"})
    EXPECT_THROW(object_id(bad), common::InvalidArgumentError) << bad;
  const std::string fresh = new_object_id();
  EXPECT_EQ(object_id(fresh), fresh);
  EXPECT_NE(new_object_id(), fresh);

  struct Case {
    std::string stored, strftime;
  };
  const std::vector<Case> cases = {
      {"v2%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f"},
      {"%Y-%m-%d", "%Y-%m-%d"},
      {"v2", "v2"},
      {"v2Y", "v2Y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(delete_version(c.stored), c.strftime) << c.stored;
  EXPECT_EQ(generic_json_dumps(Json{{"a", 1.5}, {"b", Json::array({"é"})}}),
            R"({"a": 1.5, "b": ["\u00e9"]})");
  EXPECT_EQ(generic_json_dumps(Json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace torma::orn::helpers
