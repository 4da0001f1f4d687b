#include "torma/orn/job_frame/job_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "torma/common/exceptions.h"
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
      // A location never starts with "-": that is the next option.
      {{"-c", "--verbose"}, ""},
      {{"-c", "--config-file", "/a"}, ""},
      {{"--config-file", "-c"}, ""},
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
  EXPECT_EQ(trace.find("me:secret"), std::string::npos);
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

// The result is never written over another object the configuration names (here the pipeline,
// named without the "file://" of the result location), whether the job fails to start, fails
// or succeeds: the object keeps its bytes, and a job that did not fail otherwise fails on it.
TEST_F(JobFrameTest, TheResultIsNotWrittenOverAnotherObjectOfTheJob) {
  const fs::path pipeline = dir_ / "out" / "result.pb";
  struct Case {
    std::string what, request;
    bool starts, fails;
  };
  const std::vector<Case> cases = {
      {"a failed start", "not json", false, true},
      {"a failed run", R"({\"command\": \"x\"})", true, true},
      {"a success", R"({\"command\": \"x\"})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(pipeline.parent_path());
    std::ofstream(pipeline) << "the pipeline";
    const fs::path config = write_config(c.request);
    std::ofstream(config, std::ios::app) << "quarn_pipeline_location: \"" << pipeline.string() << "\"\n";
    const auto step = [&](TestJob&) -> std::optional<v1::Success> {
      if (c.fails) throw common::ValueError("asked to fail");
      return v1::Success();
    };
    if (!c.starts) {
      EXPECT_ANY_THROW(TestJob(pask::Context({"-c", config.string()}, {}), step));
    } else {
      TestJob job(pask::Context({"-c", config.string()}, {}), step);
      std::exception_ptr failure;
      EXPECT_EQ(pask::execute(job, &failure), pask::JobOutcome::FAILED);
      const std::string message = common::error_line(failure);
      EXPECT_NE(message.find(c.fails ? "asked to fail"
                                     : "The result message is not uploaded: torma_orn_output_location (" +
                                           pipeline.string() + ") is the place of quarn_pipeline_location"),
                std::string::npos)
          << message;
    }
    EXPECT_EQ(read(pipeline), "the pipeline");
    EXPECT_FALSE(temporary_files_left());
  }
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

// The words of standard error that are not progress reports (JSON lines).
std::vector<std::string> non_progress_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("{\"command\"", 0) != 0) lines.push_back(line);
  return lines;
}

TEST_F(JobFrameTest, AFailedJobEndsWithOneShortLineAndExitStatusOne) {
  struct Case {
    std::string request;  // escaped for the text form
    std::string line;     // the one line standard error shows besides progress
    int status;
  };
  const std::vector<Case> cases = {
      {R"({\"command\": \"x\", \"fail\": true})", "torma: job 'torma.tests.frame_job' failed: ValueError: asked to fail", 1},
      {R"({\"command\": \"x\", \"fail\": true, \"wrapped\": true})",
       "torma: job 'torma.tests.frame_job' failed: RuntimeError: An error occurred during setup (caused by KeyError: "
       "'orders': the table has no exploration metadata)",
       1},
      // A failed start is a failed job, not a usage error of the host.
      {R"([1])", "torma: job 'torma.tests.frame_job' failed: KeyError: 'command': the configuration's request must be a "
                 "JSON object, not an array",
       1},
  };
  for (const auto& c : cases) {
    const fs::path config = write_config(c.request);
    const HostRun run = run_host("run torma.tests.frame_job -c " + config.string());
    EXPECT_EQ(run.status, c.status) << run.output;
    // No stack frames, no trace, and the last line once.
    EXPECT_EQ(non_progress_lines(run.output), std::vector<std::string>{c.line}) << run.output;
    EXPECT_TRUE(uploaded().has_error());
  }
}

TEST_F(JobFrameTest, TheTraceGoesToStandardErrorAtDebugLevelOnly) {
  const fs::path config = write_config(R"({\"command\": \"x\", \"fail\": true})");
  const HostRun run = run_host("run torma.tests.frame_job -c " + config.string(), "TORMA_LOG_LEVEL=DEBUG");
  EXPECT_EQ(run.status, 1);
  const auto lines = non_progress_lines(run.output);
  ASSERT_GE(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines.front(), "Traceback (most recent call last):");
  EXPECT_NE(run.output.find("torma::orn::job_frame::JobFrame::run()"), std::string::npos) << run.output;  // demangled
  EXPECT_EQ(lines.back(), "torma: job 'torma.tests.frame_job' failed: ValueError: asked to fail");
}

TEST_F(JobFrameTest, AWrappedErrorKeepsItsCauseInTheUploadedError) {
  const fs::path config = write_config(R"({\"command\": \"x\", \"fail\": true, \"wrapped\": true})");
  run_host("run torma.tests.frame_job -c " + config.string());
  const v1::Error error = uploaded().error();
  // The message says what caused it, as the job's last line does.
  EXPECT_EQ(error.message(),
            "An error occurred during setup (caused by KeyError: 'orders': the table has no exploration metadata)");
  EXPECT_EQ(error.details(), "<class 'RuntimeError'>");
  const std::string& trace = error.stacktrace();
  const auto cause = trace.find("\nKeyError: 'orders': the table has no exploration metadata\n");
  const auto during = trace.find("During handling of the above exception, another exception occurred:");
  const auto last = trace.rfind("RuntimeError: An error occurred during setup\n");
  ASSERT_NE(cause, std::string::npos) << trace;
  ASSERT_NE(during, std::string::npos) << trace;
  EXPECT_LT(cause, during);
  EXPECT_LT(during, last);
  EXPECT_EQ(last + std::string("RuntimeError: An error occurred during setup\n").size(), trace.size()) << trace;
}

TEST(ErrorDetails, NameTheQualifiedTypeAndOnlyBasicTypesGoBare) {
  struct Case {
    std::exception_ptr error;
    std::string details;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(common::ValueError("v")), "<class 'ValueError'>"},
      {std::make_exception_ptr(common::KeyError("k")), "<class 'KeyError'>"},
      {std::make_exception_ptr(common::InvalidArgumentError("a")), "<class 'torma.common.exceptions.InvalidArgumentError'>"},
      {std::make_exception_ptr(common::DataError("d")), "<class 'torma.common.exceptions.DataError'>"},
      {std::make_exception_ptr(std::runtime_error("r")), "<class 'Exception'>"},
  };
  for (const auto& c : cases) {
    const v1::Error message = error_message(c.error);
    EXPECT_EQ(message.details(), c.details);
    // The kind in the trace's last line stays the type's own name.
    const std::string last = message.stacktrace().substr(message.stacktrace().rfind('\n', message.stacktrace().size() - 2) + 1);
    EXPECT_EQ(last.find("torma."), std::string::npos) << last;
  }
}

}  // namespace
}  // namespace torma::orn::job_frame
