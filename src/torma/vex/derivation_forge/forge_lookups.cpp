// The lookup pass: one-to-one relationships followed depth first from the primary table. Each
// lookup table's copy is transformed and mapped into the table that reached it; collections
// found on lookup tables are copied, re-keyed onto the mapped columns of the table above and
// attached to the primary table in the end.
#include <algorithm>

#include "torma/common/strings.h"

#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;
using common::Relationships;

namespace {

bool contains_equal(const std::vector<RelationshipPtr>& list, const Relationship& r) {
  return std::any_of(list.begin(), list.end(), [&](const RelationshipPtr& x) { return *x == r; });
}

void append_missing(std::vector<RelationshipPtr>& into, const std::vector<RelationshipPtr>& from) {
  for (const auto& r : from) {
    if (!contains_equal(into, *r)) into.push_back(r);
  }
}

bool on_path(const PassContext& ctx, const std::string& name) {
  return std::find(ctx.path.begin(), ctx.path.end(), name) != ctx.path.end();
}

// Steps of a first visit: the neighbours (lookups visited, collections gathered), the move of
// the gathered collections, the new left keys and the transformers of the copy.
void visit_neighbours(PassContext& ctx, const TablePtr& cur_table, const TablePtr& temp_table,
                      const RelationshipPtr& relationship, Collections& collections,
                      PendingRemovals& collections_pending_removal, std::set<std::string>& new_left_keys) {
  Tables& tables = *ctx.tables;
  Collections inherited_collections;

  for (const auto& t : temp_table->foreign_keys->keys()) {
    const std::vector<RelationshipPtr> rlist(temp_table->foreign_keys->at(t).begin(),
                                             temp_table->foreign_keys->at(t).end());
    for (const auto& r : rlist) {
      std::optional<std::string> alias;
      if (rlist.size() > 1) alias = alias_suffix_of(*r);
      if (r->rel_type == Relationships::FK_LOOKUP_RELATION) {
        const TablePtr child = tables.at(t);  // held: new tables may move the mapping's entries
        auto found = DerivationForge::_generate_from_lookups(ctx, child, r, temp_table, alias);
        if (!found) continue;
        for (auto& [k, list] : found->first) {
          if (inherited_collections.contains(k)) {
            append_missing(inherited_collections.at(k), list);
          } else {
            inherited_collections[k] = list;
          }
        }
        collections_pending_removal.insert(found->second.begin(), found->second.end());
      } else {
        if (on_path(ctx, t)) continue;
        auto& list = collections[t];
        if (!contains_equal(list, *r)) {
          CloneMemo memo;
          list.push_back(r->clone(memo));
        }
      }
    }
  }

  if (cur_table->is_primary()) {
    for (const auto& [t, list] : inherited_collections) {
      auto& target = (*cur_table->foreign_keys)[t];
      // Equal relationships gathered along two lookup paths are held once.
      for (const auto& r : list) target.insert(r);
    }
  } else {
    for (const auto& [t, list] : collections) collections_pending_removal.insert({cur_table->name, t});
    for (const auto& [t, list] : inherited_collections) {
      if (collections.contains(t)) {
        append_missing(collections.at(t), list);
      } else {
        collections[t] = list;
      }
    }
  }

  for (const auto& [t, list] : collections) {
    for (const auto& r : list) {
      for (const auto& k : *r->left_keys) {
        if (!relationship ||
            std::find(relationship->right_keys->begin(), relationship->right_keys->end(), k) ==
                relationship->right_keys->end()) {
          new_left_keys.insert(k);
        }
      }
    }
  }

  if (!ctx.is_rqa) {
    std::vector<ColumnPtr> col_values;
    for (const auto& [name, column] : *temp_table->columns) col_values.push_back(column);
    auto table_node = DerivationForge::_apply_transformers_recursively(*ctx.armory, tables, temp_table, col_values,
                                                      ctx.cutoff, ctx.logging_extras, *ctx.skip_columns);
    DerivationForge::_log_features_tree(ctx.logging_extras, *table_node);
  }
}

// Deep copies of the relationships, in the same lists.
Collections copy_collections(const Collections& collections) {
  Collections out;
  for (const auto& [t, list] : collections) {
    auto& copies = out[t];
    for (const auto& r : list) {
      CloneMemo memo;
      copies.push_back(r->clone(memo));
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<Collections, PendingRemovals>> DerivationForge::_generate_from_lookups(
    PassContext& ctx, const TablePtr& cur_table, const RelationshipPtr& relationship,
    const TablePtr& parent_table, const std::optional<std::string>& alias_suffix) {
  Tables& tables = *ctx.tables;
  if (on_path(ctx, cur_table->name) ||
      static_cast<std::size_t>(ctx.distance->at(cur_table->name)) < ctx.path.size()) {
    return std::nullopt;
  }
  ctx.path.push_back(cur_table->name);
  const TablePtr temp_table = _generate_temp_table(tables, cur_table, relationship);
  _handle_cutoff(temp_table, ctx.cutoff, ctx.logging_extras, tables);

  std::set<std::string> new_left_keys;
  Collections collections;
  PendingRemovals collections_pending_removal;
  std::vector<std::string> path_set(ctx.path.begin(), ctx.path.end());
  std::sort(path_set.begin(), path_set.end());
  const std::string visit_key = temp_table->name + '\x1f' + common::join_texts(path_set, "\x1f");
  if (auto seen = ctx.lookup_visits.find(visit_key); relationship && seen != ctx.lookup_visits.end()) {
    collections = copy_collections(seen->second.collections);
    collections_pending_removal = seen->second.pending;
    new_left_keys = seen->second.new_left_keys;
  } else {
    visit_neighbours(ctx, cur_table, temp_table, relationship, collections, collections_pending_removal,
                     new_left_keys);
    if (relationship) {
      ctx.lookup_visits[visit_key] = {copy_collections(collections), collections_pending_removal, new_left_keys};
    }
  }

  if (relationship) {
    std::vector<std::string> left_keys = *relationship->left_keys;
    std::vector<std::string> right_keys = *relationship->right_keys;
    if (!ctx.cutoff.empty()) {
      left_keys = forge::with_cutoff_key(left_keys);
      right_keys = forge::with_cutoff_key(right_keys);
    }
    OrderedMap<ColumnPtr> mapped_columns;
    for (std::size_t i = 0; i < std::min(left_keys.size(), right_keys.size()); ++i) {
      if (auto it = parent_table->columns->find(left_keys[i]); it != parent_table->columns->end()) {
        mapped_columns[right_keys[i]] = it->second;
      }
    }
    std::vector<ColumnPtr> columns;
    for (const auto& [name, column] : *temp_table->columns) columns.push_back(column);
    for (const auto& c : columns) {
      const auto new_columns = _create_map_features(
          c, left_keys, right_keys, parent_table, tables, alias_suffix, ctx.logging_extras,
          ctx.cutoff, new_left_keys.count(c->name()) != 0, relationship->ambiguous.value_or(false));
      if (new_columns && !new_columns->empty()) mapped_columns[c->name()] = new_columns->front();
    }
    for (const auto& [t, list] : collections) {
      for (const auto& r : list) {
        std::vector<std::string> rekeyed;
        for (const auto& k : *r->left_keys) rekeyed.push_back(mapped_columns.at(k)->name());
        r->left_keys = make_keys(std::move(rekeyed));
      }
    }
  }

  ctx.processed_tables.insert(cur_table->name);
  ctx.path.pop_back();
  _update_progress(*cur_table, ctx.processed_tables, ctx.progress, ctx.progress_end,
                   ctx.progress_start, ctx.table_count);
  return std::make_pair(std::move(collections), std::move(collections_pending_removal));
}

}  // namespace torma::vex
