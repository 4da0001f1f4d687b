// The pruning driver on small frames: which columns stay, the events of each reason, and the
// rewriting of summarized categoricals.
#include "torma/vex/column_culling/column_culling.h"

#include <gtest/gtest.h>

#include <limits>

#include "torma/common/error.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;
using engine::Value;
using namespace table_testing;
using Names = std::vector<std::string>;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const std::string SUMMARIZER = "counts.ValueCounts2TextTransformer";

std::vector<std::string> lines(const common::QuarnJournal& journal) {
  std::vector<std::string> out;
  const std::string text = journal.to_text();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(RunColumnCulling, DropsConstantAndDuplicateColumnsWithOneEventEach) {
  Frame df({Series::int64("id", {1, 1, 1}),                       // special and constant: stays
            Series::float64("gone", {NaN, NaN, NaN}),              // one value counting missing
            Series::float64("one_and_missing", {2, NaN, 2}),       // two values: stays
            Series::int64("x_TORMA_DUMMY", {0, 0, 0}),             // dummy: stays
            Series::float64("b", {1, 2, 3}),
            Series::int64("a", {1, 2, 3}),                          // b duplicates a
            Series::int64("constant", {5, 5, 5})});
  common::QuarnJournal journal;
  const auto kept = run_column_culling(df, {"id"}, {.quarn_journal = &journal});
  EXPECT_EQ(kept, (Names{"id", "one_and_missing", "x_TORMA_DUMMY", "a"}));
  EXPECT_EQ(lines(journal), (Names{"Feature b was removed because it is a duplicate of a",
                                  "Feature constant was removed because it is not informative",
                                  "Feature gone was removed because it is not informative"}));
  // Without a journal the events go nowhere, and the result is the same.
  EXPECT_EQ(run_column_culling(df, {"id"}), kept);
}

TEST(RunColumnCulling, AFrameWithoutRowsKeepsOnlyDummiesAndSpecialFeatures) {
  Frame df({Series::int64("id", {}), Series::float64("f", {}), Series::object("TORMA_DUMMY_x", {})});
  common::QuarnJournal journal;
  EXPECT_EQ(run_column_culling(df, {"id"}, {.quarn_journal = &journal}), (Names{"id", "TORMA_DUMMY_x"}));
  EXPECT_EQ(lines(journal), (Names{"Feature f was removed because it is not informative"}));
}

// A primary table with summarized categoricals: two count columns of one table and one built
// on token counts.
TablePtr summarized_table() {
  auto summarized = [](const std::string& name, const std::string& input) {
    return derived(PRIMARY, name, {{PRIMARY, input}}, {.templ = "{}", .classname = SUMMARIZER}, "level_counts");
  };
  return table({.name = PRIMARY},
               {original(PRIMARY, "id"), original(PRIMARY, "cat", "categorical"),
                original(PRIMARY, "tokens", "token_counts"), summarized("counts_a", "cat"),
                summarized("counts_b", "cat"), summarized("single", "cat"), summarized("of_tokens", "tokens")});
}

TEST(RunColumnCulling, SortsTheKeysOfSummarizedCategoricalsAndDropsSingleKeyCounts) {
  const auto primary = summarized_table();
  Frame df({Series::int64("id", {1, 2, 3}),
            Series::object("counts_a", {Value(R"({"b": 1, "a": 2})"), Value(), Value(R"({"c": 3})")}),
            Series::object("counts_b", {Value(R"({"a":2,"b":1})"), Value(), Value(R"({"c": 3})")}),
            Series::object("single", {Value(R"({"x": 1, "x==Missing==": 2})"), Value(R"({"y": 1})"), Value("")}),
            Series::object("of_tokens", {Value(R"({"t": 1})"), Value(R"({"u": 1})"), Value(R"({"v": {"z": 1, "y": 2}})")})});
  common::QuarnJournal journal;
  const Tables tables{{PRIMARY, primary}};
  const auto kept = run_column_culling(
      df, {"id"}, {.quarn_journal = &journal, .primary_table_meta = primary.get(), .tables = &tables,
                   .summarizer_classname = SUMMARIZER});
  EXPECT_EQ(kept, (Names{"id", "counts_a", "of_tokens"}));
  EXPECT_EQ(df["counts_a"].at(0).as_string(), R"({"a": 2, "b": 1})");
  EXPECT_TRUE(df["counts_a"].is_missing(1));
  // Nested objects are sorted too; the single-key column is not rewritten.
  EXPECT_EQ(df["of_tokens"].at(2).as_string(), R"({"v": {"y": 2, "z": 1}})");
  EXPECT_EQ(df["single"].at(0).as_string(), R"({"x": 1, "x==Missing==": 2})");
  EXPECT_EQ(lines(journal), (Names{"Feature counts_b was removed because it is a duplicate of counts_a",
                                  "Feature single was removed because it is redundant with row count features"}));
}

TEST(RunColumnCulling, ACountColumnWithoutTextsIsSingleKeyAndAllMissingAlsoNotInformative) {
  const auto primary = summarized_table();
  Frame df({Series::int64("id", {1, 2}), Series::float64("counts_a", {std::nan(""), std::nan("")}),
            Series::object("counts_b", {Value(R"({"a": 1, "b": 2})"), Value()}),
            Series::object("single", {Value(R"({"a": 1, "b": 2})"), Value(R"({"c": 1})")}),
            Series::object("of_tokens", {Value(), Value(R"({"t": 1})")})});
  common::QuarnJournal journal;
  const auto kept = run_column_culling(
      df, {"id"}, {.quarn_journal = &journal, .primary_table_meta = primary.get(), .summarizer_classname = SUMMARIZER});
  EXPECT_EQ(kept, (Names{"id", "counts_b", "single", "of_tokens"}));
  EXPECT_EQ(lines(journal), (Names{"Feature counts_a was removed because it is not informative",
                                  "Feature counts_a was removed because it is redundant with row count features"}));
}

TEST(RunColumnCulling, BadJsonInASummarizedCategoricalFailsBeforeAnyEvent) {
  const auto primary = summarized_table();
  Frame df({Series::int64("id", {1, 2}), Series::object("counts_a", {Value(R"({"a": 1, "b": 2})"), Value("{oops")}),
            Series::object("counts_b", {Value(), Value()}), Series::object("single", {Value(), Value()}),
            Series::object("of_tokens", {Value(), Value()}), Series::int64("constant", {1, 1})});
  common::QuarnJournal journal;
  EXPECT_THROW(run_column_culling(df, {"id"}, {.quarn_journal = &journal, .primary_table_meta = primary.get(),
                                               .summarizer_classname = SUMMARIZER}),
               common::ValueError);
  EXPECT_TRUE(journal.events().empty());
}

TEST(RunColumnCulling, TooSmallWindowsAndRedundantCategoricalsAreLogged) {
  // An added window whose counts are 0 on most rows: its count and sum go, the count being
  // constant gets both events.
  Tables tables;
  const Names keys{"customer_id"};
  const Duration added = Duration::create({7, "DAY"}, false);
  add(tables, table({.name = "orders"}, {original("orders", "customer_id"), original("orders", "amount")}));
  add(tables, table({.name = "agg7", .group_by = GroupBy{{"orders", "customer_id"}}},
                    {derived("agg7", "count", {{"orders", "amount"}}, {.templ = "count({})"}, "record_counts",
                             Json::object(), nullptr, added)}));
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "id"), original(PRIMARY, "colour", "categorical"),
                        original(PRIMARY, "shade", "categorical"), original(PRIMARY, "note", "text"),
                        copied(PRIMARY, "count7", {{"agg7", "count"}}, join_on("agg7", keys, keys), "record_counts",
                               Json::object(), added)});
  add(tables, primary);
  // shade re-encodes colour; note has the same classes but is free text, so it is not compared.
  const std::vector<Value> colours{Value("red"), Value("blue"), Value("red"), Value("blue"), Value("red"),
                                   Value("red"), Value("blue"), Value("red"), Value("blue"), Value("red")};
  std::vector<Value> shades, notes;
  for (const auto& c : colours) {
    shades.emplace_back(c.as_string() == "red" ? "dark red" : "light blue");
    notes.emplace_back(c.as_string() + " note");
  }
  Frame df({Series::int64("id", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Series::object("colour", colours),
            Series::object("shade", shades), Series::object("note", notes),
            Series::float64("count7", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  common::QuarnJournal journal;
  const auto kept = run_column_culling(df, {"id"}, {.quarn_journal = &journal, .primary_table_meta = primary.get(),
                                                    .tables = &tables, .summarizer_classname = SUMMARIZER});
  // Of the two encodings the one with longer texts stays.
  EXPECT_EQ(kept, (Names{"id", "shade", "note"}));
  EXPECT_EQ(lines(journal),
            (Names{"Feature colour was removed because it is a duplicate of shade",
                   "Feature count7 was removed because it is derived from a too small feature derivation window",
                   "Feature count7 was removed because it is not informative"}));
}

TEST(HasMoreThanOneKey, CountsKeyEndsOnOneLineOutsideTheMissingKey) {
  struct Case {
    std::vector<Value> values;
    bool expected;
  };
  const std::vector<Case> cases{
      {{Value(R"({"a": 1})"), Value()}, false},
      {{Value(R"({"a": 1, "b": 2})")}, true},
      {{Value(R"({"a": 1, "a==Missing==": 2})")}, false},
      {{Value(R"({"a==Missing==": 1, "b": 2, "c": 3})")}, true},
      {{Value("{\"a\": 1,\n\"b\": 2}")}, false},
      {{Value(3), Value(R"({"a": 1})")}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(has_more_than_one_key(Series::object("c", cases[i].values)), cases[i].expected) << i;
  }
  EXPECT_FALSE(has_more_than_one_key(Series::float64("c", {NaN})));
}

TEST(SortKeysJsonDict, WritesSortedKeysAsPythonDoes) {
  EXPECT_EQ(sort_keys_json_dict(Value(R"({"é": 1.0, "a": [2, {"z": null, "b": NaN}]})")).as_string(),
            R"({"a": [2, {"b": NaN, "z": null}], "\u00e9": 1.0})");
  EXPECT_TRUE(sort_keys_json_dict(Value()).is_missing());
  EXPECT_EQ(sort_keys_json_dict(Value("")).as_string(), "");
  EXPECT_THROW(sort_keys_json_dict(Value("{")), common::ValueError);
}

TEST(FilterCategoricalFeatures, KeepsObjectColumnsOfFewDistinctValuesThatAreNotText) {
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "nine", "categorical"), original(PRIMARY, "eight", "categorical"),
                                           original(PRIMARY, "text", "text"), original(PRIMARY, "num")});
  auto values = [](int distinct) {
    std::vector<Value> v;
    for (int i = 0; i < 10; ++i) v.emplace_back(std::to_string(std::min(i, distinct - 1)));
    return v;
  };
  const Frame df({Series::object("nine", values(9)), Series::object("eight", values(8)),
                  Series::object("text", values(2)), Series::int64("num", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(filter_categorical_features(df, primary.get()).columns(), (Names{"eight"}));
  EXPECT_EQ(filter_categorical_features(df, nullptr).columns(), (Names{"eight", "text"}));
}

}  // namespace
}  // namespace torma::vex
