// Derived tables: the copy of a table for the relationship by which a pass reached it, and
// the aggregation table of one window and gap, filled and mapped back into its parent.
#include <algorithm>

#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;

namespace {

// "name (1)", "name (2)", ...: the first that is free or already `fits`.
template <class Fits>
std::string unique_name(const Tables& tables, const std::string& name, Fits fits) {
  for (int counter = 1;; ++counter) {
    const std::string candidate = name + " (" + std::to_string(counter) + ")";
    if (!tables.contains(candidate) || fits(candidate)) return candidate;
  }
}

std::string key_names(const std::vector<ColumnPtr>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c->name());
  return forge::quoted_keys(names);
}

std::vector<std::string> column_names(const std::vector<ColumnPtr>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c->name());
  return names;
}

}  // namespace

TablePtr DerivationForge::_generate_temp_table(Tables& tables, const TablePtr& cur_table,
                                               const RelationshipPtr& relationship) {
  if (!relationship) return cur_table;
  std::string name = cur_table->name + " (by {" + forge::quoted_keys(*relationship->left_keys) +
                     "}-{" + forge::quoted_keys(*relationship->right_keys) + "})";
  // A registered copy of this table joined on these keys is reused (its content does not
  // depend on the parent); a name that some other table holds (a user table, or keys whose
  // quotes and braces spell the same text) is made unique.
  auto is_this_copy = [&](const std::string& candidate) {
    const auto& existing = tables.at(candidate);
    return existing->raw_table_name == cur_table->name && existing->join_by &&
           *existing->join_by == *relationship->right_keys;
  };
  if (tables.contains(name) && !is_this_copy(name)) name = unique_name(tables, name, is_this_copy);
  if (!tables.contains(name)) {
    CloneMemo memo;
    TablePtr copy = cur_table->clone(memo);
    copy->name = name;
    copy->raw_table_name = cur_table->name;
    copy->join_by = *relationship->right_keys;
    copy->is_user_defined_table = false;
    for (const auto& [column_name, column] : *copy->columns) {
      column->raw_table_name = column->table_name;
      column->table_name = name;
      if (column->definition) {
        Inputs inputs;
        for (const auto& [table_name, input] : column->definition->inputs) inputs.emplace_back(name, input);
        column->definition->inputs = std::move(inputs);
      }
    }
    tables.insert_or_assign(name, copy);
  }
  return tables.at(name);
}

