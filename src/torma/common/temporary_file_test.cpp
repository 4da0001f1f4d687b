#include "torma/common/temporary_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

namespace torma::common {
namespace {
namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TemporaryFiles, WhatEndedProcessesLeftIsRemovedAndNothingElse) {
  const fs::path folder = fs::temp_directory_path() / ("torma-tmp-test-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const char* old = std::getenv("TMPDIR");
  const std::string old_tmpdir = old ? old : "";
  ::setenv("TMPDIR", folder.c_str(), 1);
  const std::string ended = std::to_string(ended_process());
  const std::string running = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"torma_" + ended + "_a1B2c3", false, true},
      {"torma-rows-" + ended + "_a1B2c3", false, true},
      {"torma-engine-" + ended + "-0", true, true},
      {"torma_" + running + "_a1B2c3", false, false},
      {"torma-engine-" + running + "-3", true, false},
      {"torma_apply_" + ended + "_Test", true, false},
      {"torma_" + ended, false, false},
      {"other_" + ended + "_a1B2c3", false, false},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(folder / c.name / "spill");
      std::ofstream(folder / c.name / "spill" / "block") << "x";
    } else {
      std::ofstream(folder / c.name) << "x";
    }
  }
  {
    const TemporaryFile file;
    EXPECT_EQ(fs::path(file.path()).filename().string().rfind("torma_" + running + "_", 0), 0u) << file.path();
    remove_temporary_files_of_ended_processes();
    EXPECT_TRUE(fs::exists(file.path()));
  }
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
  if (old_tmpdir.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace torma::common
