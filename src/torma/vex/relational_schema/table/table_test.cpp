// The Table record, its dict form and its per-category statistics queries.
#include "torma/vex/relational_schema/table/table.h"

#include <gtest/gtest.h>

#include <cmath>

#include "torma/common/logging.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using namespace table_testing;

// The lookup that ignores case sees keys added after its first use, and none that were erased.
TEST(OrderedMapTest, FindIgnoringCaseFollowsAddedAndErasedKeys) {
  OrderedMap<int> m{{"Amount", 1}, {"count of TRUE", 2}};
  const auto key_of = [&](const std::string& key) {
    const auto it = m.find_ignoring_case(key);
    return it == m.end() ? std::string("-") : it->first;
  };
  EXPECT_EQ(key_of("amount"), "Amount");
  EXPECT_EQ(key_of("COUNT OF true"), "count of TRUE");
  EXPECT_EQ(key_of("amounts"), "-");
  m["AMOUNTS"] = 3;
  EXPECT_EQ(key_of("amounts"), "AMOUNTS");
  m.erase("Amount");
  EXPECT_EQ(key_of("amount"), "-");
  EXPECT_EQ(key_of("Amounts"), "AMOUNTS");
  EXPECT_EQ(key_of("count of true"), "count of TRUE");
}

TEST(TableRecordTest, EmptyMappingsAreReplacedGivenOnesShared) {
  auto given_keys = std::make_shared<ForeignKeys>();
  auto given_meta = std::make_shared<Json>(Json::object());
  Table empty({.name = "t", .foreign_keys = given_keys, .metadata = given_meta});
  EXPECT_NE(empty.foreign_keys, given_keys);
  EXPECT_NE(empty.metadata, given_meta);
  EXPECT_TRUE(empty.metadata->is_object());

  (*given_keys)["other"].insert(std::make_shared<Relationship>(std::vector<std::string>{"a"},
                                                               std::vector<std::string>{"b"},
                                                               std::string("one-to-one")));
  (*given_meta)["row_count"] = 3;
  auto columns = std::make_shared<ColumnMap>();
  Table shared({.name = "t", .columns = columns, .foreign_keys = given_keys, .metadata = given_meta});
  EXPECT_EQ(shared.foreign_keys, given_keys);
  EXPECT_EQ(shared.metadata, given_meta);
  EXPECT_EQ(shared.columns, columns);
  EXPECT_EQ(shared.is_user_defined_table, std::optional<bool>(false));
}

TEST(TableRecordTest, DerivedNames) {
  struct Case {
    std::string name;
    std::optional<GroupBy> group_by;
    std::optional<std::string> raw;
    std::string original;
    bool primary;
  };
  const std::vector<Case> cases = {
      {"orders", std::nullopt, std::nullopt, "orders", false},
      {"orders", std::nullopt, std::string(""), "orders", false},
      {"orders_2", std::nullopt, std::string("sales_2019"), "sales_2019", false},
      {"agg", GroupBy{{"orders", "customer_id"}}, std::string("sales_2019"), "orders", false},
      {PRIMARY, std::nullopt, std::nullopt, PRIMARY, true},
      {PRIMARY + " ", std::nullopt, std::nullopt, PRIMARY + " ", false},
  };
  for (const auto& c : cases) {
    Table t({.name = c.name, .group_by = c.group_by, .raw_table_name = c.raw});
    EXPECT_EQ(t.original_table_name(), c.original) << c.name;
    EXPECT_EQ(t.is_primary(), c.primary) << c.name;
    EXPECT_EQ(t.fullname(), c.name);
  }
  EXPECT_EQ(Table({.name = "orders"}).repr(), "Table <orders>");
  EXPECT_THROW(Table({.name = "a", .group_by = GroupBy{}}).original_table_name(), common::IndexError);
}

TEST(TableRecordTest, AddColumnReplacesInPlaceWithOneWarning) {
  auto t = table({.name = "t"}, {original("t", "a"), original("t", "b")});
  Json extras = {{"pid", 7}};
  common::LogCapture capture("torma.vex.relational_schema");
  auto replacement = original("t", "a", "categorical");
  t->add_column(replacement, &extras);
  t->add_column(original("t", "c"));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "Overwriting existing column: a");
  EXPECT_EQ(capture.records()[0].level, common::WARNING);
  EXPECT_EQ(capture.records()[0].extras["pid"], 7);
  EXPECT_EQ(t->columns->keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t->columns->at("a"), replacement);
}

ColumnPtr date_column(const std::string& name, double median) {
  return original("t", name, "datetime", Json{{"median", median}});
}

