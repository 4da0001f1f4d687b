#pragma once
// The tool base class and its four kinds. A tool class is a C++ class deriving from Tool or
// one of the kinds; its class-level attributes and operations are static members, found the
// way Python finds class attributes (the nearest declaration along the bases):
//
//   class CountTool : public BaseAggregator {
//    public:
//     static ToolAttributes attributes() {
//       auto a = BaseAggregator::attributes();
//       a.verbose_name = gettext_noop("Count");
//       return a;
//     }
//     static bool validate(const TableInterface&, const Column&, const std::string&);
//     std::string sql(...) const override;
//   };
//
// The tool class object (ToolClassInfo, made by ToolClassOf<T>) carries those attributes and
// operations without an instance, and builds instances after the catalog check.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/logging.h"
#include "torma/pipeline/tool/catalog.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/table_interface.h"
#include "torma/vex/relational_schema/records/tool_interface.h"

namespace torma::pipeline {

using vex::ArgumentsPtr;
using vex::Column;
using vex::ColumnPtr;
using vex::TableInterface;
using vex::TablesLookup;

inline constexpr const char* TOOL_MODULE = "torma.pipeline.tool";
inline constexpr const char* TOOLS_PACKAGE = "torma.pipeline.tools";

// The module logger, "torma.pipeline.tool".
common::Logger& logger();

// Column types, kept sorted so their printed form is stable.
using TypeSet = std::set<std::string>;

// A setting declaration that a tool class makes; the exploration settings' declaration
// types derive from it.
class ToolSetting {
 public:
  virtual ~ToolSetting();
};
using ToolSettings = std::vector<std::shared_ptr<const ToolSetting>>;

// Class attributes of a tool class.
struct ToolAttributes {
  Catalog catalog;
  TypeSet valid_input_types;  // empty: every type
  std::string complexity = std::string(common::FeatureComplexity::BASIC);
  bool is_rolling_aggregator = false;
  std::optional<bool> is_identity;          // declared by the aggregator kinds
  std::optional<bool> requires_time_index;  // declared by the rolling aggregator kind
  const char* verbose_name = nullptr;       // untranslated
  const char* short_description = nullptr;  // untranslated
  std::optional<ToolSettings> settings;     // absent: the class declares none
};

class Tool;
using ToolInstancePtr = std::shared_ptr<Tool>;

// A tool class: attributes and class-level operations without an instance.
class ToolClassInfo : public vex::ToolClass,
                      public std::enable_shared_from_this<ToolClassInfo> {
 public:
  const std::string& class_name() const override { return class_name_; }
  const std::string& module_path() const override { return module_path_; }
  // The pipeline class name: the module path with every "torma.pipeline.tools." removed, ".",
  // the class name.
  std::string pipeline_class_name() const;
  // "<class 'torma.pipeline.tools.counts.RecordCountAggregator'>".
  std::string repr() const;

  const ToolAttributes& attributes() const { return attributes_; }
  bool is_aggregator() const { return is_aggregator_; }
  bool is_transformer() const { return is_transformer_; }

  // Class-level operations, dispatched to the tool class's own static members.
  virtual bool validate(const TableInterface& table, const Column& column,
                        const std::string& cutoff) const = 0;
  virtual ToolArguments get_parameters(const TableInterface& table, const Column& column,
                                       const std::string& cutoff) const = 0;
  // The translated verbose name / short description; none when the class gives none.
  virtual std::optional<std::string> get_verbose_name() const = 0;
  virtual std::optional<std::string> get_short_description() const = 0;

  // Checks the arguments against the catalog: on refusal logs "Catalog check failed" (extra
  // field "class") and raises InvalidArgumentError "<class ...>: <error>"; otherwise the
  // instance keeps the given mapping itself as its parameters.
  vex::ToolPtr construct(ArgumentsPtr arguments) const override;
  ToolInstancePtr create(ArgumentsPtr arguments) const;
  ToolInstancePtr create(ToolArguments arguments = {}) const;

  // An instance over `parameters` without a catalog check, copying `tool`'s own state.
  virtual ToolInstancePtr copy_with(const Tool& tool, ArgumentsPtr parameters) const = 0;

 protected:
  ToolClassInfo(std::string module_path, std::string class_name, ToolAttributes attributes,
                bool is_aggregator, bool is_transformer);
  virtual ToolInstancePtr instantiate() const = 0;
  static void bind(Tool& tool, std::shared_ptr<const ToolClassInfo> cls, ArgumentsPtr parameters);

 private:
  std::string module_path_;
  std::string class_name_;
  ToolAttributes attributes_;
  bool is_aggregator_;
  bool is_transformer_;
};
using ToolClassInfoPtr = std::shared_ptr<const ToolClassInfo>;

// Abstract base of every derivation tool.
class Tool : public vex::ToolInstance {
 public:
  // ---- class attributes and class-level operations (redeclare to override) ----
  static ToolAttributes attributes() { return {}; }
  static bool validate(const TableInterface& table, const Column& column,
                       const std::string& cutoff) {
    return true;
  }
  // A new empty mapping on every call.
  static ToolArguments get_parameters(const TableInterface& table, const Column& column,
                                      const std::string& cutoff) {
    return {};
  }
  static std::optional<std::string> get_verbose_name(const ToolClassInfo& cls);
  static std::optional<std::string> get_short_description(const ToolClassInfo& cls);

