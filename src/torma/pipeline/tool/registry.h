#pragma once
// The process-wide catalogue of tool classes, and the loading of tool modules by name.
//
// A tool module is a library of the product's lib/ folder named "torma.pipeline.tools.<name>"
// that exports one registration function (TOOL_REGISTRATION_SYMBOL, see tool.h); it is called
// once, when the module is first loaded. Resolving a pipeline class name loads only the one
// module it names; the registry, on its first build, loads every tool module of the folder.
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline {

// Tool classes in a stable order: by pipeline class name.
struct ByPipelineClassName {
  bool operator()(const ToolClassInfoPtr& a, const ToolClassInfoPtr& b) const;
};
using ToolClassSet = std::set<ToolClassInfoPtr, ByPipelineClassName>;

// Tool modules loaded in this process and the classes each registered.
class ToolModules {
 public:
  // The classes of the tool module `module_name` (loading and registering it on first use).
  // ImportError from the loader for a malformed or unknown name or a failing library. The
  // package "torma.pipeline.tools" itself holds no class.
  static const std::vector<ToolClassInfoPtr>& load(const std::string& module_name);
  // Every class of every tool module loaded so far, in load order.
  static std::vector<ToolClassInfoPtr> loaded_classes();
  // The registered class of a pipeline class name ("counts.RecordCountAggregator"); ValueError
  // "No class named torma.pipeline.tools.<name> in sys.path" when its module has none.
  static ToolClassInfoPtr import_tool_class(const std::string& classname_input);
};

// The index of tool classes by kind ("transformer", "aggregator", "extra") and input type.
class ToolRegistry {
 public:
  using ModuleLister = std::function<std::vector<std::string>()>;

  // The process's registry: built on its first use from every tool module of lib/ (names
  // "torma.pipeline.tools.<name>" without a further dot, in name order). A build that failed is
  // not retried: its error is kept and raised again on every later use, so no run goes on with
  // a silently empty catalogue.
  static ToolRegistry& instance();

  // A registry over the modules `list_tool_modules` names (full module names), built at the
  // first build() call.
  explicit ToolRegistry(ModuleLister list_tool_modules);

  // Loads every listed module (stopping at the first error, which propagates) and registers
  // every loaded tool class. Runs at most once; after a failure every call raises that error.
  void build();

  ToolClassSet get_transformers(std::string_view data_type) const;
  ToolClassSet get_aggregators(std::string_view data_type) const;
  ToolClassSet get_extra(std::string_view data_type) const;
  ToolClassSet get_all_tools() const;

  // The tool modules loaded by the build, in load order; none until it has finished.
  const std::optional<std::vector<std::string>>& tool_modules() const { return tool_modules_; }

  // Files each concrete class under each of its valid_input_types, or "ALL" when it has none.
  static void _register_classes(std::map<std::string, ToolClassSet>& tool_type_dict,
                                const std::vector<ToolClassInfoPtr>& classes);

  // Names of the tool modules directly in lib/, sorted. ImportError naming the module when one
  // that the product is built with is not there (unless TEST_TOOLS_ONLY_VARIABLE is set).
  static std::vector<std::string> list_tool_modules();

  // For tests only: set (not empty), the registry takes the tool modules of lib/ as they are,
  // without those the product is built with.
  static constexpr const char* TEST_TOOLS_ONLY_VARIABLE = "TORMA_TEST_TOOLS_ONLY";

 private:
  using Index = std::map<std::string, std::map<std::string, ToolClassSet>>;
  ToolClassSet lookup(const std::string& kind, std::string_view data_type) const;
  void build_index();

  ModuleLister list_tool_modules_;
  std::optional<Index> registry_;
  std::optional<std::vector<std::string>> tool_modules_;
  std::exception_ptr build_error_;
};

}  // namespace torma::pipeline
