#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {

namespace {

// Builds the map from table name to the names of the columns that the table keeps. Every
// lookup that can fail happens here, before anything is changed.
class RequiredColumns {
 public:
  RequiredColumns(const Tables& tables, const std::optional<std::string>& cutoff)
      : tables_(tables), with_cutoff_(cutoff && !cutoff->empty()) {}

  void walk(const Column& column) {
    const TablePtr& table = tables_.at(column.table_name);
    auto found = required_.find(column.table_name);
    if (found == required_.end()) {
      found = required_.emplace(column.table_name, std::set<std::string>{}).first;
      if (column.table_name != primary_ && with_cutoff_ && table->time_index &&
          !table->time_index->empty()) {
        walk(*table->columns->at(table->time_index->front()));
      }
    }
    std::set<std::string>& entry = found->second;
    if (!entry.insert(column.name()).second) return;

    if (table->group_by) {
      for (const auto& [group_table, key] : *table->group_by) {
        walk(*tables_.at(group_table)->columns->at(key));
      }
    }
    const ColumnDefinitionPtr& definition = column.definition;
    if (!definition) return;
    if (const JoinPtr& join = definition->join) {
      walk_keys(*table, join->left_keys);
      if (join->right_keys && !join->right_keys->empty()) {
        walk_keys(*tables_.at(join->table_name), join->right_keys);
      }
    }
    for (const auto& [input_table, input_column] : definition->inputs) {
      if (input_table != column.table_name || input_column != column.name()) {
        walk(*tables_.at(input_table)->columns->at(input_column));
        continue;
      }
      // A plain column also needs the column of the same name in the table it was built from.
      const std::string origin = table->original_table_name();
      if (!origin.empty() && !definition->tool &&
          input_column != common::QVTormaSpecial::TORMA_CUTOFF) {
        walk(*tables_.at(origin)->columns->at(input_column));
      }
    }
  }

  std::map<std::string, std::set<std::string>>& required() { return required_; }

 private:
  // The columns of `owner` named by the keys; a key it has no column of is passed over.
  void walk_keys(const Table& owner, const KeyList& keys) {
    if (!keys) return;
    for (const auto& key : *keys) {
      if (auto it = owner.columns->find(key); it != owner.columns->end()) walk(*it->second);
    }
  }

  const Tables& tables_;
  const bool with_cutoff_;
  const std::string primary_{common::QVTormaSpecial::TORMA_PRIMARY_TABLE};
  std::map<std::string, std::set<std::string>> required_;
};

}  // namespace

Tables trim_tables(const Tables& tables, const std::vector<std::string>& selected_features,
                   const std::string& table_name, const std::optional<std::string>& cutoff,
                   bool keep_time_index) {
  const TablePtr& start = tables.at(table_name);
  RequiredColumns walker(tables, cutoff);
  for (const auto& feature : selected_features) walker.walk(*start->columns->at(feature));
  auto& required = walker.required();

  if (cutoff && !cutoff->empty()) {
    const std::string primary(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
    auto it = required.find(primary);
    if (it == required.end()) throw common::KeyError("'" + primary + "'");
    it->second.insert(*cutoff);
    it->second.insert(std::string(common::QVTormaSpecial::TORMA_CUTOFF));
  }
  if (keep_time_index) {
    for (const auto& [key, table] : tables) {
      if (table->time_index && !table->time_index->empty()) {
        required[table->name].insert(table->time_index->front());
      }
    }
  }

  Tables result;
  for (const auto& [key, table] : tables) {
    if (required.count(key)) result.insert_or_assign(key, table);
  }
  for (auto& [key, table] : result) {
    const std::set<std::string>& keep = required.at(key);
    // Often a few columns stay of thousands (candidate generation trims to one feature at every
    // name clash): the kept names are looked up, then put back in the table's order.
    std::vector<std::ptrdiff_t> positions;
    positions.reserve(keep.size());
    for (const auto& name : keep) {
      if (auto it = table->columns->find(name); it != table->columns->end()) {
        positions.push_back(it - table->columns->begin());
      }
    }
    std::sort(positions.begin(), positions.end());
    auto columns = std::make_shared<ColumnMap>();
    for (const auto position : positions) {
      const auto& [name, column] = *(table->columns->begin() + position);
      columns->insert_or_assign(name, column);
    }
    table->columns = std::move(columns);
    if (!table->foreign_keys->empty()) {
      auto foreign_keys = std::make_shared<ForeignKeys>();
      for (const auto& [neighbour, rels] : *table->foreign_keys) {
        if (result.contains(neighbour)) foreign_keys->insert_or_assign(neighbour, rels);
      }
      table->foreign_keys = std::move(foreign_keys);
    }
  }
  return result;
}

}  // namespace torma::vex