std::vector<std::pair<std::string, std::vector<std::string>>> pair_names(const Table& t) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [key, list] : t.get_duration_pairs()) {
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c->name());
    out.emplace_back(key, names);
  }
  return out;
}

TEST(TableRecordTest, DurationPairs) {
  using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(pair_names(*table({.name = "t"}, {date_column("a", 3), date_column("b", 1), date_column("c", 2),
                                               date_column(CUTOFF, 0), original("t", "n")})),
            (Pairs{{"b", {"a", "c"}}, {"c", {"a"}}}));
  EXPECT_EQ(pair_names(*table({.name = "t"}, {date_column("x", 5), date_column("y", 5)})),
            (Pairs{{"y", {"x"}}}));
  EXPECT_TRUE(table({.name = "t"}, {date_column("only", 1)})->get_duration_pairs().empty());

  std::vector<ColumnPtr> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(date_column("d" + std::to_string(i), i));
  auto t10 = table({.name = "t"}, ten);
  std::size_t pairs = 0;
  for (const auto& [key, list] : t10->get_duration_pairs()) pairs += list.size();
  EXPECT_EQ(pairs, 45u);
  ten.push_back(date_column("d10", 10));
  EXPECT_TRUE(table({.name = "t"}, ten)->get_duration_pairs().empty());

  // Memoised: a later date column does not show.
  auto t = table({.name = "t"}, {date_column("a", 1), date_column("b", 2)});
  EXPECT_EQ(t->get_duration_pairs().size(), 1u);
  t->add_column(date_column("c", 0));
  EXPECT_EQ(pair_names(*t), (Pairs{{"a", {"b"}}}));

  // A paired column without median fails.
  auto bad = table({.name = "t"}, {date_column("a", 1), original("t", "b", "datetime")});
  EXPECT_THROW(bad->get_duration_pairs(), common::KeyError);
}

TEST(TableRecordTest, HasCollection) {
  auto rel = [](const char* kind) {
    return std::make_shared<Relationship>(std::vector<std::string>{"k"}, std::vector<std::string>{"k"},
                                          std::string(kind));
  };
  const std::string many(common::Relationships::FK_COLLECTION_RELATION);
  const std::string one(common::Relationships::FK_LOOKUP_RELATION);
  Tables tables;
  auto make = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> links) {
    auto keys = std::make_shared<ForeignKeys>();
    for (const auto& [other, kind] : links) (*keys)[other].insert(rel(kind.c_str()));
    auto t = std::make_shared<Table>(TableArgs{.name = name, .foreign_keys = keys});
    add(tables, t);
    return t;
  };
  auto target = make("target", {});
  auto self_only = make("self", {{"self", many}});
  auto a = make("a", {{"b", one}});
  auto b = make("b", {{"a", one}});
  auto lookup_only = make("lookup", {{"target", one}});
  auto via = make("via", {{"target", one}, {"collector", one}});
  auto collector = make("collector", {{"target", many}});
  auto missing = make("missing", {{"nowhere", one}});

  EXPECT_FALSE(self_only->has_collection(tables, *target));
  EXPECT_FALSE(a->has_collection(tables, *target));
  EXPECT_FALSE(lookup_only->has_collection(tables, *target));
  EXPECT_TRUE(via->has_collection(tables, *target));
  EXPECT_TRUE(collector->has_collection(tables, *target));
  std::set<std::string> path{"collector"};
  EXPECT_FALSE(collector->has_collection(tables, *target, &path));
  EXPECT_THROW(missing->has_collection(tables, *target), common::KeyError);
}

TEST(TableRecordTest, UpdateLoggingExtras) {
  Json with_pid = {{"pid", 1}};
  Table::update_logging_extras(&with_pid, "FEATURE_EXTRACTION");
  EXPECT_EQ(with_pid, (Json{{"pid", 1}, {"state", "FEATURE_EXTRACTION"}}));
  Json empty = Json::object();
  Table::update_logging_extras(&empty, "FEATURE_EXTRACTION");
  EXPECT_TRUE(empty.empty());
  EXPECT_NO_THROW(Table::update_logging_extras(nullptr, "FEATURE_EXTRACTION"));
}

