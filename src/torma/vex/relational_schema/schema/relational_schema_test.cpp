#include "torma/vex/relational_schema/schema/relational_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using table_testing::original;
using table_testing::PRIMARY;

const std::string LOOKUP(common::Relationships::FK_LOOKUP_RELATION);
const std::string COLLECTION(common::Relationships::FK_COLLECTION_RELATION);

TablePtr plain_table(const std::string& name, const std::vector<std::string>& columns = {"id"}) {
  std::vector<ColumnPtr> cols;
  for (const auto& c : columns) cols.push_back(original(name, c));
  return table_testing::table({.name = name}, cols);
}

std::shared_ptr<Tables> tables_named(const std::vector<std::string>& names) {
  auto tables = std::make_shared<Tables>();
  for (const auto& n : names) tables->insert_or_assign(n, plain_table(n));
  return tables;
}

TEST(RelationalSchemaRecord, AddTableFindsAFreeNameFromTheBaseName) {
  struct Case {
    std::vector<std::string> taken;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "orders", "orders"},
      {{"orders"}, "orders", "orders_1"},
      {{"orders", "orders_1"}, "orders", "orders_2"},
      {{"orders", "orders_2"}, "orders", "orders_1"},
      {{"orders_1"}, "orders_1", "orders_1_1"},
  };
  for (const auto& c : cases) {
    RelationalSchema schema(tables_named(c.taken));
    auto added = plain_table(c.name);
    schema.add_table(added);
    EXPECT_EQ(added->name, c.expected) << c.name;
    ASSERT_TRUE(schema.tables->contains(c.expected));
    EXPECT_EQ(schema.tables->at(c.expected), added);
    EXPECT_EQ(schema.tables->size(), c.taken.size() + 1);
    // The columns keep the table name they were made with.
    EXPECT_EQ(added->columns->at("id")->table_name, c.name);
  }
}

TEST(RelationalSchemaRecord, ConstructorKeepsTheCallersMapping) {
  auto tables = tables_named({"a"});
  RelationalSchema schema(tables);
  tables->insert_or_assign("b", plain_table("b"));
  EXPECT_TRUE(schema.tables->contains("b"));
}

TEST(RelationalSchemaRecord, TextFormListsSortedKeys) {
  struct Case {
    std::vector<std::string> keys;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "RelationalSchema []"},
      {{"b", "a"}, "RelationalSchema [a, b]"},
      {{"b", "B", "a_1", "a"}, "RelationalSchema [B, a, a_1, b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelationalSchema(tables_named(c.keys)).repr(), c.text);
}

TEST(RelationalSchemaRecord, TrimMetadataRemovesTheKeyWhereItIs) {
  auto tables = tables_named({"a", "b"});
  (*tables->at("a")->metadata)["row_count"] = 3;
  (*tables->at("a")->metadata)["keep"] = 1;
  (*tables->at("b")->metadata)["keep"] = 2;
  RelationalSchema schema(tables);
  schema.trim_metadata("absent");
  EXPECT_EQ(*tables->at("a")->metadata, (Json{{"row_count", 3}, {"keep", 1}}));
  schema.trim_metadata("row_count");
  EXPECT_EQ(*tables->at("a")->metadata, (Json{{"keep", 1}}));
  EXPECT_EQ(*tables->at("b")->metadata, (Json{{"keep", 2}}));
}

TEST(RelationalSchemaRecord, DictFormRoundTripKeepsKeysAndOrder) {
  auto tables = std::make_shared<Tables>();
  tables->insert_or_assign("z_key", plain_table("zeta", {"x", "y"}));
  tables->insert_or_assign(PRIMARY, plain_table(PRIMARY));
  tables->at("z_key")->foreign_keys->operator[](PRIMARY).insert(
      std::make_shared<Relationship>(std::vector<std::string>{"x"}, std::vector<std::string>{"id"},
                                     COLLECTION, false));
  const Json data = RelationalSchema(tables).to_dict();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data.at("tables").size(), 2u);
  EXPECT_EQ(data.at("tables").begin().key(), "z_key");

  auto rebuilt = RelationalSchema::from_dict(data);
  EXPECT_EQ(rebuilt->tables->keys(), (std::vector<std::string>{"z_key", PRIMARY}));
  EXPECT_EQ(rebuilt->tables->at("z_key")->name, "zeta");
  EXPECT_EQ(rebuilt->to_dict(), data);

  EXPECT_TRUE(RelationalSchema::from_dict(Json{{"tables", Json::object()}})->tables->empty());
}

