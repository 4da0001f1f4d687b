#pragma once
// A local file with a unique name in the system's temporary folder (TMPDIR), created empty
// and removed when the object goes out of scope, on every path. Steps that store or read an
// object pass it through one of these.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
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

// Whether the process `pid` that wrote a file last changed at `written` (seconds since the
// epoch) has ended. A live process of that number is the writer only when it started before the
// file was last written: one that started after has the number of an ended writer again. When
// its start is unknown it counts as the writer.
inline bool writer_ended(pid_t pid, std::time_t written) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // The start in clock ticks after boot: the 22nd field, counted after the name in parentheses.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), {});
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream boot_file("/proc/stat");
  long long boot = -1;
  for (std::string line; std::getline(boot_file, line);)
    if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (start_ticks == 0 || boot < 0 || ticks <= 0) return false;
  const long long started = boot + static_cast<long long>(start_ticks / static_cast<unsigned long long>(ticks));
  // A second's margin each way: the boot time and the ticks are rounded.
  return started > static_cast<long long>(written) + 2;
}

// The last change of a file or folder (seconds since the epoch), not following a link; none
// when it cannot be read.
inline std::optional<std::time_t> last_change(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mtime;
}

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
      const auto changed = last_change(entry.path());
      if (!changed || !writer_ended(pid, *changed)) continue;
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace torma::common