  // ---- instance ----
  const ToolClassInfo& tool_class() const override { return *class_; }
  const ArgumentsPtr& parameters() const override { return parameters_; }
  bool is_rolling_aggregator() const override;
  bool is_identity() const override;
  std::string get_class_name() const override;
  // The class name, a blank and the printed parameters: "CountTool {}".
  std::string repr() const override;
  vex::ToolPtr clone_with(ArgumentsPtr parameters) const override;

  // The derived column's type: the input's own type.
  virtual std::string dtype(const Column& column) const;
  // name " (" operation ")".
  virtual std::string column_name(const std::string& name, const std::string& operation) const;
  // The input column's safe_fullname.
  virtual std::string get_column_name(const Column& column) const;
  // Checks every input's type against valid_input_types (ValueError "Invalid type: ..."),
  // then _get_columns.
  std::vector<ColumnPtr> get_columns(const TableInterface& table,
                                     const std::vector<ColumnPtr>& columns,
                                     const TablesLookup& tables) const;
  // One derived column per input column, in input order.
  virtual std::vector<ColumnPtr> _get_columns(const TableInterface& table,
                                              const std::vector<ColumnPtr>& columns,
                                              const TablesLookup& tables) const;

  std::string sql(const std::vector<ColumnPtr>& columns,
                  const std::vector<std::string>& column_names) const override = 0;

 protected:
  // The Duration argument of that name, or null (absent or null).
  const vex::Duration* duration_parameter(const std::string& key) const;

 private:
  friend class ToolClassInfo;
  std::shared_ptr<const ToolClassInfo> class_;
  ArgumentsPtr parameters_;
};

// Aggregates a column over a relationship into an aggregation table, under a window and gap.
class BaseAggregator : public Tool {
 public:
  static ToolAttributes attributes();
  // True for an aggregation table (group_by present).
  static bool validate(const TableInterface& table, const Column& column,
                       const std::string& cutoff);
  // With a window: name " (" encoded window text " " operation ")".
  std::string column_name(const std::string& name, const std::string& operation) const override;
  std::vector<ColumnPtr> _get_columns(const TableInterface& table,
                                      const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
};

// An aggregator computed as a rolling window over the time-ordered rows of each group.
class BaseRollingAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes();
  // No columns when the first input's table has no time index (and one is required).
  std::vector<ColumnPtr> _get_columns(const TableInterface& table,
                                      const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
};

// Transforms original columns of tables other than the primary table.
class BaseTransformer : public Tool {
 public:
  static bool validate(const TableInterface& table, const Column& column,
                       const std::string& cutoff);
};

// Transforms derived features of the primary table.
class BasePostTransformer : public BaseTransformer {
 public:
  static bool validate(const TableInterface& table, const Column& column,
                       const std::string& cutoff);
};

// The class object of the concrete tool class T.
template <class T>
class ToolClassOf final : public ToolClassInfo {
  static_assert(std::is_base_of_v<Tool, T>, "a tool class derives from Tool");

 public:
  ToolClassOf(std::string module_path, std::string class_name)
      : ToolClassInfo(std::move(module_path), std::move(class_name), T::attributes(),
                      std::is_base_of_v<BaseAggregator, T>, std::is_base_of_v<BaseTransformer, T>) {}

  bool validate(const TableInterface& table, const Column& column,
                const std::string& cutoff) const override {
    return T::validate(table, column, cutoff);
  }
  ToolArguments get_parameters(const TableInterface& table, const Column& column,
                               const std::string& cutoff) const override {
    return T::get_parameters(table, column, cutoff);
  }
  std::optional<std::string> get_verbose_name() const override { return T::get_verbose_name(*this); }
  std::optional<std::string> get_short_description() const override {
    return T::get_short_description(*this);
  }
  ToolInstancePtr copy_with(const Tool& tool, ArgumentsPtr parameters) const override {
    auto copy = std::make_shared<T>(static_cast<const T&>(tool));
    bind(*copy, shared_from_this(), std::move(parameters));
    return copy;
  }

 protected:
  ToolInstancePtr instantiate() const override { return std::make_shared<T>(); }
};

// What a tool module's registration function is given: it adds the module's tool classes.
//   extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
//     registrar.add<CountTool>("CountTool");
//   }
class ToolRegistrar {
 public:
  explicit ToolRegistrar(std::string module_path) : module_path_(std::move(module_path)) {}
  template <class T>
  void add(std::string class_name) {
    classes_.push_back(std::make_shared<ToolClassOf<T>>(module_path_, std::move(class_name)));
  }
  const std::string& module_path() const { return module_path_; }
  const std::vector<ToolClassInfoPtr>& classes() const { return classes_; }

 private:
  std::string module_path_;
  std::vector<ToolClassInfoPtr> classes_;
};

inline constexpr const char* TOOL_REGISTRATION_SYMBOL = "torma_register_tools";
using ToolRegistrationFn = void (*)(ToolRegistrar&);

}  // namespace torma::pipeline
