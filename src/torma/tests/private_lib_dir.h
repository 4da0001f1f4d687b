#pragma once
// For tests only: points the module loader (TORMA_LIB_DIR, inherited by child processes) at a
// private library folder that links the product's libraries and the modules of one test-only
// folder below the build's tests/ folder. Called once per test program, before the first
// module is loaded; the folder is removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace torma::tests {

// Product libraries whose name starts with `skip_prefix` (when not empty) are left out.
inline std::filesystem::path make_private_lib_dir(const std::string& test_folder,
                                                  const std::string& skip_prefix) {
  namespace fs = std::filesystem;
  std::string templ = (fs::temp_directory_path() / "torma-test-lib-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  const fs::path view(templ);
  const fs::path binary_dir(TORMA_BINARY_DIR);
  auto link_all = [&](const fs::path& from, const std::string& skip) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      const auto name = entry.path().filename().string();
      if (entry.path().extension() != ".so") continue;
      if (!skip.empty() && name.rfind(skip, 0) == 0) continue;
      fs::create_symlink(entry.path(), view / name, ec);
    }
  };
  link_all(binary_dir / "lib", skip_prefix);
  link_all(binary_dir / "tests" / test_folder, "");
  setenv("TORMA_LIB_DIR", view.c_str(), 1);
  static std::string removed_at_exit;
  removed_at_exit = view.string();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(removed_at_exit, ec);
  });
  return view;
}

}  // namespace torma::tests
