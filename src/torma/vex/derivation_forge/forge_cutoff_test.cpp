// The internal prediction-point column: added where a pass needs it, removed with its keys
// where no table below needs the prediction point.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

TEST(HandleCutoff, AddsTheInternalColumnOnceAndOnlyWithAPredictionPoint) {
  Tables tables;
  auto orders = table({.name = "orders (by {\"c\"}-{\"c\"})", .raw_table_name = "orders"}, {original("orders", "c")});
  add(tables, orders);
  DerivationForge::_handle_cutoff(orders, "", nullptr, tables);
  EXPECT_FALSE(orders->columns->contains(CUTOFF));
  DerivationForge::_handle_cutoff(orders, "when", nullptr, tables);
  const ColumnPtr added = orders->columns->at(CUTOFF);
  DerivationForge::_handle_cutoff(orders, "when", nullptr, tables);
  EXPECT_EQ(orders->columns->at(CUTOFF), added);
  EXPECT_EQ(orders->columns->size(), 2u);
  EXPECT_EQ(added->dtype, "internal_cutoff");
  EXPECT_EQ(added->table_name, orders->name);
  EXPECT_EQ(added->raw_table_name, std::optional<std::string>("orders"));
  EXPECT_EQ(added->definition->inputs, (Inputs{{orders->name, CUTOFF}}));
  EXPECT_TRUE(added->is_original());
  EXPECT_EQ(*added->metadata, (Json{{"feature_depth", 0}}));
}

// The primary table reads a lookup table L (no time index) through equal joins held by
// separate records, and once through a rounded prediction point; it reads an aggregation of
// time-indexed orders and one of notes, which have no time index.
struct MarkSchema {
  Tables tables;
  TablePtr primary, lookup, orders, orders_agg, notes, notes_agg, dated;
  MarkSchema() {
    auto cutoff_column = [](const std::string& t) {
      return Column::create({.dtype = "internal_cutoff", .table_name = t, .name = CUTOFF,
                             .definition = std::make_shared<ColumnDefinition>(Inputs{{t, CUTOFF}})});
    };
    lookup = table({.name = "L"}, {original("L", "k"), original("L", "name"), cutoff_column("L")});
    orders = table({.name = "orders", .time_index = std::vector<std::string>{"ts"}},
                   {original("orders", "cust"), original("orders", "amount"), cutoff_column("orders")});
    orders_agg = table({.name = "orders_agg", .group_by = GroupBy{{"orders", "cust"}, {"orders", CUTOFF}}},
                       {derived("orders_agg", "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"})});
    notes = table({.name = "notes"}, {original("notes", "cust"), original("notes", "len"), cutoff_column("notes")});
    notes_agg = table({.name = "notes_agg", .group_by = GroupBy{{"notes", "cust"}, {"notes", CUTOFF}}},
                      {derived("notes_agg", "len_sum", {{"notes", "len"}}, {.templ = "sum({})"}), cutoff_column("notes_agg")});
    // A lookup table whose feature reads its own prediction point.
    dated = table({.name = "dated"}, {original("dated", "k"), original("dated", "ts"), cutoff_column("dated")});
    dated->columns->insert_or_assign(
        "age", derived("dated", "age", {{"dated", "ts"}, {"dated", CUTOFF}}, {.templ = "datediff({})"}));
    const std::vector<std::string> keys{"k", CUTOFF};
    const std::vector<std::string> cust{"cust", CUTOFF};
    primary = table({.name = PRIMARY},
                    {original(PRIMARY, "k"), original(PRIMARY, "cust"), cutoff_column(PRIMARY),
                     copied(PRIMARY, "name_1", {{"L", "name"}}, join_on("L", keys, keys)),
                     copied(PRIMARY, "name_2", {{"L", "name"}}, join_on("L", keys, keys)),
                     copied(PRIMARY, "name_r", {{"L", "k"}}, join_on("L", {"k", "TORMA_CUTOFF_1_DAY"}, keys)),
                     copied(PRIMARY, "total", {{"orders_agg", "amount_sum"}}, join_on("orders_agg", cust, cust)),
                     copied(PRIMARY, "notes", {{"notes_agg", "len_sum"}}, join_on("notes_agg", cust, cust)),
                     copied(PRIMARY, "age", {{"dated", "age"}}, join_on("dated", keys, keys))});
    for (const auto& t : {primary, lookup, orders, orders_agg, notes, notes_agg, dated}) add(tables, t);
  }
  std::vector<std::string> left(const std::string& column) const {
    return *primary->columns->at(column)->definition->join->left_keys;
  }
  std::vector<std::string> right(const std::string& column) const {
    return *primary->columns->at(column)->definition->join->right_keys;
  }
};

