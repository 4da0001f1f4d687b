#pragma once
// For tests only: points the module loader at a private library folder that holds the
// product's libraries (without its tool modules) and the test-only tool modules, so tool
// loading and resolution run against known tools. Call before the first module is loaded.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace torma::tests {

inline const std::filesystem::path& install_tool_samples_lib_dir() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "torma-tool-samples-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    const fs::path view(templ);
    const fs::path binary_dir(TORMA_BINARY_DIR);
    auto link_all = [&](const fs::path& from, bool skip_tools) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(from, ec)) {
        const auto name = entry.path().filename().string();
        if (entry.path().extension() != ".so") continue;
        if (skip_tools && name.rfind("torma.pipeline.tools.", 0) == 0) continue;
        fs::create_symlink(entry.path(), view / name, ec);
      }
    };
    link_all(binary_dir / "lib", true);
    link_all(binary_dir / "tests" / "tool_samples", false);
    setenv("TORMA_LIB_DIR", view.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return view;
  }();
  return dir;
}

}  // namespace torma::tests
