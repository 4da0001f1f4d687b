#include "torma/orn/job_frame/job_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include <fstream>
#include <functional>
#include <sstream>

#include "torma/common/i18n.h"
#include "torma/common/pyjson.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/tests/host_run.h"
#include "torma/tests/private_lib_dir.h"

namespace torma::orn::job_frame {
namespace {

const auto kLibDir = torma::tests::make_private_lib_dir("frame_jobs", "");

using torma::tests::HostRun;
using torma::tests::run_host;
namespace fs = std::filesystem;
using common::Json;

std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

class JobFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torma_job_frame_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    old_tmpdir_ = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A text-form configuration whose result goes to dir_/out/result.pb.
  fs::path write_config(const std::string& request = R"({\"command\": \"torma_orn_recipe\"})",
                        const std::string& language = "") {
    const fs::path path = dir_ / "config.txtpb";
    std::ofstream(path) << "env_config { user { id: \"u1\" language: \"" << language
                        << "\" } process_id: \"p1\" }\n"
                        << "source_config { torma_recipe_id: \"r7\" }\n"
                        << "original_request: \"{}\"\nrequest: \"" << request << "\"\n"
                        << "torma_orn_output_location: \"file://" << (dir_ / "out" / "result.pb").string() << "\"\n";
    return path;
  }
  v1::TormaORNOutput uploaded() const {
    v1::TormaORNOutput output;
    EXPECT_TRUE(output.ParseFromString(read(dir_ / "out" / "result.pb")));
    return output;
  }
  bool temporary_files_left() const { return !fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  std::string old_tmpdir_;
};

class TestJob : public JobFrame {
 public:
  TestJob(pask::Context context, std::function<std::optional<v1::Success>(TestJob&)> step)
      : JobFrame(std::move(context)), step_(std::move(step)) {}
  std::optional<v1::Success> _run(const v1::TormaORNInputConfig&) override { return step_(*this); }
  using JobFrame::progress;
  using JobFrame::request;
  using JobFrame::torma_service;

