// Tool selection, aggregated and lookup features, and the derived tables that carry them.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

ColumnPtr with_nunique(ColumnPtr column, Json nunique) {
  (*column->metadata)["nunique"] = nunique;
  return column;
}

TEST(IsValidForValueCounts, ComparesDistinctValuesPerGroupWithTheLimit) {
  const auto cutoff_key = Column::create({.dtype = "internal_cutoff", .table_name = "orders", .name = CUTOFF,
                                          .definition = std::make_shared<ColumnDefinition>(Inputs{{"orders", CUTOFF}})});
  struct Case {
    const char* what;
    Json column_nunique;  // null: absent
    std::vector<Json> keys;  // null: absent
    bool with_cutoff_key;
    bool valid;
  } cases[] = {
      {"20 per group", 100, {5}, false, true},
      {"exactly the limit", 100, {2}, false, false},
      {"two keys multiply", 200, {2, 3}, false, true},
      {"no keys", 49, {}, false, true},
      {"no keys, many values", 50, {}, false, false},
      {"a key with no distinct values counts as one", 60, {0}, false, false},
      {"a fractional product counts as one", 60, {0.5}, false, false},
      {"a key without a count", 1000, {nullptr}, false, true},
      {"a column without a count", nullptr, {1}, false, true},
      {"float counts", 100.0, {4.0}, false, true},
      // The prediction-point key has no count and does not divide the values.
      {"the prediction-point key is left out", 1000, {2}, true, false},
      {"only the prediction-point key", 40, {}, true, true},
  };
  for (const auto& c : cases) {
    auto column = original("orders", "cat", "categorical");
    if (!c.column_nunique.is_null()) with_nunique(column, c.column_nunique);
    std::vector<ColumnPtr> keys;
    for (const auto& n : c.keys) {
      auto key = original("orders", "k" + std::to_string(keys.size()), "key");
      if (!n.is_null()) with_nunique(key, n);
      keys.push_back(key);
    }
    if (c.with_cutoff_key) keys.push_back(cutoff_key);
    EXPECT_EQ(DerivationForge::is_valid_for_value_counts(*column, keys), c.valid) << c.what;
  }
}

struct AggregatorSelection : ::testing::Test {
  Armory armory{std::vector<std::string>{"BASIC"}, forge::effective_settings(nullptr)};
  TablePtr agg = table({.name = "orders_agg", .group_by = GroupBy{{"orders", "cust"}}}, {});
  std::vector<std::string> names(const ColumnPtr& column, const std::vector<ColumnPtr>& keys) {
    ToolArguments extra{{"fdw_meta", Duration::create({-30, "DAY"})}, {"bhg_meta", Json(nullptr)}};
    std::vector<std::string> out;
    for (const auto& tool : DerivationForge::get_aggregators(armory, *agg, *column, "", keys, nullptr, extra)) {
      out.push_back(tool->get_class_name());
    }
    return out;
  }
};

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(AggregatorSelection, KeepsEitherValueCountsOrTheDistinctCount) {
  const auto key = with_nunique(original("orders", "cust", "key"), 5);
  const auto few = names(with_nunique(original("orders", "cat", "categorical"), 10), {key});
  EXPECT_TRUE(holds(few, "counts.ValueCountsAggregator"));
  EXPECT_FALSE(holds(few, "counts.CountDistinctAggregator"));
  const auto many = names(with_nunique(original("orders", "cat", "categorical"), 1000), {key});
  EXPECT_FALSE(holds(many, "counts.ValueCountsAggregator"));
  EXPECT_TRUE(holds(many, "counts.CountDistinctAggregator"));
}

TEST_F(AggregatorSelection, AColumnWithOneValueGetsNothingAndNoRecord) {
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  for (const Json one : {Json(1), Json(1.0)}) {
    EXPECT_TRUE(names(with_nunique(original("orders", "amount"), one), {}).empty());
  }
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_FALSE(names(with_nunique(original("orders", "amount"), 2), {}).empty());
}

TEST_F(AggregatorSelection, EachToolHoldsItsOwnWindowAndAnUnusedColumnIsLogged) {
  ToolArguments extra{{"fdw_meta", Duration::create({-30, "DAY"})}, {"bhg_meta", Json(nullptr)}};
  const auto tools =
      DerivationForge::get_aggregators(armory, *agg, *original("orders", "amount"), "", {}, nullptr, extra);
  ASSERT_GE(tools.size(), 2u);
  EXPECT_NE(tools[0]->parameters()->duration("fdw_meta"), tools[1]->parameters()->duration("fdw_meta"));
  EXPECT_EQ(*tools[0]->parameters()->duration("fdw_meta"), Duration::create({-30, "DAY"}));
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  const TablePtr plain = table({.name = "orders"}, {});  // no group-by: no aggregator applies
  EXPECT_TRUE(
      DerivationForge::get_aggregators(armory, *plain, *original("orders", "amount"), "", {}, nullptr, extra).empty());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"* feature not used amount (numeric)"});
}

