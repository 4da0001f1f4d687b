#pragma once
// Loads the product's own modules by name. Only libraries in the product's lib/ folder whose
// names are well-formed module names ("torma.vex.armory", "pask") can be loaded; a name from
// input never becomes a path.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torma::common {

class Module {
 public:
  Module(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  const std::string& name() const { return name_; }
  // The exported C symbol, or nullptr when the module has none.
  void* symbol(const char* symbol_name) const;

 private:
  std::string name_;
  void* handle_;
};

// Lowercase dotted identifiers: [a-z_][a-z0-9_]* separated by single dots.
bool is_module_name(std::string_view name);

// The folder holding the product's libraries (the one this library was loaded from), unless
// TORMA_LIB_DIR is set by the host for a relocated install.
std::filesystem::path library_dir();

// Names of every module in library_dir(), sorted.
std::vector<std::string> list_modules();

// Loads (once) and returns the module; raises ImportError for a malformed or unknown name or a
// library that fails to load. Modules stay loaded for the life of the process.
std::shared_ptr<const Module> load_module(const std::string& name);

}  // namespace torma::common
