#pragma once
// ColumnDefinition: how one column is obtained (inputs, tool class and arguments, join).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/vex/relational_schema/records/join.h"
#include "torma/vex/relational_schema/records/tool_interface.h"

namespace torma::vex {

// (table name, column display name).
using InputPair = std::pair<std::string, std::string>;
using Inputs = std::vector<InputPair>;

class ColumnDefinition {
 public:
  // "Definition of a column". A null `arguments` becomes a new empty mapping; a given mapping
  // is kept (shared with the caller), and the tool, when `classname` is given, is resolved
  // with import_tool_class and constructed from a copy of it (its catalog check runs here).
  explicit ColumnDefinition(Inputs inputs, std::optional<std::string> classname = std::nullopt,
                            ArgumentsPtr arguments = nullptr, JoinPtr join = nullptr);

  Inputs inputs;
  std::optional<std::string> classname;
  ArgumentsPtr arguments;  // never null
  JoinPtr join;
  ToolPtr tool;  // null exactly when classname is none

  // The registered tool class of a pipeline class name: "torma.pipeline.tools.%s" split at
  // its last dot into module and class. ValueError "No class named %s in sys.path" (the full
  // name) when the module holds no such class; the loader's ImportError when the module
  // cannot be loaded.
  static ToolClassPtr import_tool_class(const std::string& classname_input);

  // {"inputs", "classname", "arguments", "join"} through ColumnDefinitionDict; a set
  // "fdw_meta"/"bhg_meta" is written as its Duration dict form.
  common::Json to_dict() const;
  // With validate_schema, ColumnDefinitionDict.check(data) first (which covers the join's
  // form, read then without checking it again). A set "fdw_meta" and
  // "bhg_meta" of "arguments" become Durations; "join" through Join::from_dict; the tool is
  // built as by the constructor. All four keys are required.
  static std::shared_ptr<ColumnDefinition> from_dict(const common::Json& data,
                                                     bool validate_schema = true);

  // Deep copy; arguments, join and tool are copied once per memo.
  std::shared_ptr<ColumnDefinition> clone(CloneMemo& memo) const;
};
using ColumnDefinitionPtr = std::shared_ptr<ColumnDefinition>;

// The dict form of inputs: [[table, column], ...]; and back (KeyError/TypeError on bad forms).
common::Json inputs_to_json(const Inputs& inputs);
Inputs inputs_from_json(const common::Json& value);

}  // namespace torma::vex