TEST(RelationalSchemaRecord, FromDictChecksTheFormOnlyWhenAsked) {
  Json data = RelationalSchema(tables_named({"a"})).to_dict();
  data["tables"]["a"]["unexpected"] = 1;
  EXPECT_THROW(RelationalSchema::from_dict(data), common::Error);
  EXPECT_EQ(RelationalSchema::from_dict(data, false)->tables->keys(),
            std::vector<std::string>{"a"});
  EXPECT_THROW(RelationalSchema::from_dict(Json::object(), false), common::KeyError);
}

TEST(RelationalSchemaRecord, ExportedReaderBuildsASchema) {
  const Json data = RelationalSchema(tables_named({"a"})).to_dict();
  std::unique_ptr<pipeline::PipelineSchema> schema(torma_relational_schema_from_dict(&data));
  EXPECT_EQ(schema->to_dict(), data);
}

// ---- Reachability ---------------------------------------------------------------------------

using Edge = std::tuple<std::string, std::string, std::vector<std::string>>;  // from, to, kinds

AllKeys all_keys_of(const std::vector<Edge>& edges) {
  AllKeys all_keys;
  int key = 0;
  for (const auto& [from, to, kinds] : edges) {
    auto& neighbours = all_keys[from];
    if (!neighbours) neighbours = std::make_shared<ForeignKeys>();
    auto& rels = (*neighbours)[to];
    for (const auto& kind : kinds) {
      const std::string k = "k" + std::to_string(key++);
      rels.insert(std::make_shared<Relationship>(std::vector<std::string>{k},
                                                 std::vector<std::string>{k}, kind, false));
    }
  }
  return all_keys;
}

std::map<std::string, std::string> kinds_of(const Reachability& r) {
  std::map<std::string, std::string> out;
  for (const auto& [t, k] : r.rel_type_dict) out[t] = k;
  return out;
}

TEST(FindReachableTables, WalksFromThePrimaryTable) {
  struct Case {
    std::string title;
    std::vector<Edge> edges;
    std::vector<std::string> reachable;
    std::map<std::string, std::string> kinds;
  };
  const std::string P = PRIMARY;
  const std::vector<Case> cases = {
      {"primary alone", {}, {P}, {}},
      {"chain",
       {{P, "A", {COLLECTION}}, {"A", P, {LOOKUP}}, {"A", "B", {LOOKUP}}, {"B", "A", {COLLECTION}}},
       {P, "A", "B"},
       {{"A", COLLECTION}, {"B", LOOKUP}}},
      {"lookup along any path wins",
       {{P, "A", {COLLECTION}}, {P, "B", {COLLECTION}}, {"B", "A", {LOOKUP}}},
       {P, "A", "B"},
       {{"A", LOOKUP}, {"B", COLLECTION}}},
      {"lookup first in one list", {{P, "A", {LOOKUP, COLLECTION}}}, {P, "A"}, {{"A", LOOKUP}}},
      {"not connected",
       {{P, "A", {COLLECTION}}, {"X", "Y", {LOOKUP}}, {"Y", "X", {COLLECTION}}},
       {P, "A"},
       {{"A", COLLECTION}}},
      {"primary to itself", {{P, P, {COLLECTION}}, {P, "A", {LOOKUP}}}, {P, "A"},
       {{P, COLLECTION}, {"A", LOOKUP}}},
      {"relationship back to an ancestor is not examined",
       {{P, "A", {COLLECTION}}, {"A", P, {LOOKUP}}},
       {P, "A"},
       {{"A", COLLECTION}}},
      {"lookup from a table reached only through the target is not examined",
       {{P, "A", {COLLECTION}}, {"A", "B", {COLLECTION}}, {"B", "A", {LOOKUP}}},
       {P, "A", "B"},
       {{"A", COLLECTION}, {"B", COLLECTION}}},
      {"empty list of a dropped self lookup", {{P, "A", {COLLECTION}}, {"A", "A", {}}}, {P, "A"},
       {{"A", COLLECTION}}},
      {"first reach is depth first",
       {{P, "A", {COLLECTION}}, {P, "C", {COLLECTION}}, {"A", "B", {LOOKUP}}},
       {P, "A", "B", "C"},
       {{"A", COLLECTION}, {"B", LOOKUP}, {"C", COLLECTION}}},
  };
  for (const auto& c : cases) {
    const auto r = find_reachable_tables(all_keys_of(c.edges));
    EXPECT_EQ(r.reachable_tables, c.reachable) << c.title;
    EXPECT_EQ(kinds_of(r), c.kinds) << c.title;
  }
}

