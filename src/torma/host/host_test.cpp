#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "torma/common/error.h"
#include "torma/common/module_loader.h"
#include "torma/tests/private_lib_dir.h"

namespace {

// The host's test jobs are built outside the product's library folder.
const auto kLibDir = torma::tests::make_private_lib_dir("host_jobs", "");

struct Result {
  int status;
  std::string err;
};

Result run_host(const std::string& args) {
  static int calls = 0;
  const std::string err_file =
      testing::TempDir() + "/host_err_" + std::to_string(getpid()) + "_" + std::to_string(++calls);
  std::string command = std::string(TORMA_BINARY_DIR) + "/bin/torma " + args + " 2>" + err_file;
  int raw = std::system(command.c_str());
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err.str()};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int line_count(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(Host, RunsJobAndSavesResults) {
  const std::string out = testing::TempDir() + "/sample_ok_" + std::to_string(getpid());
  auto r = run_host("run torma.tests.sample_job --out " + out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), "ok\n");
}

TEST(Host, SavesResultsWhenRunThrows) {
  const std::string out = testing::TempDir() + "/sample_fail_" + std::to_string(getpid());
  auto r = run_host("run torma.tests.sample_job --fail --out " + out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(out), "error: sample job failed on purpose\n");
  EXPECT_NE(r.err.find("sample job failed on purpose"), std::string::npos);
}

TEST(Host, FailingJobShowsErrorKindAndMessageOnOneLine) {
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"--raise KeyError", "torma: job 'torma.tests.sample_job' failed: KeyError: 'account'\n"},
      {"--raise ValueError",
       "torma: job 'torma.tests.sample_job' failed: ValueError: window must be negative\n"},
      {"--raise bare", "torma: job 'torma.tests.sample_job' failed: KeyError\n"},
      {"--fail",
       "torma: job 'torma.tests.sample_job' failed: Exception: sample job failed on purpose\n"},
  };
  for (const auto& c : cases) {
    auto r = run_host(std::string("run torma.tests.sample_job ") + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.line) << c.args;
  }
}

TEST(Host, UsageErrorsGiveOneLineAndStatusTwo) {
  const struct {
    const char* args;
    const char* expected;
  } cases[] = {
      {"run torma.no.such", "No module named 'torma.no.such'"},
      {"run", "missing module"},
      {"", "missing command"},
      {"run torma.tests.no_job", "has no job"},
      {"run ../../etc/passwd", "invalid module name"},
      {"frobnicate", "unknown command"},
  };
  for (const auto& c : cases) {
    auto r = run_host(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(line_count(r.err), 1) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args << ": " << r.err;
  }
}

TEST(Host, ListsModules) {
  const std::string out = testing::TempDir() + "/modules_" + std::to_string(getpid());
  int raw = std::system((std::string(TORMA_BINARY_DIR) + "/bin/torma modules >" + out).c_str());
  ASSERT_EQ(WEXITSTATUS(raw), 0);
  auto text = read_file(out);
  EXPECT_NE(text.find("torma.tests.sample_job\n"), std::string::npos);
  EXPECT_NE(text.find("torma.common\n"), std::string::npos);
}

TEST(Host, ProductModuleListHasNoTestModules) {
  const std::string out = testing::TempDir() + "/product_modules_" + std::to_string(getpid());
  int raw = std::system(
      ("env -u TORMA_LIB_DIR " + std::string(TORMA_BINARY_DIR) + "/bin/torma modules >" + out).c_str());
  ASSERT_EQ(WEXITSTATUS(raw), 0);
  auto text = read_file(out);
  EXPECT_NE(text.find("torma.common\n"), std::string::npos);
  EXPECT_EQ(text.find("torma.tests."), std::string::npos) << text;
  EXPECT_EQ(text.find("testonly"), std::string::npos) << text;
}

// Modules are loaded with lazy binding, so a function missing from a library would only show
// as a crash the first time a job calls it: every library in the folder must resolve all of
// its symbols now.
TEST(ModuleLoader, EveryLibraryResolvesAllItsSymbols) {
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TORMA_BINARY_DIR) + "/lib")) {
    if (entry.path().extension() != ".so") continue;
    const std::string out = testing::TempDir() + "/ldd_" + std::to_string(getpid());
    const int raw = std::system(("ldd -r '" + entry.path().string() + "' >'" + out + "' 2>&1").c_str());
    ASSERT_EQ(WEXITSTATUS(raw), 0) << entry.path();
    const auto text = read_file(out);
    EXPECT_EQ(text.find("undefined symbol"), std::string::npos) << text;
    EXPECT_EQ(text.find("not found"), std::string::npos) << text;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(ModuleLoader, ModuleNames) {
  using torma::common::is_module_name;
  for (const char* good : {"pask", "torma.vex.armory", "qv_protobuf", "_x.y2"}) {
    EXPECT_TRUE(is_module_name(good)) << good;
  }
  for (const char* bad : {"", ".", "a..b", "a.", ".a", "A.b", "a/b", "../x", "a b", "2a", "a.2b", "a-b"}) {
    EXPECT_FALSE(is_module_name(bad)) << bad;
  }
}

TEST(ModuleLoader, LoadsOnceAndRefusesUnknownNames) {
  auto first = torma::common::load_module("torma.tests.sample_job");
  auto second = torma::common::load_module("torma.tests.sample_job");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first->symbol("pask_create_job"), nullptr);
  EXPECT_EQ(first->symbol("no_such_symbol"), nullptr);
  EXPECT_THROW(torma::common::load_module("torma.no.such"), torma::common::ImportError);
  EXPECT_THROW(torma::common::load_module("/etc/passwd"), torma::common::ImportError);
}

}  // namespace