TEST(TableRecordTest, NullReplacementTexts) {
  struct Case {
    Json value;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {std::nan(""), "CAST('NaN' AS DOUBLE)"},
      {-INFINITY, "CAST('-Infinity' AS DOUBLE)"},
      {true, "true"},
      {"it's", "'it\\'s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(null_replacement_sql(c.value), c.sql) << c.value.dump();
  EXPECT_THROW(null_replacement_sql(Json::array({1})), common::ValueError);
}

// ---- Dict form ----------------------------------------------------------------------------

TablePtr sample_table() {
  auto keys = std::make_shared<ForeignKeys>();
  (*keys)["orders"].insert(std::make_shared<Relationship>(std::vector<std::string>{"id"},
                                                          std::vector<std::string>{"customer_id"},
                                                          std::string(common::Relationships::FK_COLLECTION_RELATION),
                                                          false));
  return table({.name = "customers",
                .foreign_keys = keys,
                .time_index = std::vector<std::string>{"signup"},
                .cutoff_rounding = Duration::create({1, "DAY"}),
                .metadata = std::make_shared<Json>(Json{{"row_count", 4}}),
                .fdw_windows = std::vector<Duration>{days(30)},
                .bhg = GapList{days(7), std::nullopt},
                .raw_table_name = std::string("raw_customers"),
                .join_by = std::vector<std::string>{"id"}},
               {original("customers", "id"), original("customers", "signup", "datetime")});
}

TEST(TableDictTest, KeyOrderAndValues) {
  const Json form = sample_table()->to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : form.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "group_by", "columns", "foreign_keys", "time_index",
                                            "metadata", "fdw_windows", "bhg", "cutoff_rounding",
                                            "raw_table_name", "join_by", "is_user_defined_table"}));
  EXPECT_EQ(form["bhg"], Json::array({days(7).to_dict(), nullptr}));
  EXPECT_EQ(form["fdw_windows"], Json::array({days(30).to_dict()}));
  EXPECT_EQ(form["foreign_keys"]["orders"][0]["right_keys"], Json::array({"customer_id"}));
  EXPECT_EQ(form["is_user_defined_table"], false);
  EXPECT_EQ(form["columns"]["signup"]["dtype"], "datetime");
}

TEST(TableDictTest, WindowsAndGapsRoundTrip) {
  struct Case {
    std::optional<std::vector<Duration>> windows;
    TableGap gap;
    Json windows_form;
    Json gap_form;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::monostate{}, nullptr, nullptr},
      {std::vector<Duration>{}, GapList{}, nullptr, Json::array()},
      {std::vector<Duration>{days(30), days(60)}, days(7), Json::array({days(30).to_dict(), days(60).to_dict()}),
       days(7).to_dict()},
      {std::nullopt, GapList{days(7), std::nullopt}, nullptr, Json::array({days(7).to_dict(), nullptr})},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<Table>(TableArgs{.name = "t", .fdw_windows = c.windows, .bhg = c.gap});
    const Json form = t->to_dict();
    EXPECT_EQ(form["fdw_windows"], c.windows_form);
    EXPECT_EQ(form["bhg"], c.gap_form);
    auto back = Table::from_dict(form);
    EXPECT_EQ(back->to_dict(), form);
    if (!c.windows || c.windows->empty()) {
      EXPECT_FALSE(back->fdw_windows.has_value());
    }
    EXPECT_EQ(back->bhg, c.gap);
  }
}

TEST(TableDictTest, FullRoundTripIsStable) {
  const Json form = sample_table()->to_dict();
  auto back = Table::from_dict(form);
  EXPECT_EQ(back->to_dict(), form);
  EXPECT_EQ(back->columns->keys(), (std::vector<std::string>{"id", "signup"}));
  EXPECT_EQ(back->cutoff_rounding, Duration::create({1, "DAY"}));
}

TEST(TableDictTest, OptionalEntriesAbsentReadAsNone) {
  Json form = sample_table()->to_dict();
  for (const char* key : {"fdw_windows", "bhg", "cutoff_rounding", "raw_table_name", "join_by",
                          "is_user_defined_table"}) {
    form.erase(key);
  }
  auto t = Table::from_dict(form);
  EXPECT_FALSE(t->fdw_windows);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t->bhg));
  EXPECT_FALSE(t->cutoff_rounding);
  EXPECT_FALSE(t->raw_table_name);
  EXPECT_FALSE(t->join_by);
  EXPECT_FALSE(t->is_user_defined_table.has_value());
}

TEST(TableDictTest, MissingRequiredEntryNamesIt) {
  for (const char* key : {"name", "group_by", "columns", "foreign_keys", "time_index", "metadata"}) {
    Json form = sample_table()->to_dict();
    form.erase(key);
    try {
      Table::from_dict(form, false);
      ADD_FAILURE() << key;
    } catch (const common::KeyError& e) {
      EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
    }
  }
  Json form = sample_table()->to_dict();
  form["metadata"] = Json::object();
  EXPECT_TRUE(Table::from_dict(form)->metadata->empty());
}

