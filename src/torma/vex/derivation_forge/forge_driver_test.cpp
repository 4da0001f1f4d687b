// The driver without the engine: what a run does with and without a prediction point, how its
// progress range splits, and the lookups a run cannot do without.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/vex/derivation_forge/forge_test_support.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

std::shared_ptr<RelationalSchema> lookup_schema() {
  auto schema = std::make_shared<RelationalSchema>();
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "k", "key"), original(PRIMARY, "pp", "datetime", {{"nunique", 3}})});
  auto other = table({.name = "L", .metadata = std::make_shared<Json>(Json{{"row_count", 4}})},
                     {original("L", "k", "key"), original("L", "size")});
  add(*schema->tables, primary);
  add(*schema->tables, other);
  link(*primary, *other, {"k"}, {"k"}, LOOKUP, LOOKUP);
  (*primary->metadata)["row_count"] = 3;
  return schema;
}

TEST(GenerateCandidates, APredictionPointGivesTheInternalColumnAndRetypesTheUsersColumn) {
  for (const bool with_cutoff : {true, false}) {
    auto schema = lookup_schema();
    common::QuarnJournal journal;
    RecordingProgress progress;
    DerivationForge forge(with_cutoff ? std::optional<std::string>("pp") : std::nullopt, Json::object(), &journal,
                          {"BASIC"}, {}, &progress, 10, 20);
    const auto [result, added] = forge.generate_candidates(*schema);
    EXPECT_EQ(result, schema.get());
    EXPECT_FALSE(added);
    const Table& primary = *schema->tables->at(PRIMARY);
    EXPECT_EQ(primary.columns->contains(CUTOFF), with_cutoff);
    EXPECT_EQ(primary.columns->at("pp")->dtype, with_cutoff ? "cutoff" : "datetime");
    EXPECT_TRUE(primary.columns->contains("L[size]"));
    // The lookup pass reports within [10, 15] (L, then the primary table), the aggregation pass
    // within [15, 20] (the primary table only: its lookup neighbour was the other pass's).
    ASSERT_EQ(progress.reports.size(), 3u);
    const std::vector<double> percents{12.5, 15.0, 17.5};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(progress.reports[i].percent, percents[i]) << i;
      EXPECT_EQ(progress.reports[i].state, "CANDIDATE_GENERATION");
    }
    EXPECT_EQ(progress.reports[0].message, "Generated 2 candidates from table: L");
  }
}

TEST(GenerateCandidates, MissingEntriesStopTheRun) {
  struct Case {
    const char* what;
    std::function<void(RelationalSchema&)> change;
  } cases[] = {
      {"no primary table", [](RelationalSchema& s) { s.tables->erase(PRIMARY); }},
      {"no prediction-point column", [](RelationalSchema& s) { s.tables->at(PRIMARY)->columns->erase("pp"); }},
      {"no distinct count of the prediction point",
       [](RelationalSchema& s) { s.tables->at(PRIMARY)->columns->at("pp")->metadata->erase("nunique"); }},
      {"no row count", [](RelationalSchema& s) { s.tables->at("L")->metadata->erase("row_count"); }},
  };
  for (const auto& c : cases) {
    auto schema = lookup_schema();
    c.change(*schema);
    common::QuarnJournal journal;
    DerivationForge forge(std::string("pp"), Json::object(), &journal, {"BASIC"}, {});
    EXPECT_THROW(forge.generate_candidates(*schema), common::KeyError) << c.what;
  }
}

// primary -> L (lookup) -> C (collection on L.cx): after the run C hangs off the primary table
// on the column that carries L.cx, L and C no longer link, and C is aggregated per primary row.
TEST(GenerateCandidates, CollectionsBehindLookupsMoveToThePrimaryTable) {
  auto schema = lookup_schema();
  Table& lookup = *schema->tables->at("L");
  lookup.columns->insert_or_assign("cx", original("L", "cx", "key"));
  auto items = table({.name = "C", .metadata = std::make_shared<Json>(Json{{"row_count", 9}})},
                     {original("C", "cx", "key"), original("C", "qty", "numeric", {{"nunique", 5}})});
  add(*schema->tables, items);
  link(lookup, *items, {"cx"}, {"cx"}, COLLECTION, LOOKUP);
  common::QuarnJournal journal;
  DerivationForge forge(std::nullopt, Json::object(), &journal, {"BASIC"}, {});
  forge.generate_candidates(*schema);
  const Table& primary = *schema->tables->at(PRIMARY);
  EXPECT_FALSE(lookup.foreign_keys->contains("C"));
  EXPECT_FALSE(items->foreign_keys->contains("L"));
  ASSERT_TRUE(primary.foreign_keys->contains("C"));
  EXPECT_EQ(*(*primary.foreign_keys->at("C").begin())->left_keys, std::vector<std::string>{"L[cx]"});
  EXPECT_TRUE(schema->tables->contains("C (aggregated by {\"L[cx]\"}-{\"cx\"})"));
  bool aggregated = false;
  for (const auto& [name, column] : *primary.columns) aggregated = aggregated || name == "C[qty] (sum)";
  EXPECT_TRUE(aggregated);
}

// Declared columns whose values are all distinct are taken for keys and give no feature; the
// derivation log names each, once, with its table and its number of values. Declared keys
// and columns that give features are not named.
TEST(GenerateCandidates, ColumnsTakenForKeysAreNamedInTheDerivationLog) {
  auto schema = lookup_schema();
  Table& lookup = *schema->tables->at("L");
  lookup.columns->insert_or_assign("population", original("L", "population", "integer", {{"unique", true}, {"nunique", 4}}));
  lookup.columns->insert_or_assign("code", original("L", "code", "categorical", {{"unique", true}, {"nunique", 4}}));
  lookup.columns->insert_or_assign("rank", original("L", "rank", "integer", {{"nunique", 3}}));
  (*lookup.columns->at("k")->metadata)["unique"] = true;
  auto items = table({.name = "C", .metadata = std::make_shared<Json>(Json{{"row_count", 9}})},
                     {original("C", "k", "key"), original("C", "item_id", "integer", {{"unique", true}, {"nunique", 9}}),
                      original("C", "qty", "numeric", {{"nunique", 5}})});
  add(*schema->tables, items);
  link(*schema->tables->at(PRIMARY), *items, {"k"}, {"k"}, COLLECTION, LOOKUP);
  common::QuarnJournal journal(std::string("customers"));
  DerivationForge forge(std::nullopt, Json::object(), &journal, {"BASIC"}, {});
  forge.generate_candidates(*schema);
  const Table& primary = *schema->tables->at(PRIMARY);
  EXPECT_TRUE(primary.columns->contains("L[rank]"));
  EXPECT_FALSE(primary.columns->contains("L[population]"));
  const std::string text = journal.to_text();
  std::vector<std::string> lines;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string line = text.substr(from, end - from);
    if (line.find("taken for a key") != std::string::npos) lines.push_back(line);
    from = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Column code of dataset L gives no feature: its 4 values are all distinct, so it is taken for a key",
                       "Column item_id of dataset C gives no feature: its 9 values are all distinct, so it is taken for a key",
                       "Column population of dataset L gives no feature: its 4 values are all distinct, so it is taken for "
                       "a key"}))
      << text;
}

}  // namespace
}  // namespace torma::vex