// The walk over every simple path, as plainly as it can be written: the reference for small
// documents.
Reachability walk_every_path(const AllKeys& all_keys) {
  Reachability out;
  out.reachable_tables.push_back(PRIMARY);
  std::function<void(const std::string&, std::vector<std::string>)> visit =
      [&](const std::string& table, std::vector<std::string> ancestors) {
        if (!ancestors.empty() && table != PRIMARY &&
            std::find(out.reachable_tables.begin(), out.reachable_tables.end(), table) ==
                out.reachable_tables.end()) {
          out.reachable_tables.push_back(table);
        }
        auto it = all_keys.find(table);
        if (it == all_keys.end()) return;
        for (const auto& [neighbour, rels] : *it->second) {
          if (std::find(ancestors.begin(), ancestors.end(), neighbour) != ancestors.end()) continue;
          for (const auto& rel : rels) {
            auto entry = out.rel_type_dict.find(neighbour);
            if (entry == out.rel_type_dict.end()) {
              out.rel_type_dict.insert_or_assign(neighbour, *rel->rel_type);
            } else if (entry->second != LOOKUP) {
              entry->second = *rel->rel_type;
            }
          }
          auto next = ancestors;
          next.push_back(table);
          visit(neighbour, next);
        }
      };
  visit(PRIMARY, {});
  return out;
}

TEST(FindReachableTables, AgreesWithTheWalkOverEveryPath) {
  std::mt19937 random(7);
  const std::vector<std::string> names = {PRIMARY, "A", "B", "C", "D", "E"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Edge> edges;
    for (const auto& from : names) {
      for (const auto& to : names) {
        if (random() % 3 != 0) continue;
        std::vector<std::string> kinds;
        const int n = static_cast<int>(random() % 3);
        for (int i = 0; i < n; ++i) kinds.push_back(random() % 2 ? LOOKUP : COLLECTION);
        edges.emplace_back(from, to, kinds);
      }
    }
    const AllKeys all_keys = all_keys_of(edges);
    const auto expected = walk_every_path(all_keys);
    const auto actual = find_reachable_tables(all_keys);
    ASSERT_EQ(actual.reachable_tables, expected.reachable_tables) << "round " << round;
    ASSERT_EQ(kinds_of(actual), kinds_of(expected)) << "round " << round;
  }
}

TEST(FindReachableTables, CompletesOnDenselyRelatedDocuments) {
  // Every pair of 40 tables related both ways: the number of simple paths is astronomical.
  std::vector<std::string> names = {PRIMARY};
  for (int i = 0; i < 39; ++i) names.push_back("t" + std::to_string(i));
  std::vector<Edge> edges;
  for (const auto& a : names) {
    for (const auto& b : names) {
      if (a != b) edges.emplace_back(a, b, std::vector<std::string>{COLLECTION});
    }
  }
  const auto r = find_reachable_tables(all_keys_of(edges));
  EXPECT_EQ(r.reachable_tables, names);
  EXPECT_EQ(r.rel_type_dict.size(), names.size() - 1);
}

}  // namespace
}  // namespace torma::vex
