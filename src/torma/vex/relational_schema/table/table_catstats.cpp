// Per-category statistics queries of a table.
#include "torma/common/enums.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

namespace {
constexpr const char* SUMMARIZER_CLASSNAME = "counts.ValueCounts2TextTransformer";
}  // namespace

const std::vector<Table::ColumnPair>& Table::columns_for_categorical_stats() const {
  return catstats_pairs_memo_.get([this] {
    std::vector<ColumnPair> pairs;
    const auto found = metadata->find("catstats_pairs");
    if (found == metadata->end() || found->is_null()) return pairs;
    if (!found->is_array()) throw common::TypeError("catstats_pairs must be a list of pairs");
    for (const auto& pair : *found) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        throw common::ValueError("a catstats pair must hold exactly two column names");
      }
      pairs.emplace_back(columns->at(pair[0].get<std::string>()),
                         columns->at(pair[1].get<std::string>()));
    }
    return pairs;
  });
}

const std::vector<ColumnPtr>& Table::cat_columns_for_categorical_stats() const {
  return catstats_columns_memo_.get([this] {
    std::vector<ColumnPtr> categorical;
    for (const auto& [numeric, category] : columns_for_categorical_stats()) {
      bool seen = false;
      for (const auto& c : categorical) seen = seen || c == category;
      if (!seen) categorical.push_back(category);
    }
    return categorical;
  });
}

std::pair<std::vector<std::string>, std::vector<std::string>>
Table::get_summarized_categorical_columns() const {
  // Brought in at each call, as the tool library may be loaded after the table model.
  const ToolClassPtr summarizer = ColumnDefinition::import_tool_class(SUMMARIZER_CLASSNAME);
  const ToolPtr instance = summarizer->construct(std::make_shared<ToolArguments>());
  return get_summarized_categorical_columns(instance->get_class_name());
}

std::pair<std::vector<std::string>, std::vector<std::string>>
Table::get_summarized_categorical_columns(const std::string& summarizer_classname) const {
  std::vector<std::string> summarized;
  for (const auto& [key, column] : *columns) {
    if (!column->definition) throw common::ValueError("Column " + key + " has no definition");
    if (column->definition->classname == summarizer_classname) summarized.push_back(key);
  }
  std::vector<std::string> not_token_counts;
  for (const auto& key : summarized) {
    bool token_counts = false;
    for (const auto& [table_name, column_name] : columns->at(key)->definition->inputs) {
      if (columns->at(column_name)->dtype == common::QVTormaType::TOKEN_COUNTS) {
        token_counts = true;
        break;
      }
    }
    if (!token_counts) not_token_counts.push_back(key);
  }
  return {summarized, not_token_counts};
}

}  // namespace torma::vex