TEST(RenameColumnWithFdw, PutsTheWindowIntoTheLastOperation) {
  const std::string w = common::hex_encode_fdw_name("30 days");
  struct Case {
    std::string safe_name, renamed;
  } cases[] = {
      {"c{61} (sum)", "c{61}  (" + w + " sum)"},
      {"c{61} (sum) (latest)", "c{61}  (" + w + " sum) (latest)"},
      {"c{61} (a}b)", "c{61} (a}b) (" + w + ")"},
      {"c{61}", "c{61} (" + w + ")"},
      {"c{61} ()", "c{61} () (" + w + ")"},
      {"c{61} (x (y))", "c{61} (x (y)) (" + w + ")"},
      {"c{61} (x (y)", "c{61}  (" + w + " x (y)"},
  };
  for (const auto& c : cases) {
    auto column = derived("orders_agg", c.safe_name, {{"orders", "a"}}, {.templ = "sum({})"}, "numeric",
                          Json::object(), nullptr, Duration::create({-30, "DAY"}));
    column->set_name(c.safe_name);
    const auto renamed = DerivationForge::rename_column_with_fdw(column);
    EXPECT_EQ(renamed->safe_name, c.renamed) << c.safe_name;
    EXPECT_NE(renamed, column);
    EXPECT_EQ(column->safe_name, c.safe_name);
  }
  auto windowless = derived("orders_agg", "c{61} (sum)", {{"orders", "a"}}, {.templ = "sum({})"});
  EXPECT_EQ(DerivationForge::rename_column_with_fdw(windowless), windowless);
  auto named = derived("orders_agg", "c{61} (" + w + " sum)", {{"orders", "a"}}, {.templ = "sum({})"}, "numeric",
                       Json::object(), nullptr, Duration::create({-30, "DAY"}));
  EXPECT_EQ(DerivationForge::rename_column_with_fdw(named), named);
}

// orders with a lookup destination (the primary table) and a relationship copy.
struct MapSchema {
  Tables tables;
  TablePtr primary, orders;
  MapSchema() {
    primary = table({.name = PRIMARY}, {original(PRIMARY, "cust", "key")});
    orders = table({.name = "orders"},
                   {original("orders", "cust", "key"), original("orders", "amount", "numeric", {{"feature_depth", 2}}),
                    original("orders", "id", "key", {{"unique", true}}), original("orders", "odd", "unknown"),
                    original("orders", "pp", "cutoff"), original("orders", "tok", "text_tokens"),
                    original("orders", "m", "map_of_string"), original("orders", "j", "json_map_of_double")});
    orders->columns->insert_or_assign(CUTOFF, Column::create({.dtype = "internal_cutoff", .table_name = "orders",
                                                              .name = CUTOFF,
                                                              .definition = std::make_shared<ColumnDefinition>(
                                                                  Inputs{{"orders", CUTOFF}})}));
    orders->columns->insert_or_assign(
        "counts", derived("orders", "counts", {{"orders", "tok"}}, {.templ = "x({})"}, "token_counts"));
    add(tables, primary);
    add(tables, orders);
  }
  std::optional<std::vector<ColumnPtr>> map(const std::string& column, bool force = false,
                                            std::optional<std::string> alias = std::nullopt,
                                            std::string cutoff = "") {
    return DerivationForge::_create_map_features(orders->columns->at(column), {"cust"}, {"cust"}, primary, tables,
                                                 alias, nullptr, cutoff, force);
  }
};

TEST(CreateMapFeatures, RefusesWhatMayNotBeCopiedUnlessForced) {
  for (const auto* name : {"cust", "id", "odd", "pp", CUTOFF.c_str(), "tok", "m", "j", "counts"}) {
    MapSchema s;
    EXPECT_FALSE(s.map(name)) << name;
    EXPECT_EQ(s.primary->columns->size(), 1u) << name;
    MapSchema forced;
    const auto copies = forced.map(name, true);
    ASSERT_TRUE(copies) << name;
    EXPECT_EQ(copies->size(), 1u) << name;
    EXPECT_EQ(forced.primary->columns->size(), 2u) << name;
  }
}

TEST(CreateMapFeatures, TokenCountsReachOtherTablesAndNumbersGainADepth) {
  MapSchema s;
  auto copy = table({.name = "copy"}, {original("copy", "cust", "key")});
  add(s.tables, copy);
  const auto counts = DerivationForge::_create_map_features(s.orders->columns->at("counts"), {"cust"}, {"cust"}, copy,
                                                            s.tables, std::nullopt, nullptr, "");
  ASSERT_TRUE(counts && counts->size() == 1);
  EXPECT_EQ(counts->front()->table_name, "copy");
  const auto amount = s.map("amount");
  ASSERT_TRUE(amount && amount->size() == 1);
  const ColumnPtr mapped = amount->front();
  EXPECT_EQ(mapped->metadata->at("feature_depth"), 3);
  EXPECT_EQ(s.primary->columns->at(mapped->name()), mapped);
  EXPECT_EQ(*mapped->definition->join, Join("orders", std::vector<std::string>{"cust"},
                                           std::vector<std::string>{"cust"}));
  EXPECT_EQ(mapped->definition->inputs, (Inputs{{"orders", "amount"}}));
}

