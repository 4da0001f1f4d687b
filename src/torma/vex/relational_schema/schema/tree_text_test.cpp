#include <gtest/gtest.h>

#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using table_testing::original;
using table_testing::PRIMARY;

const std::string LOOKUP(common::Relationships::FK_LOOKUP_RELATION);
const std::string COLLECTION(common::Relationships::FK_COLLECTION_RELATION);
const std::string MIXED(common::Relationships::FK_LOOKUP_COLLECTION_RELATION);

struct Rel {
  std::string from;
  std::string to;
  std::string kind;
  std::vector<std::string> left;
  std::vector<std::string> right;
};

// Tables with the given column counts, related as listed (an empty kind adds the neighbour
// with no relationship).
RelationalSchema schema_of(const std::vector<std::pair<std::string, int>>& tables,
                           const std::vector<Rel>& rels) {
  auto mapping = std::make_shared<Tables>();
  for (const auto& [name, count] : tables) {
    std::vector<ColumnPtr> cols;
    for (int i = 0; i < count; ++i) cols.push_back(original(name, "c" + std::to_string(i)));
    mapping->insert_or_assign(name, table_testing::table({.name = name}, cols));
  }
  for (const auto& r : rels) {
    auto& set = (*mapping->at(r.from)->foreign_keys)[r.to];
    if (!r.kind.empty()) set.insert(std::make_shared<Relationship>(r.left, r.right, r.kind, false));
  }
  return RelationalSchema(mapping);
}

