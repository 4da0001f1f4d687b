// The aggregation pass: every relationship followed depth first from the primary table, along
// shortest routes only. A table's neighbours are completed first; then its copy is
// transformed once and its features go up: aggregated per window and gap for a collection,
// mapped column by column for a lookup.
#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/utils.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;
using common::Relationships;

namespace {

std::vector<ColumnPtr> columns_named(const Table& table, const std::vector<std::string>& names) {
  std::vector<ColumnPtr> out;
  for (const auto& name : names) out.push_back(table.columns->at(name));
  return out;
}

std::vector<ColumnPtr> same_names_in(const Table& table, const std::vector<ColumnPtr>& columns) {
  std::vector<ColumnPtr> out;
  for (const auto& c : columns) out.push_back(table.columns->at(c->name()));
  return out;
}

}  // namespace

void DerivationForge::_generate(PassContext& ctx, const TablePtr& cur_table,
                                const RelationshipPtr& relationship,
                                const std::optional<std::string>& alias_suffix, AggRels agg_rels,
                                const TablePtr& parent_table) {
  Tables& tables = *ctx.tables;
  if (std::find(ctx.path.begin(), ctx.path.end(), cur_table->name) != ctx.path.end() ||
      static_cast<std::size_t>(ctx.distance->at(cur_table->name)) < ctx.path.size()) {
    return;
  }
  ctx.path.push_back(cur_table->name);
  const TablePtr temp_table = _generate_temp_table(tables, cur_table, relationship);
  for (auto& pair : agg_rels) pair.second = same_names_in(*temp_table, pair.second);
  _handle_cutoff(temp_table, ctx.cutoff, ctx.logging_extras, tables);

  if (!ctx.processed_tables.count(cur_table->name)) {
    for (const auto& t : temp_table->foreign_keys->keys()) {
      const std::vector<RelationshipPtr> rlist(temp_table->foreign_keys->at(t).begin(),
                                               temp_table->foreign_keys->at(t).end());
      for (const auto& r : rlist) {
        std::optional<std::string> child_suffix;
        if (rlist.size() > 1) child_suffix = alias_suffix_of(*r);
        if (!r->rel_type) continue;
        AggRels child_chain;
        if (common::is_collection_relationship(*r->rel_type)) {
          child_chain.emplace_back(columns_named(*temp_table, *r->left_keys),
                                   columns_named(*tables.at(t), *r->right_keys));
        } else if (temp_table->is_primary()) {
          continue;
        }
        const TablePtr child = tables.at(t);  // held: new tables may move the mapping's entries
        _generate(ctx, child, r, child_suffix, std::move(child_chain), temp_table);
      }
    }
    if (!ctx.is_rqa) {
      std::vector<ColumnPtr> col_values;
      for (const auto& [name, column] : *temp_table->columns) col_values.push_back(column);
      auto table_node = _apply_transformers_recursively(*ctx.armory, tables, temp_table, col_values,
                                                        ctx.cutoff, ctx.logging_extras,
                                                        *ctx.skip_columns);
      _log_features_tree(ctx.logging_extras, *table_node);
    }
  }

  if (relationship) {
    const std::vector<std::string>& left_keys = *relationship->left_keys;
    const std::vector<std::string>& right_keys = *relationship->right_keys;
    const bool collection =
        relationship->rel_type && common::is_collection_relationship(*relationship->rel_type);
    if (collection) {
      for (auto& [left_columns, right_columns] : agg_rels) {
        if (right_columns.empty()) throw common::IndexError("list index out of range");
        if (right_columns.front()->table_name != temp_table->name) {
          for (const auto& key_column : right_columns) {
            _create_map_features(key_column, right_keys, left_keys, temp_table, tables, std::nullopt,
                                 ctx.logging_extras, ctx.cutoff);
          }
          right_columns = same_names_in(*temp_table, right_columns);
        }
        const KeyCols key_cols{.right = right_columns, .left = left_columns};
        const auto& windows = temp_table->fdw_windows;
        if (windows && !windows->empty()) {
          std::vector<std::pair<Duration, std::optional<Duration>>> pairs;
          if (const auto* gaps = std::get_if<GapList>(&temp_table->bhg)) {
            for (std::size_t i = 0; i < std::min(windows->size(), gaps->size()); ++i) {
              pairs.emplace_back((*windows)[i], (*gaps)[i]);
            }
          } else {
            for (const auto& window : *windows) pairs.emplace_back(window, std::nullopt);
          }
          for (const auto& [window, gap] : pairs) {
            _generate_temp_agg_table(temp_table, cur_table, tables, window, gap, key_cols, ctx.cutoff,
                                     *ctx.armory, alias_suffix, *ctx.skip_columns, ctx.is_rqa,
                                     ctx.logging_extras, ctx.derived_owners);
          }
        } else {
          _generate_temp_agg_table(temp_table, cur_table, tables, std::nullopt, std::nullopt, key_cols,
                                   ctx.cutoff, *ctx.armory, alias_suffix, *ctx.skip_columns,
                                   ctx.is_rqa, ctx.logging_extras, ctx.derived_owners);
        }
      }
    } else if (!temp_table->is_primary()) {
      std::vector<std::string> lookup_left = left_keys;
      std::vector<std::string> lookup_right = right_keys;
      if (!ctx.cutoff.empty()) {
        lookup_left = forge::with_cutoff_key(lookup_left);
        lookup_right = forge::with_cutoff_key(lookup_right);
      }
      std::vector<ColumnPtr> columns;
      for (const auto& [name, column] : *temp_table->columns) columns.push_back(column);
      for (const auto& column : columns) {
        _create_map_features(column, lookup_left, lookup_right, parent_table, tables, alias_suffix,
                             ctx.logging_extras, ctx.cutoff, false,
                             relationship->ambiguous.value_or(false));
      }
    }
  }

  ctx.processed_tables.insert(cur_table->name);
  ctx.path.pop_back();
  _update_progress(*cur_table, ctx.processed_tables, ctx.progress, ctx.progress_end,
                   ctx.progress_start, ctx.table_count);
}

}  // namespace torma::vex