TEST(CreateMapFeatures, AliasAndRoundedPredictionPointInTheJoin) {
  struct Case {
    const char* what;
    std::optional<std::string> alias_suffix;
    std::optional<Duration> rounding;
    std::string cutoff;
    bool to_primary;
    std::optional<std::string> alias;
    std::vector<std::string> left;
  } cases[] = {
      {"plain", std::nullopt, std::nullopt, "pp", true, std::nullopt, {"cust", CUTOFF}},
      {"empty suffix", std::string(""), std::nullopt, "pp", true, std::nullopt, {"cust", CUTOFF}},
      {"suffix", std::string("via {\"a\"}-{\"b\"}"), std::nullopt, "pp", true,
       std::string("orders via {\"a\"}-{\"b\"}"), {"cust", CUTOFF}},
      {"rounded", std::nullopt, Duration::create({1, "DAY"}), "pp", true, std::nullopt, {"cust", "TORMA_CUTOFF_1_DAY"}},
      {"rounded without prediction point", std::nullopt, Duration::create({1, "DAY"}), "", true, std::nullopt,
       {"cust", CUTOFF}},
      {"rounded into another table", std::nullopt, Duration::create({1, "DAY"}), "pp", false, std::nullopt,
       {"cust", CUTOFF}},
  };
  for (const auto& c : cases) {
    MapSchema s;
    s.orders->cutoff_rounding = c.rounding;
    auto dest = s.primary;
    if (!c.to_primary) {
      dest = table({.name = "copy"}, {});
      add(s.tables, dest);
    }
    const std::vector<std::string> left{"cust", CUTOFF};
    const std::vector<std::string> right{"cust", CUTOFF};
    const auto out = DerivationForge::_create_map_features(s.orders->columns->at("amount"), left, right, dest,
                                                           s.tables, c.alias_suffix, nullptr, c.cutoff);
    ASSERT_TRUE(out && out->size() == 1) << c.what;
    const auto& join = *out->front()->definition->join;
    EXPECT_EQ(join.alias, c.alias) << c.what;
    EXPECT_EQ(*join.left_keys, c.left) << c.what;
    EXPECT_EQ(*join.right_keys, right) << c.what;
  }
}

TEST(GenerateTempTable, CopiesATableForOneRelationshipOnce) {
  MapSchema s;
  EXPECT_EQ(DerivationForge::_generate_temp_table(s.tables, s.orders, nullptr), s.orders);
  const auto r = rel({"a", "b"}, {"c"}, COLLECTION);
  const auto copy = DerivationForge::_generate_temp_table(s.tables, s.orders, r);
  EXPECT_EQ(copy->name, "orders (by {\"a\",\"b\"}-{\"c\"})");
  EXPECT_EQ(s.tables.at(copy->name), copy);
  EXPECT_EQ(copy->raw_table_name, std::optional<std::string>("orders"));
  EXPECT_EQ(copy->join_by, (std::optional<std::vector<std::string>>{{"c"}}));
  EXPECT_EQ(copy->is_user_defined_table, std::optional<bool>(false));
  EXPECT_EQ(copy->columns->keys(), s.orders->columns->keys());
  for (const auto& [name, column] : *copy->columns) {
    EXPECT_EQ(column->table_name, copy->name);
    EXPECT_EQ(column->raw_table_name, std::optional<std::string>("orders"));
    for (const auto& input : column->definition->inputs) EXPECT_EQ(input.first, copy->name);
    EXPECT_NE(column, s.orders->columns->at(name));
  }
  for (const auto& [name, column] : *s.orders->columns) EXPECT_EQ(column->table_name, "orders");
  copy->columns->insert_or_assign("extra", original(copy->name, "extra"));
  EXPECT_EQ(DerivationForge::_generate_temp_table(s.tables, s.orders, rel({"a", "b"}, {"c"}, LOOKUP)), copy);
}

TEST(GenerateTempTable, ANameHeldByAnotherTableIsMadeUnique) {
  MapSchema s;
  // A user table that happens to carry the copy's name, and keys whose quotes spell the same text.
  add(s.tables, table({.name = "orders (by {\"a\"}-{\"c\"})"}, {}));
  const auto first = DerivationForge::_generate_temp_table(s.tables, s.orders, rel({"a"}, {"c"}, COLLECTION));
  EXPECT_EQ(first->name, "orders (by {\"a\"}-{\"c\"}) (1)");
  EXPECT_EQ(DerivationForge::_generate_temp_table(s.tables, s.orders, rel({"a"}, {"c"}, COLLECTION)), first);
  const auto one = DerivationForge::_generate_temp_table(s.tables, s.orders, rel({"x"}, {"y\",\"z"}, COLLECTION));
  const auto two = DerivationForge::_generate_temp_table(s.tables, s.orders, rel({"x"}, {"y", "z"}, COLLECTION));
  EXPECT_EQ(one->name, "orders (by {\"x\"}-{\"y\",\"z\"})");
  EXPECT_EQ(two->name, "orders (by {\"x\"}-{\"y\",\"z\"}) (1)");
}

}  // namespace
}  // namespace torma::vex
