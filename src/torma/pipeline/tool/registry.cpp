#include "torma/pipeline/tool/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "torma/common/error.h"
#include "torma/common/module_loader.h"
#include "torma/pipeline/tool/built_tool_modules.h"

namespace torma::pipeline {

namespace {

const std::string& tools_prefix() {
  static const std::string prefix = std::string(TOOLS_PACKAGE) + ".";
  return prefix;
}

struct LoadedModule {
  std::vector<ToolClassInfoPtr> classes;
};

// Module name -> its classes, plus the load order.
std::map<std::string, LoadedModule>& loaded_modules() {
  static std::map<std::string, LoadedModule> modules;
  return modules;
}
std::vector<std::string>& load_order() {
  static std::vector<std::string> order;
  return order;
}

const std::vector<ToolClassInfoPtr>& no_classes() {
  static const std::vector<ToolClassInfoPtr> none;
  return none;
}

}  // namespace

bool ByPipelineClassName::operator()(const ToolClassInfoPtr& a, const ToolClassInfoPtr& b) const {
  const auto na = a->pipeline_class_name();
  const auto nb = b->pipeline_class_name();
  if (na != nb) return na < nb;
  return a->module_path() < b->module_path();
}

const std::vector<ToolClassInfoPtr>& ToolModules::load(const std::string& module_name) {
  if (module_name == TOOLS_PACKAGE) return no_classes();
  if (module_name.rfind(tools_prefix(), 0) != 0) {
    throw common::ImportError("No module named '" + module_name + "'");
  }
  auto& modules = loaded_modules();
  if (auto it = modules.find(module_name); it != modules.end()) return it->second.classes;
  auto module = common::load_module(module_name);
  ToolRegistrar registrar(module_name);
  if (auto fn = reinterpret_cast<ToolRegistrationFn>(module->symbol(TOOL_REGISTRATION_SYMBOL))) {
    fn(registrar);
  }
  auto [it, inserted] = modules.emplace(module_name, LoadedModule{registrar.classes()});
  if (inserted) load_order().push_back(module_name);
  return it->second.classes;
}

std::vector<ToolClassInfoPtr> ToolModules::loaded_classes() {
  std::vector<ToolClassInfoPtr> out;
  for (const auto& name : load_order()) {
    const auto& classes = loaded_modules().at(name).classes;
    out.insert(out.end(), classes.begin(), classes.end());
  }
  return out;
}

ToolClassInfoPtr ToolModules::import_tool_class(const std::string& classname_input) {
  const std::string full_name = tools_prefix() + classname_input;
  const auto dot = full_name.rfind('.');
  const std::string module_name = full_name.substr(0, dot);
  const std::string class_name = full_name.substr(dot + 1);
  for (const auto& cls : load(module_name)) {
    if (cls->class_name() == class_name) return cls;
  }
  throw common::ValueError("No class named " + full_name + " in sys.path");
}

// ---- ToolRegistry -------------------------------------------------------------------------

ToolRegistry::ToolRegistry(ModuleLister list_tool_modules)
    : list_tool_modules_(std::move(list_tool_modules)) {}

ToolRegistry& ToolRegistry::instance() {
  static ToolRegistry registry(&ToolRegistry::list_tool_modules);
  registry.build();
  return registry;
}

std::vector<std::string> ToolRegistry::list_tool_modules() {
  std::vector<std::string> names;
  for (auto& name : common::list_modules()) {
    if (name.rfind(tools_prefix(), 0) != 0) continue;
    if (name.find('.', tools_prefix().size()) != std::string::npos) continue;
    names.push_back(std::move(name));
  }
  // A tool module of the build that lib/ lacks would drop every feature of its tools without a
  // word. Tests that put their own tool modules in place of the product's say so.
  const char* test_tools_only = std::getenv(TEST_TOOLS_ONLY_VARIABLE);
  if (test_tools_only && *test_tools_only) return names;
  for (const std::string_view built : BUILT_TOOL_MODULES) {
    if (std::find(names.begin(), names.end(), built) != names.end()) continue;
    throw common::ImportError(fmt::format(
        "The tool module '{}' of this build is missing from {}: its features cannot be derived without it; "
        "build the product again",
        built, common::library_dir().string()));
  }
  return names;
}

void ToolRegistry::build() {
  if (build_error_) std::rethrow_exception(build_error_);
  if (registry_) return;
  try {
    build_index();
  } catch (...) {
    build_error_ = std::current_exception();
    throw;
  }
}

void ToolRegistry::build_index() {
  registry_.emplace();
  for (const char* kind : {"transformer", "aggregator", "extra"}) (*registry_)[kind];
  std::vector<std::string> modules;
  for (const auto& name : list_tool_modules_()) {
    ToolModules::load(name);
    modules.push_back(name);
  }
  tool_modules_ = std::move(modules);

  std::vector<ToolClassInfoPtr> transformers, aggregators, extra;
  for (const auto& cls : ToolModules::loaded_classes()) {
    if (cls->is_transformer()) transformers.push_back(cls);
    if (cls->is_aggregator()) aggregators.push_back(cls);
    if (!cls->is_transformer() && !cls->is_aggregator()) extra.push_back(cls);
  }
  _register_classes((*registry_)["transformer"], transformers);
  _register_classes((*registry_)["aggregator"], aggregators);
  _register_classes((*registry_)["extra"], extra);
}

void ToolRegistry::_register_classes(std::map<std::string, ToolClassSet>& tool_type_dict,
                                     const std::vector<ToolClassInfoPtr>& classes) {
  for (const auto& cls : classes) {
    const auto& types = cls->attributes().valid_input_types;
    if (types.empty()) {
      tool_type_dict["ALL"].insert(cls);
      continue;
    }
    for (const auto& type : types) tool_type_dict[type].insert(cls);
  }
}

ToolClassSet ToolRegistry::lookup(const std::string& kind, std::string_view data_type) const {
  ToolClassSet out;
  if (!registry_) return out;
  const auto& by_type = registry_->at(kind);
  if (auto it = by_type.find(std::string(data_type)); it != by_type.end()) {
    out.insert(it->second.begin(), it->second.end());
  }
  if (auto it = by_type.find("ALL"); it != by_type.end()) {
    out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

ToolClassSet ToolRegistry::get_transformers(std::string_view data_type) const {
  return lookup("transformer", data_type);
}
ToolClassSet ToolRegistry::get_aggregators(std::string_view data_type) const {
  return lookup("aggregator", data_type);
}
ToolClassSet ToolRegistry::get_extra(std::string_view data_type) const {
  return lookup("extra", data_type);
}

ToolClassSet ToolRegistry::get_all_tools() const {
  ToolClassSet out;
  if (!registry_) return out;
  for (const auto& [kind, by_type] : *registry_) {
    for (const auto& [type, classes] : by_type) out.insert(classes.begin(), classes.end());
  }
  return out;
}

}  // namespace torma::pipeline

namespace {
class Resolver final : public torma::vex::ToolResolver {
 public:
  torma::vex::ToolClassPtr import_tool_class(const std::string& classname_input) const override {
    return torma::pipeline::ToolModules::import_tool_class(classname_input);
  }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) const torma::vex::ToolResolver*
torma_tool_resolver() {
  static const Resolver resolver;
  return &resolver;
}
