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

// A time-indexed secondary table without windows is previewed with a note (derivation
// aggregates it over all its rows before the prediction point); window definitions that
// derivation refuses are refused on one line with derivation's message.
TEST(SchemaPreview, WindowDefinitionsAreTreatedAsDerivationTreatsThem) {
  using torma::common::Json;
  auto config = torma::common::pyjson::loads(
      read_file(std::string(TORMA_SOURCE_DIR) + "/examples/schema_preview.json"));
  for (auto& [name, file] : config["tables"].items()) {
    file = std::string(TORMA_SOURCE_DIR) + "/examples/" + file.get<std::string>();
  }
  const std::string note =
      "note: table 'orders' has a time index but no window definition: its features are derived "
      "from all rows before the prediction point\n";
  const std::string failed = "torma: job 'torma.demo.schema_preview' failed: InvalidArgumentError: ";
  struct Case {
    const char* what;
    Json fdw;  // null: no "fdw_definitions" at all
    int status;
    std::string out;  // expected in standard output
    std::string err;  // standard error, whole
  };
  const std::vector<Case> cases = {
      {"no fdw_definitions at all", nullptr, 0, note, ""},
      {"none for orders", Json::object(), 0, note, ""},
      {"an empty window list", Json::parse(R"({"orders": {"FDWs": []}})"), 0, note, ""},
      {"windows", Json::parse(R"({"orders": {"FDWs": [[-30, "DAY"]]}})"), 0, "== relationships", ""},
      {"a gap but no window list", Json::parse(R"({"orders": {"BHG": [-7, "DAY"]}})"), 1, "",
       failed + "the window definition of table orders has no entry 'FDWs'\n"},
      {"a window after the prediction point", Json::parse(R"({"orders": {"FDWs": [[30, "DAY"]]}})"), 1, "",
       failed + "FDW Duration for table orders must be a non-positive integer\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = config;
    if (c.fdw.is_null()) {
      changed.erase("fdw_definitions");
    } else {
      changed["fdw_definitions"] = c.fdw;
    }
    const std::string base = testing::TempDir() + "/preview_windows_" + std::to_string(getpid()) +
                             "_" + std::to_string(++n);
    std::ofstream(base + ".json") << torma::common::pyjson::dumps(changed);
    const std::string command = std::string(TORMA_BINARY_DIR) +
                                "/bin/torma run torma.demo.schema_preview -c " + base +
                                ".json >" + base + ".out 2>" + base + ".err";
    const int raw = std::system(command.c_str());
    const std::string out = read_file(base + ".out");
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << read_file(base + ".err");
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.out != note) {
      EXPECT_EQ(out.find("note: "), std::string::npos) << out;
    }
    // Progress goes to standard error as well; only a failure's last line is compared.
    if (c.status != 0) {
      EXPECT_EQ(read_file(base + ".err"), c.err);
    }
    std::remove((base + ".json").c_str());
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
  }
}

TEST(SchemaPreview, MissingConfigurationIsAUsageError) {
  const std::string command =
      std::string(TORMA_BINARY_DIR) + "/bin/torma run torma.demo.schema_preview >/dev/null 2>&1";
  const int raw = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
}

}  // namespace
