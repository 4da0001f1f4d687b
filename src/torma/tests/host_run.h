#pragma once
// For tests only: runs the host `build/bin/torma` with the given words (and, when given,
// environment settings such as "TORMA_THREADS=1") and collects its exit status and its output
// (standard output and standard error together).
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace torma::tests {

struct HostRun {
  int status;
  std::string output;
};

inline HostRun run_host(const std::string& args, const std::string& environment = "") {
  const std::string command =
      (environment.empty() ? "" : "env " + environment + " ") + std::string(TORMA_BINARY_DIR) + "/bin/torma " + args + " 2>&1";
  HostRun run{0, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "cannot start " + command};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace torma::tests
