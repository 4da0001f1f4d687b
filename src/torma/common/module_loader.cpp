#include "torma/common/module_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "torma/common/error.h"

namespace torma::common {

namespace {

bool is_segment_start(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_segment_char(char c) { return is_segment_start(c) || (c >= '0' && c <= '9'); }

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<const Module>>& cache() {
  static std::map<std::string, std::shared_ptr<const Module>> c;
  return c;
}

}  // namespace

void* Module::symbol(const char* symbol_name) const { return dlsym(handle_, symbol_name); }

bool is_module_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  bool at_start = true;
  for (char c : name) {
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (at_start) {
      if (!is_segment_start(c)) return false;
      at_start = false;
    } else if (!is_segment_char(c)) {
      return false;
    }
  }
  return !at_start;
}

std::filesystem::path library_dir() {
  if (const char* dir = std::getenv("TORMA_LIB_DIR"); dir && *dir) return dir;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_dir), &info) == 0 || !info.dli_fname) {
    throw ImportError("cannot locate the product's library folder");
  }
  return std::filesystem::absolute(info.dli_fname).parent_path();
}

std::vector<std::string> list_modules() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(library_dir(), ec)) {
    if (!entry.is_regular_file()) continue;
    const auto file = entry.path().filename().string();
    if (file.size() <= 3 || file.substr(file.size() - 3) != ".so") continue;
    auto name = file.substr(0, file.size() - 3);
    if (is_module_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<const Module> load_module(const std::string& name) {
  if (!is_module_name(name)) throw ImportError("invalid module name: '" + name + "'");
  std::lock_guard lock(cache_mutex());
  if (auto it = cache().find(name); it != cache().end()) return it->second;
  const auto path = library_dir() / (name + ".so");
  if (!std::filesystem::is_regular_file(path)) throw ImportError("No module named '" + name + "'");
  // Functions bind on their first call: resolving all of DuckDB's (tens of thousands) when a
  // job starts costs more than a one-row prediction's statements. That every module's symbols
  // resolve is checked when the product is built, not each time a job starts.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw ImportError("cannot load module '" + name + "': " + (why ? why : "unknown error"));
  }
  auto module = std::make_shared<const Module>(name, handle);
  cache().emplace(name, module);
  return module;
}

}  // namespace torma::common