TEST(RelationshipTreeText, RendersEachReachedTable) {
  struct Case {
    std::string title;
    std::vector<std::pair<std::string, int>> tables;
    std::vector<Rel> rels;
    std::string text;
  };
  const std::string P = PRIMARY;
  const std::vector<Case> cases = {
      {"primary alone", {{P, 4}}, {}, "  * " + P + " (4)\n"},
      {"worked example",
       {{P, 5}, {"orders", 7}, {"products", 3}},
       {{P, "orders", COLLECTION, {"customer_id"}, {"customer_id"}},
        {"orders", P, LOOKUP, {"customer_id"}, {"customer_id"}},
        {"orders", "products", LOOKUP, {"product_id"}, {"id"}},
        {"products", "orders", COLLECTION, {"id"}, {"product_id"}}},
       "  * " + P + " (5)\n    <[customer_id]-[customer_id] orders (7)\n" +
           "      >[product_id]-[id] products (3)\n"},
      {"two relationships on one line, composite keys",
       {{P, 1}, {"a", 2}},
       {{P, "a", LOOKUP, {"x", "y"}, {"u", "v"}}, {P, "a", COLLECTION, {"z"}, {"w"}}},
       "  * " + P + " (1)\n    >[x,y]-[u,v],<[z]-[w] a (2)\n"},
      {"other kinds", {{P, 1}, {"a", 0}}, {{P, "a", MIXED, {"x"}, {"y"}}},
       "  * " + P + " (1)\n    ><[x]-[y] a (0)\n"},
      {"empty relationship set", {{P, 1}, {"a", 1}}, {{P, "a", "", {}, {}}},
       "  * " + P + " (1)\n     a (1)\n"},
      {"cycle below the primary table",
       {{P, 1}, {"A", 1}, {"B", 1}, {"C", 1}},
       {{P, "A", COLLECTION, {"k"}, {"k"}},
        {"A", "B", COLLECTION, {"k"}, {"k"}},
        {"B", "C", COLLECTION, {"k"}, {"k"}},
        {"C", "A", LOOKUP, {"k"}, {"k"}},
        {"C", P, LOOKUP, {"k"}, {"k"}}},
       "  * " + P + " (1)\n    <[k]-[k] A (1)\n      <[k]-[k] B (1)\n        <[k]-[k] C (1)\n"},
      // C is reached under A and under B: its line and its subtree (D) appear under both.
      {"table on two paths",
       {{P, 1}, {"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}},
       {{P, "A", COLLECTION, {"a"}, {"a"}},
        {P, "B", COLLECTION, {"b"}, {"b"}},
        {"A", "C", LOOKUP, {"c"}, {"c"}},
        {"B", "C", LOOKUP, {"c"}, {"c"}},
        {"C", "D", LOOKUP, {"d"}, {"d"}}},
       "  * " + P + " (1)\n    <[a]-[a] A (1)\n      >[c]-[c] C (1)\n        >[d]-[d] D (1)\n" +
           "    <[b]-[b] B (1)\n      >[c]-[c] C (1)\n        >[d]-[d] D (1)\n"},
      // Both directions stored, as schema creation stores them: A and B reach each other, so
      // each is printed under the primary table and again under the other.
      {"two related neighbours, both directions",
       {{P, 2}, {"A", 1}, {"B", 1}},
       {{P, "A", COLLECTION, {"k"}, {"k"}},
        {"A", P, LOOKUP, {"k"}, {"k"}},
        {P, "B", COLLECTION, {"k"}, {"k"}},
        {"B", P, LOOKUP, {"k"}, {"k"}},
        {"A", "B", LOOKUP, {"b"}, {"b"}},
        {"B", "A", COLLECTION, {"b"}, {"b"}}},
       "  * " + P + " (2)\n    <[k]-[k] A (1)\n      >[b]-[b] B (1)\n" +
           "    <[k]-[k] B (1)\n      <[b]-[b] A (1)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_of(c.tables, c.rels).get_relationships(), c.text) << c.title;
  }
}

TEST(RelationshipTreeText, FailsOnMissingTables) {
  EXPECT_THROW(schema_of({{"a", 1}}, {}).get_relationships(), common::KeyError);
  EXPECT_THROW(schema_of({{PRIMARY, 1}}, {{PRIMARY, "gone", COLLECTION, {"k"}, {"k"}}})
                   .get_relationships(),
               common::KeyError);
}

TEST(RelationshipTreeText, StopsAtTheLineLimitWithAMarker) {
  const std::string marker =
      "  ... (output limited to " + std::to_string(RELATIONSHIP_TREE_MAX_LINES) + " lines)\n";
  // A star of n neighbours prints n + 1 lines: the limit itself still prints whole.
  struct Case {
    std::size_t neighbours;
    bool cut;
  };
  for (const Case c : {Case{RELATIONSHIP_TREE_MAX_LINES - 1, false},
                       Case{RELATIONSHIP_TREE_MAX_LINES, true}}) {
    std::vector<std::pair<std::string, int>> tables = {{PRIMARY, 1}};
    std::vector<Rel> rels;
    for (std::size_t i = 0; i < c.neighbours; ++i) {
      tables.emplace_back("t" + std::to_string(i), 1);
      rels.push_back({PRIMARY, tables.back().first, COLLECTION, {"k"}, {"k"}});
    }
    const std::string text = schema_of(tables, rels).get_relationships();
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const bool ends_with_marker =
        text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(),
                                                     marker) == 0;
    EXPECT_EQ(ends_with_marker, c.cut) << c.neighbours;
    EXPECT_EQ(lines, RELATIONSHIP_TREE_MAX_LINES + (c.cut ? 1 : 0)) << c.neighbours;
  }

  // Every table related to every other: far more paths than the limit, and the walk ends.
  std::vector<std::pair<std::string, int>> tables = {{PRIMARY, 1}};
  for (int i = 0; i < 30; ++i) tables.emplace_back("t" + std::to_string(i), 1);
  std::vector<Rel> rels;
  for (const auto& [a, na] : tables) {
    for (const auto& [b, nb] : tables) {
      if (a != b) rels.push_back({a, b, COLLECTION, {"k"}, {"k"}});
    }
  }
  const std::string text = schema_of(tables, rels).get_relationships();
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            RELATIONSHIP_TREE_MAX_LINES + 1);
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  // The walk goes depth first: the first path runs through every table.
  EXPECT_NE(text.find(std::string(2 * 31, ' ') + "<[k]-[k] t29 (1)\n"), std::string::npos);
}

}  // namespace
}  // namespace torma::vex