 private:
  std::function<std::optional<v1::Success>(TestJob&)> step_;
};

TEST(JobArguments, TheConfigurationOptionInEveryForm) {
  struct Case {
    std::vector<std::string> words;
    std::string location;  // empty: usage error
  };
  const std::vector<Case> cases = {
      {{"-c", "file:///cfg/run/job.bin"}, "file:///cfg/run/job.bin"},
      {{"--config-file", "/a"}, "/a"},
      {{"--config-file=/cfg/run/job.bin"}, "/cfg/run/job.bin"},
      {{"-c/a"}, "/a"},
      {{"-c", "/first", "--config-file", "/second"}, "/second"},
      {{}, ""},
      {{"-c"}, ""},
      {{"-c", "/a", "extra"}, ""},
      {{"--verbose"}, ""},
  };
  for (const auto& c : cases) {
    if (c.location.empty()) {
      EXPECT_THROW(parse_job_arguments(c.words), JobUsageError);
    } else {
      EXPECT_EQ(parse_job_arguments(c.words), c.location);
    }
  }
  try {
    parse_job_arguments({});
  } catch (const JobUsageError& error) {
    EXPECT_EQ(error.message(), "usage: torma run <module> -c CONFIG_FILE\n"
                               "error: the following arguments are required: -c/--config-file");
  }
}

TEST_F(JobFrameTest, ARunUploadsItsSuccessAndServicesAreRecorded) {
  const fs::path config = write_config();
  TestJob job(pask::Context({"-c", "file://" + config.string()}, {}), [](TestJob& self) {
    self.progress->set_progress(0);
    self.torma_service->set_complete();
    self.progress->set_progress(100);
    v1::Success success;
    success.mutable_quality_summary()->add_summaries("a");
    success.mutable_quality_summary()->add_summaries("b");
    success.mutable_quality_summary()->add_summaries("c");
    return success;
  });
  EXPECT_EQ(job.request, (Json{{"command", "torma_orn_recipe"}}));
  EXPECT_EQ(job.progress->progress().command(), "torma_orn_recipe");
  EXPECT_EQ(pask::execute(job), pask::JobOutcome::SUCCEEDED);
  const auto output = uploaded();
  ASSERT_TRUE(output.has_success());
  EXPECT_FALSE(output.has_error());
  ASSERT_EQ(output.success().quality_summary().summaries_size(), 3);
  EXPECT_EQ(output.success().quality_summary().summaries(2), "c");
  EXPECT_EQ(common::installed_language(), common::i18n_config().at("default_language").get<std::string>());
  // Without a platform the requests are kept beside the result.
  const std::string recorded = read(dir_ / "out" / "service_requests.jsonl");
  EXPECT_NE(recorded.find(R"("route": "torma_recipe/u1/r7", "payload": {"job_completion": true})"), std::string::npos);
  EXPECT_NE(recorded.find(R"("route": "progress/p1")"), std::string::npos);
  EXPECT_FALSE(temporary_files_left());

  // A second run replaces the result.
  TestJob failing(pask::Context({"-c", config.string()}, {}), [](TestJob&) -> std::optional<v1::Success> {
    throw common::ValueError("no rows at postgres://me:secret@db/x");
  });
  EXPECT_EQ(pask::execute(failing), pask::JobOutcome::FAILED);
  const auto error = uploaded();
  ASSERT_TRUE(error.has_error());
  EXPECT_EQ(error.error().message(), "no rows at postgres://***@db/x");
  EXPECT_EQ(error.error().details(), "<class 'ValueError'>");
  const std::string& trace = error.error().stacktrace();
  EXPECT_EQ(trace.find("secret"), std::string::npos);
  EXPECT_NE(trace.rfind("ValueError: no rows at postgres://***@db/x"), std::string::npos);
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(JobFrameTest, AJobThatReturnsNothingReportsAnEmptySuccess) {
  const fs::path config = write_config(R"({\"command\": \"x\"})", "de");
  TestJob job(pask::Context({"-c", config.string()}, {}), [](TestJob&) { return std::nullopt; });
  EXPECT_EQ(pask::execute(job), pask::JobOutcome::SUCCEEDED);
  EXPECT_TRUE(uploaded().has_success());
  EXPECT_EQ(common::installed_language(), "de");
}

TEST_F(JobFrameTest, AFailedStartIsUploadedOnceTheResultLocationIsKnown) {
  struct Case {
    std::string request, message;
  };
  const std::vector<Case> cases = {
      {R"({\"target\": \"churn\"})", "'command'"},
      {R"(not json)", "The configuration's request is not a JSON document"},
      {R"([1])", "'command'"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "out");
    const fs::path config = write_config(c.request);
    EXPECT_ANY_THROW(TestJob(pask::Context({"-c", config.string()}, {}), [](TestJob&) { return std::nullopt; }));
    const auto output = uploaded();
    ASSERT_TRUE(output.has_error()) << c.request;
    EXPECT_EQ(output.error().message().rfind(c.message, 0), 0u) << output.error().message();
    EXPECT_FALSE(temporary_files_left());
  }
  // No configuration: nothing to upload to, and no temporary file left behind.
  EXPECT_ANY_THROW(TestJob(pask::Context({"-c", (dir_ / "missing.pb").string()}, {}),
                           [](TestJob&) { return std::nullopt; }));
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(JobFrameTest, TheHostRunsAJobFromATextConfiguration) {
  const fs::path config = write_config();
  const HostRun ok = run_host("run torma.tests.frame_job -c file://" + config.string());
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(uploaded().has_success());
  // Not a terminal: one JSON line per report, from 0 to 100.
  EXPECT_NE(ok.output.find(R"({"command": "torma_orn_recipe", "percent": 0.0, "state": null, "message": "Working"})"),
            std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find(R"("percent": 100.0)"), std::string::npos);

  const fs::path failing = write_config(R"({\"command\": \"x\", \"fail\": true})");
  const HostRun failed = run_host("run torma.tests.frame_job -c " + failing.string());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(uploaded().error().message(), "asked to fail");

  const HostRun usage = run_host("run torma.tests.frame_job --verbose");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.output.find("unrecognized arguments: --verbose"), std::string::npos) << usage.output;
}

}  // namespace
}  // namespace torma::orn::job_frame
