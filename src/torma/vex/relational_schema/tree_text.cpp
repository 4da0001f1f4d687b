#include <algorithm>
#include <set>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/relational_schema.h"

namespace torma::vex {

namespace {

std::string join_keys(const KeyList& keys) {
  std::string out;
  if (!keys) return out;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (i) out += ",";
    out += (*keys)[i];
  }
  return out;
}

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

  // Pre-order: the table's line, then each neighbour that is not on the path. A table whose
  // subtree was printed before gets its line only; printing every path in full would grow
  // exponentially with the number of tables on densely related schemas.
  void print(const Table& table, const RelationshipSet* rels, std::vector<std::string>& path) {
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
    if (!expanded_.insert(path.back()).second) return;
    for (const auto& [neighbour, neighbour_rels] : *table.foreign_keys) {
      if (std::find(path.begin(), path.end(), neighbour) != path.end()) continue;
      const TablePtr& next = tables_.at(neighbour);
      path.push_back(neighbour);
      print(*next, &neighbour_rels, path);
      path.pop_back();
    }
  }

  std::string take() { return std::move(text_); }

 private:
  const Tables& tables_;
  std::set<std::string> expanded_;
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
