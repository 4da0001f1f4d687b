#pragma once
// For tests only: points the module loader at a private library folder that holds the
// product's libraries (without its tool modules) and the test-only tool modules, so tool
// loading and resolution run against known tools. Call before the first module is loaded.
#include <filesystem>

#include "torma/tests/private_lib_dir.h"

namespace torma::tests {

inline const std::filesystem::path& install_tool_samples_lib_dir() {
  static const std::filesystem::path dir = [] {
    auto made = make_private_lib_dir("tool_samples", "torma.pipeline.tools.");
    // The product's tool modules are left out on purpose: the registry is not to miss them.
    setenv("TORMA_TEST_TOOLS_ONLY", "1", 1);
    return made;
  }();
  return dir;
}

}  // namespace torma::tests