void DerivationForge::_generate_temp_agg_table(
    const TablePtr& cur_table, const TablePtr& original_table, Tables& tables,
    const std::optional<Duration>& fdw_window, const std::optional<Duration>& bhg_in,
    const KeyCols& key_cols, const std::string& cutoff, const Armory& armory,
    const std::optional<std::string>& alias_suffix, const SkipColumns& skip_columns, bool is_rqa,
    const Json* logging_extras, std::map<std::string, std::string>* derived_owners) {
  const bool gap_list = is_gap_list(cur_table->bhg);
  std::optional<Duration> bhg = bhg_in;
  if (!gap_list) {
    bhg = std::holds_alternative<Duration>(cur_table->bhg)
              ? std::optional<Duration>(std::get<Duration>(cur_table->bhg))
              : std::nullopt;
  }
  std::optional<std::vector<Duration>> windows;
  std::string suffix;
  if (fdw_window) {
    windows = std::vector<Duration>{*fdw_window};
    suffix = " (FDW " + fdw_window->formatted_string() + ")";
    if (bhg) suffix += " (BHG " + bhg->formatted_string() + ")";
  }
  if (key_cols.left.empty()) throw common::IndexError("list index out of range");
  const std::string parent_name = key_cols.left.front()->table_name;
  const std::string base = cur_table->original_table_name() + " (aggregated by {" +
                           key_names(key_cols.left) + "}-{" + key_names(key_cols.right) + "})";
  std::string name = base + suffix;
  if (is_rqa) {
    if (tables.contains(name)) name = unique_name(tables, base, [](const std::string&) { return false; });
  } else if (derived_owners) {
    // Outside assessments a name registered for the same source, parent, keys, window and gap
    // is rebuilt in place; one taken by anything else gets a counter instead.
    const std::string owner = Json::array({cur_table->name, parent_name, column_names(key_cols.left),
                                           column_names(key_cols.right),
                                           fdw_window ? fdw_window->to_dict() : Json(),
                                           bhg ? bhg->to_dict() : Json()})
                                  .dump();
    auto owned = [&](const std::string& candidate) {
      auto it = derived_owners->find(candidate);
      return it != derived_owners->end() && it->second == owner;
    };
    if (tables.contains(name) && !owned(name)) name = unique_name(tables, name, owned);
    (*derived_owners)[name] = owner;
  }
  GroupBy group_by;
  for (const auto& c : key_cols.right) group_by.emplace_back(cur_table->name, c->name());
  if (!cutoff.empty()) group_by.emplace_back(cur_table->name, forge::CUTOFF);
  TableGap table_gap = cur_table->bhg;
  if (gap_list) table_gap = bhg ? TableGap(*bhg) : TableGap(std::monostate{});
  auto agg = std::make_shared<Table>(TableArgs{.name = name,
                                               .group_by = group_by,
                                               .columns = std::make_shared<ColumnMap>(),
                                               .cutoff_rounding = cur_table->cutoff_rounding,
                                               .fdw_windows = windows,
                                               .bhg = table_gap});
  tables.insert_or_assign(name, agg);
  const TablePtr agg_table = tables.at(name);
  const TablePtr parent_table = tables.at(parent_name);

  std::set<std::pair<KeyList::element_type, KeyList::element_type>> pairings;
  for (const auto& r : parent_table->foreign_keys->at(original_table->name)) {
    pairings.insert({*r->left_keys, *r->right_keys});
  }
  const bool explicit_name = pairings.size() > 1;
  const bool cutoff_in_use = tables.at(forge::PRIMARY)->columns->contains(forge::CUTOFF);
  std::optional<Duration> fdw_meta;
  if (cur_table->time_index && cutoff_in_use) fdw_meta = fdw_window;
  const std::optional<Duration> bhg_meta = gap_list ? bhg : std::nullopt;

  std::vector<ColumnPtr> columns;
  for (const auto& [column_name, column] : *cur_table->columns) columns.push_back(column);
  const std::string origin = cur_table->original_table_name();
  auto skipped = [&](const ColumnPtr& c) { return skip_columns.count({origin, c->name()}) != 0; };

  if (!is_rqa) {
    auto first = std::find_if(columns.begin(), columns.end(), [&](const ColumnPtr& c) {
      return c->is_original() && c->name() != forge::CUTOFF && !skipped(c);
    });
    if (first != columns.end()) {
      ToolArguments arguments;
      arguments.set("fdw_meta", fdw_meta ? ArgumentValue(*fdw_meta) : ArgumentValue(Json(nullptr)));
      arguments.set("bhg_meta", bhg_meta ? ArgumentValue(*bhg_meta) : ArgumentValue(Json(nullptr)));
      _add_aggregators({forge::build_tool("counts.RecordCountAggregator", std::move(arguments))}, *first,
                       tables, agg_table, explicit_name, logging_extras);
    }
  }
  for (const auto& column : columns) {
    if (fdw_meta && column->fdw && *column->fdw != *fdw_meta) continue;
    if (skipped(column)) continue;
    if (is_rqa && column->name().find(common::QVTormaSpecial::TORMA_DUMMY) == std::string::npos) continue;
    _create_agg_features(armory, tables, agg_table, column, explicit_name, fdw_meta, bhg_meta, cutoff,
                         logging_extras);
  }

  if (parent_table->name != cur_table->name) {
    std::vector<std::string> left_keys = column_names(key_cols.left);
    std::vector<std::string> right_keys = column_names(key_cols.right);
    if (!cutoff.empty()) {
      left_keys = forge::with_cutoff_key(left_keys);
      right_keys = forge::with_cutoff_key(right_keys);
    }
    std::vector<ColumnPtr> features;
    for (const auto& [column_name, column] : *agg_table->columns) features.push_back(column);
    for (const auto& feature : features) {
      _create_map_features(feature, left_keys, right_keys, parent_table, tables, alias_suffix,
                           logging_extras, cutoff);
    }
  }
}

}  // namespace torma::vex
