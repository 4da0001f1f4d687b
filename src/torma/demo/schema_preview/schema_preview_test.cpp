#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "torma/common/pyjson.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The example tables go through the host end to end: relationships in both directions, the
// reachable tables, detected types, and the schema written in its dict form.
TEST(SchemaPreview, BuildsTheExampleSchema) {
  const std::string dir = testing::TempDir();
  const std::string out = dir + "/preview_out_" + std::to_string(getpid());
  const std::string schema = dir + "/preview_schema_" + std::to_string(getpid()) + ".json";
  const std::string command = std::string(TORMA_BINARY_DIR) + "/bin/torma run torma.demo.schema_preview -c " +
                              TORMA_SOURCE_DIR + "/examples/schema_preview.json -o " + schema + " >" + out +
                              " 2>/dev/null";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  ASSERT_EQ(WEXITSTATUS(raw), 0) << read_file(out);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("<[customer_id]-[customer_id] orders"), std::string::npos) << text;
  EXPECT_NE(text.find(">[product_id]-[product_id] products"), std::string::npos) << text;
  EXPECT_NE(text.find("Dataset QV_PRIMARY_TABLE has a one-to-many relationship with orders"),
            std::string::npos)
      << text;
  const auto dict = torma::common::pyjson::loads(read_file(schema));
  EXPECT_EQ(dict.at("tables").size(), 3u);
  EXPECT_EQ(dict["tables"]["orders"]["columns"]["order_time"]["dtype"], "datetime");
}

// A time-indexed secondary table without (usable) windows fails on one line naming the table.
TEST(SchemaPreview, TimeIndexedTableWithoutWindowsIsNamed) {
  auto config = torma::common::pyjson::loads(
      read_file(std::string(TORMA_SOURCE_DIR) + "/examples/schema_preview.json"));
  for (auto& [name, file] : config["tables"].items()) {
    file = std::string(TORMA_SOURCE_DIR) + "/examples/" + file.get<std::string>();
  }
  const std::string expected =
      "torma: job 'torma.demo.schema_preview' failed: ValueError: table 'orders' has a time index "
      "but no window definition: add it to \"fdw_definitions\" with its windows, e.g. "
      "{\"orders\": {\"FDWs\": [[-30, \"DAY\"]]}}\n";
  const torma::common::Json without_windows[] = {
      nullptr,                                                     // no fdw_definitions at all
      torma::common::Json::object(),                               // none for orders
      {{"orders", {{"BHG", torma::common::Json::array({-7, "DAY"})}}}},  // a gap but no windows
      {{"orders", {{"FDWs", torma::common::Json::array()}}}},            // an empty window list
  };
  int n = 0;
  for (const auto& fdw : without_windows) {
    auto c = config;
    if (fdw.is_null()) {
      c.erase("fdw_definitions");
    } else {
      c["fdw_definitions"] = fdw;
    }
    const std::string base = testing::TempDir() + "/preview_nofdw_" + std::to_string(getpid()) +
                             "_" + std::to_string(++n);
    std::ofstream(base + ".json") << torma::common::pyjson::dumps(c);
    const std::string command = std::string(TORMA_BINARY_DIR) +
                                "/bin/torma run torma.demo.schema_preview -c " + base +
                                ".json >/dev/null 2>" + base + ".err";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1) << n;
    EXPECT_EQ(read_file(base + ".err"), expected) << n;
  }
}

TEST(SchemaPreview, MissingConfigurationIsAUsageError) {
  const std::string command =
      std::string(TORMA_BINARY_DIR) + "/bin/torma run torma.demo.schema_preview >/dev/null 2>&1";
  const int raw = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
}

}  // namespace
