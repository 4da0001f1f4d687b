// Lineage queries of Column: walks from a feature back to the columns it is derived from.
#include "torma/common/enums.h"
#include "torma/vex/relational_schema/records/column.h"

namespace torma::vex {

namespace {
constexpr const char* RECORD_COUNT_CLASSNAME = "counts.RecordCountAggregator";

const InputPair& first_input(const ColumnDefinition& def) {
  if (def.inputs.empty()) throw common::IndexError("list index out of range");
  return def.inputs.front();
}
}  // namespace

void Column::derived_from_columns(const TablesLookup& tables, VisitedSet& visited,
                                  const std::function<bool(const ColumnPtr&)>& visit) const {
  // An explicit stack keeps deep derivation chains off the call stack; each frame remembers
  // the next input to walk.
  struct Frame {
    const Column* column;
    std::size_t next_input;
  };
  auto enter = [&](const Column& column, std::vector<Frame>& stack) {
    auto key = std::make_pair(column.table_name, column.name_);
    if (visited.count(key)) return true;
    visited.insert(std::move(key));
    if (!visit(std::const_pointer_cast<Column>(column.shared_from_this()))) return false;
    stack.push_back({&column, 0});
    return true;
  };
  std::vector<Frame> stack;
  std::vector<ColumnPtr> keep_alive;
  if (!enter(*this, stack)) return;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& def = frame.column->require_definition();
    if (frame.next_input >= def.inputs.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [table, name] = def.inputs[frame.next_input++];
    auto input = tables.column(table, name);
    keep_alive.push_back(input);
    if (!enter(*input, stack)) return;
  }
}

std::vector<ColumnPtr> Column::derived_from_columns(const TablesLookup& tables,
                                                    VisitedSet& visited) const {
  std::vector<ColumnPtr> out;
  derived_from_columns(tables, visited, [&](const ColumnPtr& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::vector<ColumnPtr> Column::derived_from_columns(const TablesLookup& tables) const {
  VisitedSet visited;
  return derived_from_columns(tables, visited);
}

std::vector<std::string> Column::lineage(const TablesLookup& tables) const {
  std::vector<std::string> out;
  const Column* column = this;
  ColumnPtr holder;
  while (true) {
    const bool grouped = tables.at(column->table_name).has_group_by();
    const auto& def = column->require_definition();
    if (def.inputs.size() == 1 && def.inputs.front().first == column->table_name) return out;
    const auto& [table, name] = first_input(def);
    if (grouped) out.push_back(column->table_name);
    holder = tables.column(table, name);
    column = holder.get();
  }
}

ColumnPtr Column::original_column(const TablesLookup& tables) const {
  ColumnPtr column = std::const_pointer_cast<Column>(shared_from_this());
  while (true) {
    const auto& def = column->require_definition();
    if (def.inputs.size() > 1) return column;
    const auto& [table, name] = first_input(def);
    if (table == column->table_name && !def.tool) return column;
    column = tables.column(table, name);
  }
}

bool Column::is_lookup_feature(const TablesLookup& tables) const {
  ColumnPtr holder;
  const Column* column = this;
  while (true) {
    if (column->is_original()) {
      return column->original_table_name() != common::QVTormaSpecial::TORMA_PRIMARY_TABLE;
    }
    const auto& def = column->require_definition();
    if (def.classname) return false;
    if (def.inputs.size() > 1) return false;
    const auto& [table, name] = first_input(def);
    holder = tables.column(table, name);
    column = holder.get();
  }
}

std::vector<InputPair> Column::original_input_columns(const TablesLookup& tables,
                                                      bool exclude_record_counts) const {
  const auto& def = require_definition();
  std::vector<InputPair> out;
  for (const auto& pair : def.inputs) {
    if (pair.first == table_name && !def.tool) {
      out.push_back(pair);
    } else if (exclude_record_counts && def.classname == RECORD_COUNT_CLASSNAME) {
      continue;
    } else {
      auto nested =
          tables.column(pair.first, pair.second)->original_input_columns(tables, exclude_record_counts);
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  return out;
}

}  // namespace torma::vex
