#include <algorithm>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {

namespace {

std::string join_keys(const KeyList& keys) { return keys ? join_texts(*keys, ",") : ""; }

std::string relationship_entry(const Relationship& rel) {
  std::string symbol = "><";
  if (rel.rel_type == common::Relationships::FK_LOOKUP_RELATION) {
    symbol = ">";
  } else if (rel.rel_type == common::Relationships::FK_COLLECTION_RELATION) {
    symbol = "<";
  }
  return symbol + "[" + join_keys(rel.left_keys) + "]-[" + join_keys(rel.right_keys) + "]";
}

class TreePrinter {
 public:
  explicit TreePrinter(const Tables& tables) : tables_(tables) {}

  // Pre-order over every path from the primary table that repeats no table: the table's line,
  // then each neighbour that is not on the path, so a table reached along several paths is
  // printed, with its subtree, once per path. The number of such paths can grow exponentially
  // on densely related schemas, so the text stops after RELATIONSHIP_TREE_MAX_LINES lines with
  // a marker line; the walk stops with it.
  void print(const Table& table, const RelationshipSet* rels, std::vector<std::string>& path) {
    if (cut_) return;
    if (lines_ == RELATIONSHIP_TREE_MAX_LINES) {
      cut_ = true;
      text_ += "  ... (output limited to " + std::to_string(RELATIONSHIP_TREE_MAX_LINES) +
               " lines)\n";
      return;
    }
    std::string line(2 * path.size(), ' ');
    if (rels == nullptr) {
      line += "*";
    } else {
      bool first = true;
      for (const auto& rel : *rels) {
        if (!first) line += ",";
        first = false;
        line += relationship_entry(*rel);
      }
    }
    line += " " + table.name + " (" + std::to_string(table.columns->size()) + ")\n";
    text_ += line;
    ++lines_;
    for (const auto& [neighbour, neighbour_rels] : *table.foreign_keys) {
      if (std::find(path.begin(), path.end(), neighbour) != path.end()) continue;
      const TablePtr& next = tables_.at(neighbour);
      path.push_back(neighbour);
      print(*next, &neighbour_rels, path);
      path.pop_back();
      if (cut_) return;
    }
  }

  std::string take() { return std::move(text_); }

 private:
  const Tables& tables_;
  std::size_t lines_ = 0;
  bool cut_ = false;
  std::string text_;
};

}  // namespace

std::string RelationalSchema::get_relationships() const {
  const std::string primary(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
  const TablePtr& root = tables->at(primary);
  TreePrinter printer(*tables);
  std::vector<std::string> path{primary};
  printer.print(*root, nullptr, path);
  return printer.take();
}

}  // namespace torma::vex
