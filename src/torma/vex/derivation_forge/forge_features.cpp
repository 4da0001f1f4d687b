// Aggregated features with their window in the name, and lookup features mapped through a
// join into another table.
#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/utils.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/relational_schema/records/join_keys.h"
#include "torma/vex/relational_schema/records/time_naming.h"

namespace torma::vex {

using common::Json;
using common::QVTormaType;

void DerivationForge::_create_agg_features(const Armory& armory, Tables& tables,
                                           const TablePtr& table, const ColumnPtr& column,
                                           bool explicit_name, const std::optional<Duration>& fdw_meta,
                                           const std::optional<Duration>& bhg_meta,
                                           const std::string& cutoff, const Json* logging_extras) {
  if (is_unique_key(*column)) return;
  const GroupBy group_by = table->group_by.value_or(GroupBy{});
  GroupBy keys;
  for (const auto& pair : group_by) {
    if (pair.second != forge::CUTOFF) keys.push_back(pair);
  }
  if (keys.size() == 1) {
    const auto& key = tables.at(keys.front().first)->columns->at(keys.front().second);
    if (key->original_column(tables) == column->original_column(tables)) return;
  }
  std::vector<ColumnPtr> group_by_columns;
  for (const auto& [t, c] : group_by) group_by_columns.push_back(tables.at(t)->columns->at(c));
  ToolArguments extra;
  extra.set("fdw_meta", fdw_meta ? ArgumentValue(*fdw_meta) : ArgumentValue(Json(nullptr)));
  extra.set("bhg_meta", bhg_meta ? ArgumentValue(*bhg_meta) : ArgumentValue(Json(nullptr)));
  const auto aggregators =
      get_aggregators(armory, *table, *column, cutoff, group_by_columns, logging_extras, extra);
  _add_aggregators(aggregators, column, tables, table, explicit_name, logging_extras);
}

void DerivationForge::_add_aggregators(const std::vector<pipeline::ToolInstancePtr>& aggregators,
                                       const ColumnPtr& column, Tables& tables, const TablePtr& table,
                                       bool explicit_name, const Json* logging_extras) {
  const MappingTables<Tables> lookup(tables);
  for (const auto& aggregator : aggregators) {
    for (ColumnPtr c : aggregator->get_columns(*table, {column}, lookup)) {
      forge::set_feature_depth(*c, forge::feature_depth(*column) + 1);
      if (c->fdw && c->safe_name.find("f{") == std::string::npos) c = rename_column_with_fdw(c);
      if (explicit_name) {
        std::vector<std::string> keys;
        for (const auto& pair : table->group_by.value_or(GroupBy{})) {
          if (pair.second != forge::CUTOFF) keys.push_back(common::hex_encode_column_name(pair.second));
        }
        c->set_name(c->safe_name + " (by " + forge::joined(keys, ",") + ")");
      }
      forge::enter_column(tables, table, c, logging_extras);
    }
  }
}

namespace {

// The final "(operation)" group of a name, when its inside holds neither "}" nor ")": the
// position of its opening parenthesis.
std::optional<std::size_t> final_operation_group(const std::string& name) {
  if (name.empty() || name.back() != ')') return std::nullopt;
  const std::size_t close = name.size() - 1;
  std::size_t start = close;
  while (start > 0 && name[start - 1] != '}' && name[start - 1] != ')') --start;
  for (std::size_t p = start; p + 1 < close; ++p) {
    if (name[p] == '(') return p;
  }
  return std::nullopt;
}

}  // namespace

ColumnPtr DerivationForge::rename_column_with_fdw(const ColumnPtr& column) {
  if (!column->fdw || column->safe_name.find("f{") != std::string::npos) return column;
  static const std::string LATEST = " (latest)";
  std::string name = column->safe_name;
  const bool latest = name.size() >= LATEST.size() &&
                      name.compare(name.size() - LATEST.size(), LATEST.size(), LATEST) == 0;
  if (latest) name = name.substr(0, name.rfind(LATEST));
  const std::string window = common::hex_encode_fdw_name(column->fdw->formatted_string());
  std::string renamed;
  if (auto open = final_operation_group(name)) {
    const std::string operation = name.substr(*open + 1, name.size() - *open - 2);
    renamed = name.substr(0, *open) + " (" + window + " " + operation + ")";
  } else {
    renamed = name + " (" + window + ")";
  }
  if (latest) renamed += LATEST;
  CloneMemo memo;
  auto copy = column->clone(memo);
  copy->set_name(renamed);
  return copy;
}

std::optional<std::vector<ColumnPtr>> DerivationForge::_create_map_features(
    const ColumnPtr& column, const std::vector<std::string>& left_keys,
    const std::vector<std::string>& right_keys, const TablePtr& dest_table, Tables& tables,
    const std::optional<std::string>& alias_suffix, const Json* logging_extras,
    const std::string& cutoff, bool force, bool add_latest_suffix) {
  const std::string& dtype = column->dtype;
  if (!force) {
    if (std::find(right_keys.begin(), right_keys.end(), column->name()) != right_keys.end()) {
      return std::nullopt;
    }
    if (is_unique_key(*column)) return std::nullopt;
    if (dtype == QVTormaType::UNKNOWN || dtype == QVTormaType::CUTOFF) return std::nullopt;
    if (QVTormaType::INTERNAL_USE.contains(dtype)) return std::nullopt;
    if (dtype == QVTormaType::JSON_MAP_OF_DOUBLE || dtype == QVTormaType::MAP_OF_STRING ||
        dtype == QVTormaType::MAP_OF_DOUBLE || dtype == QVTormaType::LIST ||
        dtype == QVTormaType::TEXT_TOKENS) {
      return std::nullopt;
    }
    if (dtype == QVTormaType::TOKEN_COUNTS && dest_table->is_primary()) {
      const auto& inputs = column->definition->inputs;
      if (inputs.empty()) throw common::IndexError("list index out of range");
      const auto& source = tables.at(inputs.front().first)->columns->at(inputs.front().second);
      if (source->dtype == QVTormaType::TEXT_TOKENS) return std::nullopt;
    }
  }
  Json alias = nullptr;
  if (alias_suffix && !alias_suffix->empty()) alias = column->table_name + " " + *alias_suffix;
  std::vector<std::string> left = left_keys;
  if (dest_table->is_primary() && !cutoff.empty()) {
    const auto& rounding = tables.at(column->table_name)->cutoff_rounding;
    if (rounding) {
      const std::string rounded = rounded_cutoff_column_name(*rounding);
      for (auto& key : left) {
        if (key == forge::CUTOFF) key = rounded;
      }
    }
  }
  ToolArguments arguments{{"left_by", Json(left)},
                          {"right_by", Json(right_keys)},
                          {"alias", alias},
                          {"add_latest_suffix", Json(add_latest_suffix)}};
  const auto mapper = forge::build_tool("mapper.Mapper", std::move(arguments));
  const MappingTables<Tables> lookup(tables);
  auto new_columns = mapper->get_columns(*dest_table, {column}, lookup);
  for (const auto& c : new_columns) {
    forge::set_feature_depth(*c, forge::feature_depth(*column) + 1);
    forge::enter_column(tables, dest_table, c, logging_extras);
  }
  return new_columns;
}

}  // namespace torma::vex
