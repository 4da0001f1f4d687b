// The aggregation tables of one relationship and window, and the lookup pass that moves the
// collections of lookup tables up to the primary table.
#include <gtest/gtest.h>

#include "torma/common/logging.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

const std::string BASE = "orders (aggregated by {\"cust\"}-{\"cust\"})";

// The primary table with a collection of orders, copied for the relationship.
struct AggSchema {
  Armory armory{std::vector<std::string>{"BASIC"}, forge::effective_settings(nullptr)};
  Tables tables;
  TablePtr primary, orders, copy;
  std::map<std::string, std::string> owners;
  explicit AggSchema(TableGap gap = std::monostate{}) {
    primary = table({.name = PRIMARY}, {original(PRIMARY, "cust", "key")});
    orders = table({.name = "orders", .bhg = gap},
                   {original("orders", "cust", "key"), original("orders", "amount"),
                    original("orders", "x[TORMA_DUMMY]", "numeric")});
    add(tables, primary);
    add(tables, orders);
    link(*primary, *orders, {"cust"}, {"cust"}, COLLECTION, LOOKUP);
    copy = DerivationForge::_generate_temp_table(tables, orders, *primary->foreign_keys->at("orders").begin());
  }
  void aggregate(std::optional<Duration> window, std::optional<Duration> gap = std::nullopt, bool rqa = false,
                 TablePtr parent = nullptr) {
    if (!parent) parent = primary;
    const KeyCols keys{.right = {copy->columns->at("cust")}, .left = {parent->columns->at("cust")}};
    DerivationForge::_generate_temp_agg_table(copy, orders, tables, window, gap, keys, "", armory, std::nullopt, {},
                                              rqa, nullptr, &owners);
  }
  std::vector<std::string> names_after(std::size_t before) const {
    auto keys = tables.keys();
    return std::vector<std::string>(keys.begin() + static_cast<long>(before), keys.end());
  }
};

TEST(GenerateTempAggTable, NamesCarryTheWindowAndTheGap) {
  const Duration gap = Duration::create({-7, "DAY"});
  struct Case {
    const char* what;
    TableGap table_gap;
    std::optional<Duration> window, gap;
    std::string name;
    bool has_windows;
  } cases[] = {
      {"no window, a gap given", std::monostate{}, std::nullopt, gap, BASE, false},
      {"a window", std::monostate{}, window(30), std::nullopt, BASE + " (FDW 30 days)", true},
      {"the table's single gap wins", gap, window(30), std::nullopt, BASE + " (FDW 30 days) (BHG 7 days)", true},
      {"a gap list takes the given gap", GapList{gap}, window(30), gap, BASE + " (FDW 30 days) (BHG 7 days)", true},
      {"a gap list without this gap", GapList{gap}, window(30), std::nullopt, BASE + " (FDW 30 days)", true},
  };
  for (const auto& c : cases) {
    AggSchema s(c.table_gap);
    const std::size_t before = s.tables.size();
    s.aggregate(c.window, c.gap);
    ASSERT_EQ(s.names_after(before), std::vector<std::string>{c.name}) << c.what;
    const auto& agg = *s.tables.at(c.name);
    EXPECT_EQ(agg.fdw_windows.has_value(), c.has_windows) << c.what;
    EXPECT_EQ(*agg.group_by, (GroupBy{{s.copy->name, "cust"}})) << c.what;
    // A record count first, then the aggregated columns; all mapped into the primary table.
    ASSERT_FALSE(agg.columns->empty()) << c.what;
    EXPECT_EQ(agg.columns->begin()->second->dtype, "record_counts") << c.what;
    for (const auto& [name, column] : *agg.columns) {
      EXPECT_TRUE(s.primary->columns->contains(name)) << c.what << ": " << name;
    }
  }
}

TEST(GenerateTempAggTable, AssessmentsCountTakenNamesAndAggregateOnlyDummies) {
  AggSchema s;
  const std::size_t before = s.tables.size();
  s.aggregate(window(30), std::nullopt, true);
  s.aggregate(window(30), std::nullopt, true);
  s.aggregate(window(30), std::nullopt, true);
  EXPECT_EQ(s.names_after(before), (std::vector<std::string>{BASE + " (FDW 30 days)", BASE + " (1)", BASE + " (2)"}));
  for (const auto& [name, column] : *s.tables.at(BASE + " (1)")->columns) {
    EXPECT_NE(name.find("TORMA_DUMMY"), std::string::npos) << name;
    EXPECT_NE(column->dtype, "record_counts");
  }
}

