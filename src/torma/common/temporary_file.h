#pragma once
// A local file with a unique name in the system's temporary folder (TMPDIR), created empty
// and removed when the object goes out of scope, on every path. Steps that store or read an
// object pass it through one of these.
#include <stdlib.h>
#include <unistd.h>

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
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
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

}  // namespace torma::common
