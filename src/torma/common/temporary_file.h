#pragma once
// A local file with a unique name in the system's temporary folder (TMPDIR), created empty
// and removed when the object goes out of scope, on every path. Steps that store or read an
// object pass it through one of these.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "torma/common/error.h"

namespace torma::common {

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& prefix = "torma_") {
    // The process id in the name lets a later run tell the files of a killed process.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw OSError("cannot create a temporary file");
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  // The whole content, as bytes (what a download or a writer left in the file).
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw OSError("cannot read " + path_);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

 private:
  std::string path_;
};

// Removes what processes of this system that no longer run left in the temporary folder when
// they were killed: their temporary files ("torma_<pid>_...", "torma-rows-<pid>_...") and the
// engine's spill folders ("torma-engine-<pid>-<n>"). Nothing of a running process is touched.
inline void remove_temporary_files_of_ended_processes() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return;
  struct Kind {
    const char* prefix;
    char separator;
  };
  static constexpr Kind KINDS[] = {{"torma_", '_'}, {"torma-rows-", '_'}, {"torma-engine-", '-'}};
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    for (const Kind& kind : KINDS) {
      const std::string prefix = kind.prefix;
      if (name.rfind(prefix, 0) != 0) continue;
      std::size_t end = prefix.size();
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      if (end == prefix.size() || end - prefix.size() > 9 || end >= name.size() || name[end] != kind.separator) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name.substr(prefix.size(), end - prefix.size())));
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace torma::common
