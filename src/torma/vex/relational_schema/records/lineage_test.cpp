// Lineage queries of columns over a small schema:
//   C (child) --aggregated--> A (aggregation table) --joined--> primary table
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/testing_tables.h"

namespace torma::vex {
namespace {

using testing::add;
using testing::data_column;
using testing::FakeTable;
using testing::FakeTables;
using testing::PRIMARY;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

const char* const kTool = "testonly_samples.SampleExtraTool";

ColumnPtr derived(const std::string& table, const std::string& name, Inputs inputs,
                  std::optional<std::string> classname = kTool, JoinPtr join = nullptr) {
  return Column::create({.dtype = "numeric", .table_name = table, .name = name,
                         .definition = std::make_shared<ColumnDefinition>(std::move(inputs),
                                                                          std::move(classname),
                                                                          nullptr, std::move(join))});
}

JoinPtr join_to(const std::string& table) {
  return std::make_shared<Join>(table, std::vector<std::string>{"id"}, std::vector<std::string>{"id"});
}

std::vector<std::string> names(const std::vector<ColumnPtr>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c->table_name + "." + c->name());
  return out;
}

struct Schema {
  FakeTables tables;
  ColumnPtr x, y, f, g, lookup, joined_f, two_inputs, from_lookup;
  Schema() {
    tables["A"] = std::make_shared<FakeTable>("A", true);
    tables["B"] = std::make_shared<FakeTable>("B", true);
    x = data_column("C", "X");
    y = data_column("C", "Y");
    f = derived("A", "F", {{"C", "X"}});
    g = derived("B", "G", {{"A", "F"}});
    lookup = data_column("L", "V");
    joined_f = derived(PRIMARY, "JF", {{"A", "F"}}, std::nullopt, join_to("A"));
    from_lookup = derived(PRIMARY, "JL", {{"L", "V"}}, std::nullopt, join_to("L"));
    // Two inputs that both come from X: X is produced once.
    two_inputs = derived(PRIMARY, "T", {{"A", "F"}, {"C", "X"}});
    for (const auto& c : {x, y, f, g, lookup, joined_f, from_lookup, two_inputs}) add(tables, c);
  }
};

TEST(LineageTest, AcrossTablesEachColumnOnce) {
  Schema s;
  struct Case {
    ColumnPtr column;
    std::vector<std::string> derived_from;
    std::vector<std::string> lineage;
    std::string original;
    bool lookup;
    std::vector<InputPair> inputs;
  };
  const std::vector<Case> cases = {
      {s.lookup, {"L.V"}, {}, "L.V", true, {{"L", "V"}}},
      {data_column(PRIMARY, "P"), {PRIMARY + ".P"}, {}, PRIMARY + ".P", false, {{PRIMARY, "P"}}},
      {s.joined_f, {PRIMARY + ".JF", "A.F", "C.X"}, {"A"}, "C.X", false, {{"C", "X"}}},
      {s.from_lookup, {PRIMARY + ".JL", "L.V"}, {}, "L.V", true, {{"L", "V"}}},
      {s.g, {"B.G", "A.F", "C.X"}, {"B", "A"}, "C.X", false, {{"C", "X"}}},
      {s.two_inputs, {PRIMARY + ".T", "A.F", "C.X"}, {"A"}, PRIMARY + ".T", false,
       {{"C", "X"}, {"C", "X"}}},
  };
  add(s.tables, cases[1].column);
  for (const auto& c : cases) {
    const auto& what = c.column->name();
    EXPECT_EQ(names(c.column->derived_from_columns(s.tables)), c.derived_from) << what;
    EXPECT_EQ(c.column->lineage(s.tables), c.lineage) << what;
    auto original = c.column->original_column(s.tables);
    EXPECT_EQ(original->table_name + "." + original->name(), c.original) << what;
    EXPECT_EQ(c.column->is_lookup_feature(s.tables), c.lookup) << what;
    EXPECT_EQ(c.column->original_input_columns(s.tables), c.inputs) << what;
  }
  // A join copy with a class name is no lookup feature.
  auto computed = derived(PRIMARY, "JC", {{"L", "V"}}, kTool, join_to("L"));
  EXPECT_FALSE(computed->is_lookup_feature(s.tables));
}

TEST(LineageTest, VisitedSetIsShared) {
  Schema s;
  Column::VisitedSet visited{{"A", "F"}};
  EXPECT_EQ(names(s.joined_f->derived_from_columns(MappingTables(s.tables), visited)),
            std::vector<std::string>{PRIMARY + ".JF"});
  EXPECT_TRUE(visited.count({PRIMARY, "JF"}));
  EXPECT_TRUE(s.f->derived_from_columns(MappingTables(s.tables), visited).empty());
}

TEST(LineageTest, RecordCountInputsCanBeLeftOut) {
  Schema s;
  auto counts = derived("A", "N", {{"C", "Y"}});
  counts->definition->classname = "counts.RecordCountAggregator";
  add(s.tables, counts);
  auto above = derived(PRIMARY, "JN", {{"A", "N"}}, std::nullopt, join_to("A"));
  for (const auto& column : {counts, above}) {
    EXPECT_TRUE(column->original_input_columns(s.tables, true).empty()) << column->name();
    EXPECT_EQ(column->original_input_columns(s.tables, false), (std::vector<InputPair>{{"C", "Y"}}))
        << column->name();
  }
}

TEST(LineageTest, MissingTablesAndColumnsAreLookupErrors) {
  Schema s;
  auto orphan = derived(PRIMARY, "O", {{"A", "NOPE"}});
  add(s.tables, orphan);
  // The walk produces what it reached before the missing column.
  std::vector<std::string> seen;
  Column::VisitedSet visited;
  try {
    orphan->derived_from_columns(MappingTables(s.tables), visited, [&](const ColumnPtr& c) {
      seen.push_back(c->name());
      return true;
    });
    FAIL() << "missing column accepted";
  } catch (const common::KeyError& e) {
    EXPECT_EQ(e.message(), "'NOPE'");
  }
  EXPECT_EQ(seen, std::vector<std::string>{"O"});
  FakeTables without_c = s.tables;
  without_c.erase("C");
  EXPECT_THROW(s.f->original_input_columns(without_c), common::KeyError);
  EXPECT_THROW(s.x->lineage(without_c), common::KeyError);
  EXPECT_THROW(derived(PRIMARY, "E", {})->lineage(s.tables), common::IndexError);
}

}  // namespace
}  // namespace torma::vex