TEST(MarkCutoffNeeded, StripsThePredictionPointWhereNoTableBelowNeedsIt) {
  MarkSchema s;
  EXPECT_TRUE(DerivationForge::_mark_cutoff_needed(s.tables, s.primary));
  struct Expect {
    TablePtr table;
    bool needed;
    bool keeps_column;
  } expected[] = {{s.primary, true, true},  {s.lookup, false, false}, {s.orders, true, true},
                  {s.orders_agg, true, false}, {s.notes, false, false}, {s.notes_agg, false, false},
                  {s.dated, true, true}};
  for (const auto& e : expected) {
    EXPECT_EQ(s.tables.at(e.table->name)->metadata->value("cutoff_needed", Json()), Json(e.needed)) << e.table->name;
    EXPECT_EQ(e.table->columns->contains(CUTOFF), e.keeps_column) << e.table->name;
  }
  const std::vector<std::string> k{"k"};
  // Every join that was equal loses the key, and so does the rounded one.
  for (const auto* c : {"name_1", "name_2", "name_r"}) {
    EXPECT_EQ(s.left(c), k) << c;
    EXPECT_EQ(s.right(c), k) << c;
  }
  EXPECT_EQ(s.left("total"), (std::vector<std::string>{"cust", CUTOFF}));
  EXPECT_EQ(s.left("notes"), std::vector<std::string>{"cust"});
  EXPECT_EQ(s.right("notes"), std::vector<std::string>{"cust"});
  EXPECT_EQ(s.left("age"), (std::vector<std::string>{"k", CUTOFF}));
  EXPECT_EQ(*s.orders_agg->group_by, (GroupBy{{"orders", "cust"}, {"orders", CUTOFF}}));
  EXPECT_EQ(*s.notes_agg->group_by, (GroupBy{{"notes", "cust"}}));
  // The columns still agree on one join per joined table.
  EXPECT_EQ(*s.primary->columns->at("name_1")->definition->join, *s.primary->columns->at("name_2")->definition->join);
}

TEST(MarkCutoffNeeded, KeyListsSharedBetweenJoinsLoseTheKeyOnce) {
  MarkSchema s;
  const std::vector<std::string> keys{"k", "x", CUTOFF};
  auto shared = join_on("L", keys, keys);
  auto twin = std::make_shared<Join>("L", shared->left_keys, shared->right_keys);
  s.primary->columns->insert_or_assign("a", copied(PRIMARY, "a", {{"L", "name"}}, shared));
  s.primary->columns->insert_or_assign("b", copied(PRIMARY, "b", {{"L", "name"}}, twin));
  s.lookup->columns->insert_or_assign("x", original("L", "x"));
  DerivationForge::_mark_cutoff_needed(s.tables, s.primary);
  EXPECT_EQ(*shared->left_keys, (std::vector<std::string>{"k", "x"}));
  EXPECT_EQ(*twin->right_keys, (std::vector<std::string>{"k", "x"}));
}

TEST(MarkCutoffNeeded, APrimaryTableWithoutNeedKeepsItsColumn) {
  Tables tables;
  auto cutoff_column = Column::create({.dtype = "internal_cutoff", .table_name = PRIMARY, .name = CUTOFF,
                                       .definition = std::make_shared<ColumnDefinition>(Inputs{{PRIMARY, CUTOFF}})});
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "k"), cutoff_column});
  add(tables, primary);
  EXPECT_FALSE(DerivationForge::_mark_cutoff_needed(tables, primary));
  EXPECT_TRUE(primary->columns->contains(CUTOFF));
  EXPECT_EQ((*primary->metadata)["cutoff_needed"], false);
}

TEST(MarkCutoffNeeded, AJoinToAMissingTableFails) {
  MarkSchema s;
  s.tables.erase("L");
  EXPECT_THROW(DerivationForge::_mark_cutoff_needed(s.tables, s.primary), common::KeyError);
}

}  // namespace
}  // namespace torma::vex
