#include "torma/orn/common/api/api_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <filesystem>

#include "torma/common/pyjson.h"
#include "torma/orn/common/api/test_server.h"

namespace torma::orn::api {
namespace {

using common::Json;

TEST(ApiClient, SendsJsonWithTheBearerToken) {
  testing::LoopbackServer server;
  server.answer_with(200, R"({"ok": true})");
  BaseAPIClientWrapper client({server.base_url() + "/api/", "secret-token"});
  const Json answer = client.patch("/torma_recipe/u1/r7", Json{{"job_completion", true}});
  EXPECT_EQ(answer, (Json{{"ok", true}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/api/torma_recipe/u1/r7");
  EXPECT_EQ(common::pyjson::loads(requests[0].body), (Json{{"job_completion", true}}));
  EXPECT_EQ(requests[0].authorization, "Bearer secret-token");

  // A key in the base address's query string reaches the service after the route.
  BaseAPIClientWrapper keyed({server.base_url() + "/api/?key=k1&region=eu", ""});
  keyed.get("projects/p1");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].path, "/api/projects/p1?key=k1&region=eu");
}

TEST(ApiClient, AnUnexpectedStatusRaisesWithoutTheToken) {
  testing::LoopbackServer server;
  for (int status : {301, 400, 404, 500}) {
    server.answer_with(status, R"({"error": "no"})");
    BaseAPIClientWrapper client({server.base_url(), "secret-token"});
    try {
      client.patch("x/y", Json::object());
      ADD_FAILURE() << status;
    } catch (const ApiUnexpectedStatusError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.message(), "PATCH x/y answered with status " + std::to_string(status));
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
  }
}

TEST(ApiClient, AnAbsentOrSlowServiceFailsWithinTheTimeout) {
  std::string closed_url;
  {
    testing::LoopbackServer server;  // its port is free again once it is gone
    closed_url = server.base_url();
  }
  testing::LoopbackServer slow;
  slow.delay_answers(std::chrono::milliseconds(700));
  for (const std::string& url : {closed_url, slow.base_url()}) {
    // A key in the query string is a secret as much as the password is.
    ServiceSettings settings{"http://user:pw@" + url.substr(7) + "/?key=hunter2&region=eu", "secret-token"};
    settings.timeout = std::chrono::milliseconds(200);
    BaseAPIClientWrapper client(settings);
    const auto start = std::chrono::steady_clock::now();
    try {
      client.post("progress", Json::object());
      ADD_FAILURE() << url;
    } catch (const ApiConnectionError& error) {
      const std::string text = error.message();
      EXPECT_EQ(text.find("pw"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_NE(text.find("***@127.0.0.1"), std::string::npos) << text;
      EXPECT_NE(text.find("?key=***&region=***"), std::string::npos) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(ApiClient, WithoutABaseAddressRequestsAreRecordedAsJsonLines) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("torma_api_record_" + std::to_string(::getpid())) / "requests.jsonl";
  std::filesystem::remove_all(path.parent_path());
  BaseAPIClientWrapper client({"", "secret-token", path});
  client.patch("torma_recipe/u1/r7", Json{{"sqls", Json::array({"SELECT 1"})}});
  client.get("project/p1");
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, R"({"method": "PATCH", "route": "torma_recipe/u1/r7", "payload": {"sqls": ["SELECT 1"]}})");
  EXPECT_EQ(second, R"({"method": "GET", "route": "project/p1", "payload": null})");
  std::stringstream all;
  all << std::ifstream(path).rdbuf();
  EXPECT_EQ(all.str().find("secret"), std::string::npos);
  std::filesystem::remove_all(path.parent_path());
}

TEST(ApiClient, ARecordThatCannotBeWrittenSaysWhy) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("torma_api_unwritable_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a_folder");
  std::ofstream(dir / "a_file") << "x";
  struct Case {
    fs::path record;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir / "a_folder", "Is a directory"},
      {dir / "a_file" / "requests.jsonl", "Not a directory"},
  };
  for (const auto& c : cases) {
    BaseAPIClientWrapper client({"", "", c.record});
    try {
      client.get("project/p1");
      ADD_FAILURE() << c.record;
    } catch (const common::OSError& e) {
      EXPECT_EQ(e.message(), "could not record a service request in " + c.record.string() + ": " + c.reason);
    }
  }
  fs::remove_all(dir);
}

TEST(ApiClient, RouteSegmentsAndUrlsAreMadeSafe) {
  struct Case {
    std::string in, segment;
  };
  const std::vector<Case> cases = {
      {"u1", "u1"},           {"a/b", "a%2Fb"},   {"..", "%2E%2E"}, {".", "%2E"},
      {"x.y", "x.y"},         {"q?x#y", "q%3Fx%23y"}, {"50%", "50%25"}, {"", ""},
      {"\xC3\xA9", "%C3%A9"}, {"a b", "a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_segment(c.in), c.segment) << c.in;
  struct Url {
    std::string in, out;
  };
  const std::vector<Url> urls = {
      {"https://user:pw@host:8080/a@b", "https://***@host:8080/a@b"},
      {"https://host/path", "https://host/path"},
      {"jdbc:snowflake://acct:key@acct.example/?db=x", "jdbc:snowflake://***@acct.example/?db=***"},
      {"https://host/v1?key=abc123&x=1#part", "https://host/v1?key=***&x=***#part"},
      {"user:pw@host", "***@host"},
  };
  for (const auto& u : urls) EXPECT_EQ(redact_url(u.in), u.out) << u.in;
}

}  // namespace
}  // namespace torma::orn::api