TEST(TableDictTest, EqualRelationshipsMergeFirstWins) {
  Json form = sample_table()->to_dict();
  Json second = form["foreign_keys"]["orders"][0];
  second["ambiguous"] = true;
  form["foreign_keys"]["orders"].push_back(second);
  auto t = Table::from_dict(form);
  const auto& set = t->foreign_keys->at("orders");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ((*set.begin())->ambiguous, std::optional<bool>(false));
}

TEST(TableDictTest, ColumnKeyKeptEvenWhenNameDiffers) {
  Json form = sample_table()->to_dict();
  form["columns"]["renamed"] = form["columns"]["id"];
  form["columns"].erase("id");
  auto t = Table::from_dict(form);
  EXPECT_EQ(t->columns->keys(), (std::vector<std::string>{"signup", "renamed"}));
  EXPECT_EQ(t->to_dict()["columns"].contains("renamed"), true);
}

TEST(TableDictTest, SchemaCheckOnlyWhenAsked) {
  Json form = sample_table()->to_dict();
  form["unexpected"] = 1;
  EXPECT_THROW(Table::from_dict(form), common::Error);
  EXPECT_NO_THROW(Table::from_dict(form, false));
}

TEST(TableDictTest, DeepCopyKeepsFormAndSharing) {
  auto t = sample_table();
  auto shared_keys = make_keys({"id"});
  auto j1 = std::make_shared<Join>("orders", shared_keys, shared_keys);
  t->add_column(copied("customers", "c1", {{"orders", "amount"}}, j1));
  t->add_column(copied("customers", "c2", {{"orders", "amount"}}, j1));
  auto copy = t->clone();
  EXPECT_EQ(copy->to_dict(), t->to_dict());
  EXPECT_NE(copy->columns, t->columns);
  const auto& c1 = copy->columns->at("c1")->definition->join;
  EXPECT_NE(c1, j1);
  EXPECT_EQ(c1, copy->columns->at("c2")->definition->join);
}

// ---- Per-category statistics queries -----------------------------------------------------

TEST(TableCatstatsTest, PairsAndCategoricalSet) {
  auto t = table({.name = "t", .metadata = std::make_shared<Json>(Json{
                                   {"catstats_pairs", Json::array({Json::array({"n1", "cat"}),
                                                                   Json::array({"n2", "cat"})})}})},
                 {original("t", "n1"), original("t", "n2"), original("t", "cat", "categorical")});
  const auto& pairs = t->columns_for_categorical_stats();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].first, t->columns->at("n2"));
  ASSERT_EQ(t->cat_columns_for_categorical_stats().size(), 1u);
  EXPECT_EQ(t->cat_columns_for_categorical_stats()[0], t->columns->at("cat"));
  // Memoised: pairs added later do not show.
  (*t->metadata)["catstats_pairs"].push_back(Json::array({"n1", "n2"}));
  EXPECT_EQ(t->columns_for_categorical_stats().size(), 2u);
  EXPECT_EQ(t->cat_columns_for_categorical_stats().size(), 1u);

  auto none = table({.name = "t"}, {original("t", "n1")});
  EXPECT_TRUE(none->columns_for_categorical_stats().empty());
  EXPECT_TRUE(none->cat_columns_for_categorical_stats().empty());
  auto bad = table({.name = "t", .metadata = std::make_shared<Json>(Json{
                                     {"catstats_pairs", Json::array({Json::array({"n1", "gone"})})}})},
                   {original("t", "n1")});
  EXPECT_THROW(bad->columns_for_categorical_stats(), common::KeyError);
}

TEST(TableCatstatsTest, SummarizedCategoricalColumns) {
  const std::string summarizer = "counts.ValueCounts2TextTransformer";
  auto t = table({.name = "t"},
                 {original("t", "tokens", "token_counts"), original("t", "cat", "categorical"),
                  derived("t", "s_tokens", {{"t", "tokens"}, {"t", "no_such_column"}}, {.templ = "f({})", .classname = summarizer}),
                  derived("t", "s_cat", {{"t", "cat"}}, {.templ = "f({})", .classname = summarizer}),
                  derived("t", "other", {{"t", "cat"}}, {.templ = "g({})"})});
  auto [all, not_tokens] = t->get_summarized_categorical_columns(summarizer);
  EXPECT_EQ(all, (std::vector<std::string>{"s_tokens", "s_cat"}));
  EXPECT_EQ(not_tokens, (std::vector<std::string>{"s_cat"}));
  auto plain = table({.name = "t"}, {original("t", "x")});
  EXPECT_TRUE(plain->get_summarized_categorical_columns(summarizer).first.empty());
}

}  // namespace
}  // namespace torma::vex
