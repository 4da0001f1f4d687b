#pragma once
// The table model's view of derivation tools. A column definition names its tool by pipeline
// class name and holds a live instance built from its arguments; the tool library
// (module torma.pipeline.tool) implements these interfaces, and the table model reaches it
// only at call time, by loading that module, so the two libraries form no link cycle.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "torma/common/json.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::vex {

class CloneMemo;

// One tool argument: a JSON value, or a Duration (the window "fdw_meta" and the gap
// "bhg_meta" are held as Durations in memory and as their dict forms in dict forms).
using ArgumentValue = std::variant<common::Json, Duration>;

// The keyword arguments of a tool, in insertion order (a Python dict).
class ToolArguments {
 public:
  using Entry = std::pair<std::string, ArgumentValue>;

  ToolArguments() = default;
  ToolArguments(std::initializer_list<Entry> entries);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const ArgumentValue* find(const std::string& key) const;
  ArgumentValue* find(const std::string& key);
  // The value; KeyError naming the key when absent.
  const ArgumentValue& at(const std::string& key) const;
  // Replaces the value in place, or appends the entry.
  void set(const std::string& key, ArgumentValue value);
  bool erase(const std::string& key);

  // The Duration under `key` when there is one (absent, null or any JSON value give null).
  const Duration* duration(const std::string& key) const;

  // The dict form: every Duration as its to_dict().
  common::Json to_json() const;
  // Plain JSON arguments (an object); no Duration conversion.
  static ToolArguments from_json(const common::Json& object);

  friend bool operator==(const ToolArguments&, const ToolArguments&);

 private:
  std::vector<Entry> entries_;
};
using ArgumentsPtr = std::shared_ptr<ToolArguments>;

// Python's truth of a JSON value: null, false, 0, 0.0, "" and empty containers are false.
bool json_truth(const common::Json& value);

// Python's truth test of a value: a JSON value as json_truth; a Duration is always true (it
// defines no test of its own).
bool is_truthy(const ArgumentValue& value);

class ToolClass;

// A live tool: a tool class bound to one argument mapping.
class ToolInstance {
 public:
  virtual ~ToolInstance();
  virtual const ToolClass& tool_class() const = 0;
  // The argument mapping exactly as given at construction (shared, not copied).
  virtual const ArgumentsPtr& parameters() const = 0;
  // The SQL selector computing the derived column from its inputs' SQL expressions.
  virtual std::string sql(const std::vector<ColumnPtr>& columns,
                          const std::vector<std::string>& column_names) const = 0;
  virtual bool is_rolling_aggregator() const = 0;
  // Declared by the aggregator kinds; false for every other tool.
  virtual bool is_identity() const = 0;
  // The pipeline class name ("counts.RecordCountAggregator").
  virtual std::string get_class_name() const = 0;
  // Text form: the class name, a blank and the printed parameters.
  virtual std::string repr() const = 0;
  // The same tool over another argument mapping, without a second catalog check (deep copy).
  virtual std::shared_ptr<ToolInstance> clone_with(ArgumentsPtr parameters) const = 0;
};
using ToolPtr = std::shared_ptr<ToolInstance>;

// A tool class: constructs instances from keyword arguments after its catalog check.
class ToolClass {
 public:
  virtual ~ToolClass();
  // The class's own (unqualified) name.
  virtual const std::string& class_name() const = 0;
  // The dotted path of the module that defines it ("torma.pipeline.tools.counts").
  virtual const std::string& module_path() const = 0;
  // Checks the arguments against the catalog (logging "Catalog check failed" and raising
  // InvalidArgumentError when they do not fit) and keeps the given mapping as `parameters`.
  virtual ToolPtr construct(ArgumentsPtr arguments) const = 0;
};
using ToolClassPtr = std::shared_ptr<const ToolClass>;

// What the tool library exports to the table model (see tool_symbols below).
class ToolResolver {
 public:
  virtual ~ToolResolver();
  // ColumnDefinition.import_tool_class: the registered class of a pipeline class name.
  virtual ToolClassPtr import_tool_class(const std::string& classname_input) const = 0;
};

// The tool library's module name and the exported C function returning its ToolResolver:
//   extern "C" const torma::vex::ToolResolver* torma_tool_resolver();
inline constexpr const char* TOOL_LIBRARY_MODULE = "torma.pipeline.tool";
inline constexpr const char* TOOL_RESOLVER_SYMBOL = "torma_tool_resolver";

// The tool library's resolver, loading that library on first use (ImportError when it cannot).
const ToolResolver& tool_resolver();

}  // namespace torma::vex