TEST(GenerateTempAggTable, AParentWithEquallyNamedKeysGetsItsOwnTable) {
  AggSchema s;
  s.aggregate(window(30));
  const TablePtr first = s.tables.at(BASE + " (FDW 30 days)");
  // The same parent again rebuilds its table in place.
  s.aggregate(window(30));
  EXPECT_EQ(s.tables.size(), 4u);
  EXPECT_NE(s.tables.at(BASE + " (FDW 30 days)"), first);
  // Another parent whose key is also called cust: its own table, the first one untouched.
  auto other = table({.name = "branches"}, {original("branches", "cust", "key")});
  add(s.tables, other);
  link(*other, *s.orders, {"cust"}, {"cust"}, COLLECTION, LOOKUP);
  const TablePtr before = s.tables.at(BASE + " (FDW 30 days)");
  s.aggregate(window(30), std::nullopt, false, other);
  EXPECT_EQ(s.tables.at(BASE + " (FDW 30 days)"), before);
  const TablePtr second = s.tables.at(BASE + " (FDW 30 days) (1)");
  EXPECT_FALSE(second->columns->empty());
  for (const auto& [name, column] : *other->columns) {
    if (column->definition->join) {
      EXPECT_EQ(column->definition->join->table_name, second->name) << name;
    }
  }
}

TEST(GenerateTempAggTable, NamesAreExplicitWithTwoKeyPairings) {
  AggSchema s;
  s.primary->columns->insert_or_assign("alt", original(PRIMARY, "alt", "key"));
  (*s.primary->foreign_keys)["orders"].insert(rel({"alt"}, {"cust"}, COLLECTION));
  s.aggregate(std::nullopt);
  for (const auto& [name, column] : *s.tables.at(BASE)->columns) {
    const std::string ending = " (by " + common::hex_encode_column_name("cust") + ")";
    EXPECT_EQ(column->safe_name.substr(column->safe_name.size() - ending.size()), ending) << name;
  }
}

// primary -> L (lookup on lid) -> C (collection on L.cx): C's link moves up to the primary.
struct LookupSchema {
  Armory armory{std::vector<std::string>{"BASIC"}, forge::effective_settings(nullptr)};
  Tables tables;
  TablePtr primary, lookup, items;
  LookupSchema() {
    primary = table({.name = PRIMARY}, {original(PRIMARY, "lid", "key")});
    lookup = table({.name = "L"}, {original("L", "lid", "key"), original("L", "cx", "key"), original("L", "size")});
    items = table({.name = "C"}, {original("C", "cx", "key"), original("C", "qty")});
    for (const auto& t : {primary, lookup, items}) add(tables, t);
    link(*primary, *lookup, {"lid"}, {"lid"}, LOOKUP, LOOKUP);
    link(*lookup, *items, {"cx"}, {"cx"}, COLLECTION, LOOKUP);
  }
  PendingRemovals pass() {
    const Distances distance = DerivationForge::_compute_distance_from_primary(tables, primary);
    const SkipColumns skip;
    PassContext ctx{.armory = &armory, .tables = &tables, .distance = &distance, .path = {},
                    .processed_tables = {}, .table_count = tables.size(), .cutoff = "", .logging_extras = nullptr,
                    .skip_columns = &skip, .is_rqa = false};
    const auto found = DerivationForge::_generate_from_lookups(ctx, primary, nullptr, nullptr, std::nullopt);
    EXPECT_TRUE(ctx.path.empty());
    return found->second;
  }
};

