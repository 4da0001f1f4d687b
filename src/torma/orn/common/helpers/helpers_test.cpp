#include "torma/orn/common/helpers/helpers.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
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
