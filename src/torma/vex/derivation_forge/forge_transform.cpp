// Transformed features: every transformer that applies to a column derives further columns,
// and transformers apply again to what was derived, depth first, until nothing new comes.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;

namespace {

// The transformer classes behind each column derived in the current walk, so that no class is
// applied again below its own output (a transformer whose output type is among its input
// types would otherwise derive without end).
using Produced = std::unordered_map<const Column*, std::set<std::string>>;

void transform_once(const Armory& armory, Tables& tables, const TablePtr& table, const ColumnPtr& column,
                    const std::string& cutoff, const Json* logging_extras,
                    const std::set<std::string>& used, Produced* produced) {
  for (const auto& transformer : DerivationForge::get_transformers(armory, *table, *column, cutoff)) {
    const std::string class_name = transformer->get_class_name();
    if (used.count(class_name)) continue;
    const MappingTables<Tables> lookup(tables);
    for (const auto& new_column : transformer->get_columns(*table, {column}, lookup)) {
      forge::set_feature_depth(*new_column, forge::feature_depth(*column));
      if (produced) {
        auto chain = used;
        chain.insert(class_name);
        (*produced)[new_column.get()] = std::move(chain);
      }
      forge::enter_column(tables, table, new_column, logging_extras);
    }
  }
}

}  // namespace

void DerivationForge::_create_transformed_features(const Armory& armory, Tables& tables,
                                                   const TablePtr& table, const ColumnPtr& column,
                                                   const std::string& cutoff, const Json* logging_extras,
                                                   const std::set<std::string>& used_transformers) {
  transform_once(armory, tables, table, column, cutoff, logging_extras, used_transformers, nullptr);
}

std::unique_ptr<FeatureNode> DerivationForge::_apply_transformers_recursively(
    const Armory& armory, Tables& tables, const TablePtr& table, const std::vector<ColumnPtr>& col_values,
    const std::string& cutoff, const Json* logging_extras, const SkipColumns& skip_columns) {
  auto root = std::make_unique<FeatureNode>(table->name);
  struct Entry {
    ColumnPtr column;
    FeatureNode* parent;
    std::set<std::string> used;
  };
  std::vector<Entry> stack;
  const std::string origin = table->original_table_name();
  for (const auto& column : col_values) {
    if (!skip_columns.count({origin, column->name()})) stack.push_back({column, root.get(), {}});
  }
  // The columns the table holds. A step only enters columns, and the editor enters each under
  // a name the table does not hold yet, so a step's new columns are the entries after the
  // table's size before it; rescanning the whole table at every step made the walk over a
  // table with thousands of candidates quadratic.
  std::unordered_set<const Column*> present;
  for (const auto& [name, c] : *table->columns) present.insert(c.get());
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    FeatureNode& node = entry.parent->add_child(entry.column->fullname());
    const std::size_t size_before = table->columns->size();
    Produced produced;
    transform_once(armory, tables, table, entry.column, cutoff, logging_extras, entry.used, &produced);
    std::vector<ColumnPtr> added;
    for (auto it = table->columns->begin() + static_cast<std::ptrdiff_t>(size_before); it != table->columns->end();
         ++it) {
      if (present.insert(it->second.get()).second) added.push_back(it->second);
    }
    std::sort(added.begin(), added.end(),
              [](const ColumnPtr& a, const ColumnPtr& b) { return a->name() < b->name(); });
    for (const auto& c : added) {
      auto it = produced.find(c.get());
      stack.push_back({c, &node, it != produced.end() ? it->second : entry.used});
    }
  }
  return root;
}

}  // namespace torma::vex
