// The internal prediction-point column: added to every table a pass prepares, and after both
// passes removed, with its join and group-by keys, from the tables that do not need it.
#include <algorithm>
#include <unordered_map>

#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;

void DerivationForge::_handle_cutoff(const TablePtr& cur_table, const std::string& cutoff,
                                     const Json* logging_extras, Tables& tables) {
  if (cutoff.empty()) return;
  if (cur_table->columns->contains(forge::CUTOFF)) return;
  auto column = Column::create(
      {.dtype = std::string(common::QVTormaType::INTERNAL_CUTOFF),
       .table_name = cur_table->name,
       .name = forge::CUTOFF,
       .definition = std::make_shared<ColumnDefinition>(Inputs{{cur_table->name, forge::CUTOFF}}),
       .raw_table_name = cur_table->raw_table_name});
  forge::enter_column(tables, cur_table, column, logging_extras);
}

namespace {

// Joins of one table that were equal when collected: the first met and every other record.
struct JoinGroup {
  JoinPtr first;
  std::vector<JoinPtr> members;
};

std::vector<JoinGroup> distinct_joins(const Table& table) {
  std::vector<JoinGroup> groups;
  for (const auto& [name, column] : *table.columns) {
    if (!column->definition || !column->definition->join) continue;
    const JoinPtr& join = column->definition->join;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const JoinGroup& g) { return *g.first == *join; });
    if (it == groups.end()) {
      groups.push_back({join, {join}});
    } else if (std::find(it->members.begin(), it->members.end(), join) == it->members.end()) {
      it->members.push_back(join);
    }
  }
  return groups;
}

// Removes the prediction-point key pair from a join. The right side names the joined table's
// TORMA_CUTOFF column; the left side holds TORMA_CUTOFF or, towards the primary table, the
// rounded prediction-point column, at the same position. Key lists shared between joins are
// changed once.
void strip_cutoff_key(Join& join, std::set<const void*>& stripped) {
  auto& left = *join.left_keys;
  auto& right = *join.right_keys;
  auto position = std::find(right.begin(), right.end(), forge::CUTOFF) - right.begin();
  if (static_cast<std::size_t>(position) >= right.size()) {
    position = std::find(left.begin(), left.end(), forge::CUTOFF) - left.begin();
    if (static_cast<std::size_t>(position) >= left.size()) return;
  }
  for (auto* list : {join.left_keys.get(), join.right_keys.get()}) {
    if (!stripped.insert(list).second) continue;
    if (static_cast<std::size_t>(position) < list->size()) list->erase(list->begin() + position);
  }
}

struct CutoffMarking {
  Tables& tables;
  // A table's decision does not depend on the path that reached it, so each table is
  // decided (and stripped) once per marking.
  std::unordered_map<const Table*, bool> decided;
  std::set<const void*> stripped;

  bool mark(const TablePtr& cur_table) {
    if (auto it = decided.find(cur_table.get()); it != decided.end()) return it->second;
    // A join cycle ends here (the tentative answer is replaced below).
    decided[cur_table.get()] = false;
    const auto groups = distinct_joins(*cur_table);
    bool needed = cur_table->time_index.has_value();
    if (!needed) {
      const InputPair own_cutoff{cur_table->name, forge::CUTOFF};
      for (const auto& [name, column] : *cur_table->columns) {
        if (name == forge::CUTOFF) continue;
        const auto inputs = column->original_input_columns(tables);
        if (std::find(inputs.begin(), inputs.end(), own_cutoff) != inputs.end()) {
          needed = true;
          break;
        }
      }
    }
    for (const auto& group : groups) {
      const bool joined_needs = mark(tables.at(group.first->table_name));
      if (!joined_needs) {
        // Every join that was equal to this one loses the key, so that the columns holding
        // them still share one join and none joins on a column the joined table drops.
        for (const auto& join : group.members) strip_cutoff_key(*join, stripped);
      }
      needed = needed || joined_needs;
    }
    if (cur_table->group_by && !cur_table->group_by->empty()) {
      const bool child_needs = mark(tables.at(cur_table->group_by->front().first));
      if (!child_needs) {
        GroupBy kept;
        for (const auto& pair : *cur_table->group_by) {
          if (pair.second != forge::CUTOFF) kept.push_back(pair);
        }
        cur_table->group_by = kept;
      }
      needed = needed || child_needs;
    }
    if (!needed && !cur_table->is_primary() && cur_table->columns->contains(forge::CUTOFF)) {
      cur_table->columns->erase(forge::CUTOFF);
    }
    (*cur_table->metadata)["cutoff_needed"] = needed;
    decided[cur_table.get()] = needed;
    return needed;
  }
};

}  // namespace

bool DerivationForge::_mark_cutoff_needed(Tables& tables, const TablePtr& cur_table) {
  CutoffMarking marking{tables, {}, {}};
  return marking.mark(cur_table);
}

}  // namespace torma::vex
