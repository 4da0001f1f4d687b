#pragma once
// What the tool modules share: type sets, the switch declaration, derived-name rewrites and the
// column of a tool that reads several inputs.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/pipeline/tool/tool.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::pipeline::tools {

using common::QVTormaType;
using common::gettext_noop;
using Names = std::vector<std::string>;
using Columns = std::vector<ColumnPtr>;

inline std::string str(std::string_view text) { return std::string(text); }

// The union of groups and single types.
inline TypeSet types(std::initializer_list<common::TextSet> groups, std::initializer_list<std::string_view> singles = {}) {
  TypeSet out;
  for (const auto& group : groups)
    for (auto type : group) out.insert(str(type));
  for (auto type : singles) out.insert(str(type));
  return out;
}

// The one switch of a tool class.
inline ToolSettings one_switch(std::string_view name, const char* user_facing_name, const char* description,
                               std::string_view family, bool default_on = true, bool is_shared = false) {
  return ToolSettings{vex::make_switch({.name = str(name),
                                        .user_facing_name = user_facing_name,
                                        .user_facing_description = description,
                                        .family = str(family),
                                        .is_shared = is_shared,
                                        .default_mode_value = default_on})};
}

// Whether an input is a value aggregated in a lower table (it has a lineage) other than a partial
// aggregate or the dummy column. Sums, sums of squares and missing counts take raw values only:
// a sum of per-record aggregates of a lower table would share the statistics of the nested sum
// and pair with the counts of the wrong level; partial aggregates are summed further up as they
// are.
inline bool has_aggregated_input(const Columns& columns, const TablesLookup& tables) {
  for (const auto& c : columns) {
    if (QVTormaType::PARTIAL_AGGREGATE_TYPES.contains(c->dtype) || c->dtype == QVTormaType::INTERNAL_DUMMY) continue;
    if (!c->lineage(tables).empty()) return true;
  }
  return false;
}

// `name` with its last "value counts)" replaced by "<operation>)", else `name (<operation>)`.
inline std::string replace_last_value_counts(const std::string& name, const std::string& operation) {
  static const std::string word = "value counts)";
  const auto pos = name.rfind(word);
  if (pos == std::string::npos) return name + " (" + operation + ")";
  return name.substr(0, pos) + operation + ")" + name.substr(pos + word.size());
}

// `name` with every "sum)" that follows "(" or a blank replaced by "<operation>)": the average
// of nested sums is no sum at any level.
inline std::string replace_sums(const std::string& name, const std::string& operation) {
  static const std::string word = "sum)";
  std::string out;
  std::size_t from = 0;
  for (auto pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + word.size())) {
    if (pos == 0 || (name[pos - 1] != '(' && name[pos - 1] != ' ')) continue;
    out += name.substr(from, pos - from) + operation + ")";
    from = pos + word.size();
  }
  return out + name.substr(from);
}

// The one column of a tool over several inputs: window and gap of `window_of`, every input in
// order, the tool's own class name and its parameters.
inline ColumnPtr combined_column(const Tool& tool, const TableInterface& table, const Columns& inputs,
                                 const Column& window_of, std::string dtype, std::string name) {
  vex::ColumnArgs args;
  args.dtype = std::move(dtype);
  args.table_name = table.table_name();
  args.name = std::move(name);
  args.fdw = window_of.fdw;
  args.bhg = window_of.bhg;
  vex::Inputs pairs;
  for (const auto& input : inputs) pairs.emplace_back(input->table_name, input->name());
  args.definition = std::make_shared<vex::ColumnDefinition>(std::move(pairs), tool.get_class_name(), tool.parameters());
  return Column::create(std::move(args));
}

}  // namespace torma::pipeline::tools