TEST(GenerateFromLookups, CollectionsOfLookupTablesMoveToThePrimaryTable) {
  LookupSchema s;
  const auto pending = s.pass();
  EXPECT_EQ(pending, (PendingRemovals{{"L", "C"}}));
  // The primary table holds L's columns and a link to C on the column that carries L.cx.
  EXPECT_TRUE(s.primary->columns->contains("L[cx]"));
  EXPECT_TRUE(s.primary->columns->contains("L[size]"));
  ASSERT_TRUE(s.primary->foreign_keys->contains("C"));
  const auto& moved = **s.primary->foreign_keys->at("C").begin();
  EXPECT_EQ(*moved.left_keys, std::vector<std::string>{"L[cx]"});
  EXPECT_EQ(*moved.right_keys, std::vector<std::string>{"cx"});
  EXPECT_EQ(moved.rel_type, std::optional<std::string>(COLLECTION));
  // The original link keeps its keys.
  EXPECT_EQ(*(*s.lookup->foreign_keys->at("C").begin())->left_keys, std::vector<std::string>{"cx"});
}

TEST(GenerateFromLookups, TwoLookupsToOneNeighbourEachCarryTheirAlias) {
  LookupSchema s;
  s.primary->columns->insert_or_assign("lid2", original(PRIMARY, "lid2", "key"));
  (*s.primary->foreign_keys)["L"].insert(rel({"lid2"}, {"lid"}, LOOKUP));
  s.pass();
  std::set<std::optional<std::string>> aliases;
  for (const auto& [name, column] : *s.primary->columns) {
    if (column->definition->join) aliases.insert(column->definition->join->alias);
  }
  EXPECT_EQ(aliases, (std::set<std::optional<std::string>>{
                         std::string("L (by {\"lid\"}-{\"lid\"}) via {\"lid\"}-{\"lid\"}"),
                         std::string("L (by {\"lid2\"}-{\"lid\"}) via {\"lid2\"}-{\"lid\"}")}));
}

TEST(GenerateFromLookups, APrimaryWithoutLookupsIsUnchanged) {
  LookupSchema s;
  s.primary->foreign_keys->erase("L");
  EXPECT_TRUE(s.pass().empty());
  EXPECT_TRUE(s.primary->foreign_keys->empty());
  EXPECT_EQ(s.primary->columns->size(), 1u);
}

// A chain of lookup tables, each pair linked by two relationships: every copy is reached
// along 2, 4, 8, ... routes, yet its neighbours and transformers are handled once.
TEST(GenerateFromLookups, ParallelLookupChainsDoNotMultiplyTheWork) {
  const int depth = 4;
  Armory armory{std::vector<std::string>{"BASIC"}, forge::effective_settings(nullptr)};
  Tables tables;
  std::vector<TablePtr> chain;
  for (int i = 0; i <= depth; ++i) {
    const std::string name = i == 0 ? PRIMARY : "T" + std::to_string(i);
    chain.push_back(table({.name = name}, {original(name, "a", "key"), original(name, "b", "key"),
                                           original(name, "n" + std::to_string(i))}));
    add(tables, chain.back());
    if (i > 0) {
      link(*chain[i - 1], *chain[i], {"a"}, {"a"}, LOOKUP, LOOKUP);
      link(*chain[i - 1], *chain[i], {"b"}, {"a"}, LOOKUP, LOOKUP);
    }
  }
  const Distances distance = DerivationForge::_compute_distance_from_primary(tables, chain[0]);
  const SkipColumns skip;
  PassContext ctx{.armory = &armory, .tables = &tables, .distance = &distance, .path = {},
                  .processed_tables = {}, .table_count = tables.size(), .cutoff = "", .logging_extras = nullptr,
                  .skip_columns = &skip, .is_rqa = false};
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  DerivationForge::_generate_from_lookups(ctx, chain[0], nullptr, nullptr, std::nullopt);
  // One feature tree per copy (two per table of the chain) and the primary's.
  std::size_t trees = 0;
  for (const auto& message : capture.messages()) {
    if (message.find("──") == std::string::npos && message.find("(by {") != std::string::npos) ++trees;
  }
  EXPECT_EQ(trees, 2u * depth);
  // The deepest table's columns still reach the primary table along every route.
  std::size_t deepest = 0;
  for (const auto& [name, column] : *chain[0]->columns) deepest += name.find("n4") != std::string::npos ? 1 : 0;
  EXPECT_GT(deepest, 0u);
}

}  // namespace
}  // namespace torma::vex
