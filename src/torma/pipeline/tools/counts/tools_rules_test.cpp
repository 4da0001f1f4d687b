// Rules every tool keeps: well-formed derived names that the name tests of pruning and settings
// read right, the lineage guard of partial aggregates, inputs left unchanged, when a tool
// validates, and the lookup columns the Mapper makes.
#include <regex>

#include "torma/common/utils.h"
#include "torma/pipeline/tools/counts/tools_fixture.h"

namespace torma::pipeline {
namespace {

using namespace tools_testing;

// Whether every act of a safe name (" (...)" after the first piece) holds no further
// parenthesis and every encoded piece is t, c, f or v with hex digits.
bool well_formed(const std::string& name) {
  static const std::regex piece(R"([tcfv]\{[0-9a-f]+\})");
  static const std::regex form(R"(^t\{[0-9a-f]+\}(\[c\{[0-9a-f]+\}\])?( \([^()]+\))*$)");
  if (!std::regex_match(name, form)) return false;
  // Every brace belongs to a piece.
  const std::string rest = std::regex_replace(name, piece, "");
  return rest.find('{') == std::string::npos && rest.find('}') == std::string::npos;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The schema of the materialised tests, with every kind of derived column of the primary table.
struct AllNames {
  Fixture f;
  std::map<std::string, ColumnPtr> by_role;
  AllNames() {
    const auto items_of_order = f.add_items_per_order();

    by_role["rc"] = f.aggregate("counts.RecordCountAggregator", "amount");
    by_role["nested rc"] = f.aggregate("statistics.NumericSumAggregator", items_of_order->name());
    by_role["missing"] = f.aggregate("counts.MissingCountAggregator", "amount");
    by_role["sum"] = f.aggregate("statistics.NumericSumAggregator", "amount");
    by_role["sq"] = f.aggregate("statistics.NumericSumOfSquaresAggregator", "amount");
    by_role["min"] = f.aggregate("statistics.NumericMinAggregator", "amount");
    by_role["max"] = f.aggregate("statistics.NumericMaxAggregator", "amount");
    by_role["median"] = f.aggregate("statistics.NumericMedianAggregator", "amount");
    by_role["skewness"] = f.aggregate("statistics.NumericSkewnessAggregator", "amount");
    by_role["kurtosis"] = f.aggregate("statistics.NumericKurtosisAggregator", "amount");
    by_role["value counts"] = f.aggregate("counts.ValueCountsAggregator", "cat");
    by_role["latest"] = f.aggregate("latest.LatestValueAggregator", "amount");
    by_role["since"] = f.aggregate("dates.DaysSincePreviousEventAggregator", "ts");
    by_role["dummy"] = f.aggregate("statistics.NumericSumAggregator", "TORMA_DUMMY");
    by_role["average"] = f.post("statistics.NumericAverageTransformer", {by_role["sum"], by_role["rc"], by_role["missing"]});
    by_role["std"] = f.post("statistics.NumericStandardDevTransformer3",
                            {by_role["sq"], by_role["sum"], by_role["rc"], by_role["missing"]});
    by_role["count average"] =
        f.post("counts.CountAverageTransformer", {by_role["nested rc"], by_role["rc"]},
               ToolArguments{{"table_name", Json(Fixture::table_between(*by_role["rc"]))}});
    by_role["summary"] = f.post("counts.ValueCounts2TextTransformer", {by_role["value counts"]});
    by_role["entropy"] = f.post("counts.ValueCountsEntropyTransformer", {by_role["value counts"]});
    by_role["most frequent"] = f.post("counts.ValueCountsMostFrequentTransformer", {by_role["value counts"]});
    by_role["num unique"] = f.post("counts.ValueCountsNumUniqueTransformer", {by_role["value counts"]});
  }
};

TEST(ToolRules, DerivedNamesAreWellFormedAndReadRight) {
  AllNames all;
  // Roles the name tests must find, and those they must not.
  const std::set<std::string> missing = {"missing"};
  const std::set<std::string> sums = {"sum", "dummy"};
  const std::set<std::string> record_counts = {"rc", "nested rc"};
  // Size pruning ranks by the name's last act.
  const std::map<std::string, int> rank_words = {{"min", 1}, {"max", 2}, {"sum", 3}, {"dummy", 3}};
  for (const auto& [role, column] : all.by_role) {
    SCOPED_TRACE(role + ": " + column->safe_name);
    EXPECT_TRUE(well_formed(column->safe_name));
    EXPECT_EQ(contains(column->safe_name, "missing count"), missing.count(role) > 0);
    EXPECT_EQ(contains(column->safe_name, "sum)"), sums.count(role) > 0);
    const bool rc_name = contains(column->safe_name, "row count") && !contains(column->safe_name, "average") &&
                         !contains(column->safe_name, "standard deviation");
    EXPECT_EQ(rc_name, record_counts.count(role) > 0);
    const char* ends[] = {"avg)", "min)", "max)", "sum)"};
    int rank = 0;
    for (int i = 0; i < 4; ++i)
      if (ends_with(column->safe_name, ends[i])) rank = i;
    EXPECT_EQ(rank, rank_words.count(role) ? rank_words.at(role) : 0);
  }
  for (const char* role : {"entropy", "most frequent", "num unique"}) {
    EXPECT_TRUE(ends_with(all.by_role[role]->safe_name, std::string(role) + ")")) << role;
  }
  EXPECT_TRUE(ends_with(all.by_role["value counts"]->safe_name, "counts)"));
  // The record count's name less its count acts is the table piece.
  EXPECT_TRUE(ends_with(all.by_role["count average"]->safe_name,
                        " (average per " + all.f.orders->columns->at("amount")->safe_table_name() + ")"));
}

// The bare class names of the tools along a column's lineage.
std::set<std::string> tool_names(const vex::Column& column, const vex::TablesLookup& tables) {
  std::set<std::string> out;
  for (const auto& c : column.derived_from_columns(tables))
    if (c->definition && c->definition->tool) out.insert(c->definition->tool->tool_class().class_name());
  return out;
}

// The lineage tests of the settings: summarized counts (value counts shown as text, not of text
// tokens) and record counts (the record-count tool on the lineage and the row-count word without
// average or deviation).
TEST(ToolRules, LineagesTellSummarizedAndRecordCounts) {
  AllNames all;
  auto& f = all.f;
  auto tokens = make_tool("text.TokenCountsTransformer");
  const auto note_tokens = as_tool(tokens).get_columns(*f.orders, {f.orders->columns->at("note")}, f.lookup()).at(0);
  f.orders->add_column(note_tokens);
  const auto token_map = f.aggregate("counts.ValueCountsAggregator", note_tokens->name());
  all.by_role["token summary"] = f.post("counts.ValueCounts2TextTransformer", {token_map});
  const std::set<std::string> summarized = {"summary"};
  const std::set<std::string> count_dicts = {"summary", "token summary"};
  const std::set<std::string> record_counts = {"rc", "nested rc"};
  for (const auto& [role, column] : all.by_role) {
    SCOPED_TRACE(role);
    const auto names = tool_names(*column, f.lookup());
    const bool count_dict = names.count("ValueCountsAggregator") && names.count("ValueCounts2TextTransformer");
    const bool tokenized = names.count("TokenCountsTransformer") || names.count("BigramTokenCountsTransformer") ||
                           names.count("TrigramTokenCountsTransformer");
    EXPECT_EQ(count_dict, count_dicts.count(role) > 0);
    EXPECT_EQ(count_dict && !tokenized, summarized.count(role) > 0);
    const bool record_count = names.count("RecordCountAggregator") && contains(column->safe_name, "row count") &&
                              !contains(column->safe_name, "average") &&
                              !contains(column->safe_name, "standard deviation");
    EXPECT_EQ(record_count, record_counts.count(role) > 0);
  }
  // The summaries the table reports: the token one is left out of the filtered list.
  const auto [all_summaries, not_tokens] = f.primary->get_summarized_categorical_columns();
  EXPECT_EQ(all_summaries.size(), 2u);
  EXPECT_EQ(not_tokens, std::vector<std::string>{all.by_role["summary"]->name()});
}

TEST(ToolRules, TheLatestValueNamesItsTimeAwareLookup) {
  Fixture f;
  const auto latest = f.aggregate("latest.LatestValueAggregator", "amount");
  auto mapper = make_tool("mapper.Mapper", ToolArguments{{"add_latest_suffix", Json(true)}});
  const auto lookup = as_tool(mapper).get_columns(*f.primary, {f.orders->columns->at("amount")}, f.lookup()).at(0);
  EXPECT_EQ(common::remove_fdw_component(f.agg->columns->at(latest->name())->safe_name), lookup->safe_name);
}

TEST(ToolRules, PartialAggregatesTakeRawValuesOnly) {
  Fixture f;
  // A per-customer aggregate looked up into the orders: a value with a lineage.
  const auto looked_up = f.aggregate("statistics.NumericMaxAggregator", "amount");
  const auto agg_max = f.agg->columns->at(looked_up->definition->inputs[0].second);
  auto mapper = make_tool("mapper.Mapper", ToolArguments{{"left_by", Json(f.keys)}, {"right_by", Json(f.keys)}});
  const auto max_in_orders = as_tool(mapper).get_columns(*f.orders, {agg_max}, f.lookup());
  ASSERT_EQ(max_in_orders.size(), 1u);
  f.orders->add_column(max_in_orders[0]);
  struct Case {
    const char* tool;
    std::size_t columns;
  };
  const Case cases[] = {
      {"statistics.NumericSumAggregator", 0},
      {"statistics.NumericSumOfSquaresAggregator", 0},
      {"counts.MissingCountAggregator", 0},
      // Extremes of extremes are what they say.
      {"statistics.NumericMaxAggregator", 1},
      {"statistics.NumericMinAggregator", 1},
  };
  for (const auto& c : cases) {
    auto tool = make_tool(c.tool, ToolArguments{{"fdw_meta", days(30)}});
    EXPECT_EQ(as_tool(tool).get_columns(*f.agg, {max_in_orders[0]}, f.lookup()).size(), c.columns) << c.tool;
  }
  // A looked-up count is a partial aggregate: it is summed.
  auto count = make_tool("counts.RecordCountAggregator", ToolArguments{{"fdw_meta", days(30)}});
  const auto rc = as_tool(count).get_columns(*f.agg, {f.orders->columns->at("amount")}, f.lookup()).at(0);
  f.agg->add_column(rc);
  const auto rc_in_orders = as_tool(mapper).get_columns(*f.orders, {rc}, f.lookup()).at(0);
  f.orders->add_column(rc_in_orders);
  auto sum = make_tool("statistics.NumericSumAggregator", ToolArguments{{"fdw_meta", days(30)}});
  const auto summed = as_tool(sum).get_columns(*f.agg, {rc_in_orders}, f.lookup());
  ASSERT_EQ(summed.size(), 1u);
  EXPECT_EQ(summed[0]->dtype, "record_counts_sum");
}

TEST(ToolRules, InputsStayAsTheyWereAndOutputsGetTheirOwnMetadata) {
  Fixture f;
  const auto cat = f.orders->columns->at("cat");
  const Json before = cat->to_dict();
  const auto vc = f.aggregate("counts.ValueCountsAggregator", "cat");
  const auto agg_vc = f.agg->columns->at(vc->definition->inputs[0].second);
  EXPECT_EQ(cat->to_dict(), before);
  // The categories travel with the map, in a mapping of its own.
  EXPECT_EQ((*agg_vc->metadata)["unique_list"], Json::array({"a", "b"}));
  EXPECT_NE(agg_vc->metadata.get(), cat->metadata.get());
  auto hour = make_tool("dates.HourTransformer");
  const auto hours = as_tool(hour).get_columns(*f.orders, {f.orders->columns->at("ts")}, f.lookup()).at(0);
  EXPECT_EQ((*hours->metadata)["nunique"], 24);
  EXPECT_EQ((*hours->metadata)["unique_list"].front(), "0");
  EXPECT_FALSE(f.orders->columns->at("ts")->metadata->contains("nunique"));
}

TEST(ToolRules, MapperCopiesTheColumnThroughItsJoin) {
  Fixture f;
  const auto rc_agg = [&] {
    auto count = make_tool("counts.RecordCountAggregator", ToolArguments{{"fdw_meta", days(30)}});
    auto c = as_tool(count).get_columns(*f.agg, {f.orders->columns->at("amount")}, f.lookup()).at(0);
    (*c->metadata)["nunique"] = 3;
    f.agg->add_column(c);
    return c;
  }();
  const ToolArguments args{{"left_by", Json(f.keys)}, {"right_by", Json(f.keys)}, {"alias", Json("o")},
                           {"add_latest_suffix", Json(false)}};
  auto mapper = make_tool("mapper.Mapper", args);
  const auto out = as_tool(mapper).get_columns(*f.primary, {rc_agg}, f.lookup());
  ASSERT_EQ(out.size(), 1u);
  const auto& m = *out[0];
  EXPECT_EQ(m.dtype, rc_agg->dtype);                              // M1
  EXPECT_EQ(m.fdw, rc_agg->fdw);
  EXPECT_EQ(m.table_name, PRIMARY);                               // M2
  EXPECT_EQ(m.safe_name, rc_agg->safe_fullname());                // M3: no alias in the name
  ASSERT_TRUE(m.definition);                                      // M4
  EXPECT_EQ(m.definition->inputs, (vex::Inputs{{"orders_agg", rc_agg->name()}}));
  EXPECT_FALSE(m.definition->classname.has_value());
  EXPECT_EQ(m.definition->arguments.get(), mapper->parameters().get());
  ASSERT_TRUE(m.definition->join);
  EXPECT_EQ(m.definition->join->table_name, "orders_agg");
  EXPECT_EQ(*m.definition->join->left_keys, f.keys);
  EXPECT_EQ(*m.definition->join->right_keys, f.keys);
  EXPECT_EQ(m.definition->join->alias, std::optional<std::string>("o"));
  EXPECT_EQ((*m.metadata)["nunique"], 3);                         // M5: a copy, independent
  EXPECT_NE(m.metadata.get(), rc_agg->metadata.get());
  (*rc_agg->metadata)["nunique"] = 4;
  EXPECT_EQ((*m.metadata)["nunique"], 3);
  EXPECT_EQ((*m.metadata)["post_merge_null_replacement"], 0);     // M6: counts become 0
  EXPECT_FALSE(rc_agg->metadata->contains("post_merge_null_replacement"));
  // Other types keep NULL.
  const auto latest = f.aggregate("latest.LatestValueAggregator", "amount");
  EXPECT_FALSE(latest->metadata->contains("post_merge_null_replacement"));
  // An empty mapping constructs a plain copy.
  const auto plain = as_tool(make_tool("mapper.Mapper")).get_columns(*f.primary, {rc_agg}, f.lookup()).at(0);
  EXPECT_TRUE(plain->definition->join->left_keys->empty());
}

// One difference per later date of the table, in the order of the table's date pairs; each SQL
// text depends only on the inputs.
TEST(ToolRules, PairwiseDifferencesFollowTheDatePairs) {
  Fixture f;
  const std::pair<const char*, int> dates[] = {{"ts", 100}, {"shipped", 300}, {"paid", 200}};
  for (const auto& [name, median] : dates) {
    auto c = original("orders", name, "datetime", Json{{"median", median}});
    f.orders->columns->insert_or_assign(name, c);
  }
  auto tool = make_tool("dates.PairwiseTimeDifferenceTransformer");
  const auto out = as_tool(tool).get_columns(*f.orders, {f.orders->columns->at("ts")}, f.lookup());
  std::vector<std::string> names, later;
  for (const auto& c : out) {
    names.push_back(c->safe_name);
    later.push_back(c->definition->inputs.at(1).second);
  }
  std::vector<std::string> expected_later;
  for (const auto& c : f.orders->get_duration_pairs().at("ts")) expected_later.push_back(c->name());
  EXPECT_EQ(later, expected_later);
  ASSERT_EQ(out.size(), 2u);
  const auto& shipped = *f.orders->columns->at("shipped");
  EXPECT_TRUE(std::find(names.begin(), names.end(),
                        f.orders->columns->at("ts")->safe_fullname() + " (days to " + shipped.safe_name + ")") !=
              names.end());
  const std::vector<std::string> sql_names{"`a`", "`b`"};
  EXPECT_EQ(as_tool(tool).sql(out, sql_names), as_tool(make_tool("dates.PairwiseTimeDifferenceTransformer")).sql(out, sql_names));
  // Another table kind has no date pairs to offer.
  struct NotATable final : vex::TableInterface {
    std::string name = "x";
    std::optional<std::vector<std::string>> none;
    std::optional<std::string> raw;
    const std::string& table_name() const override { return name; }
    vex::ColumnPtr find_column(const std::string&) const override { return nullptr; }
    bool has_group_by() const override { return false; }
    const std::optional<std::vector<std::string>>& table_time_index() const override { return none; }
    const std::optional<std::string>& table_raw_table_name() const override { return raw; }
  } other;
  EXPECT_THROW(as_tool(tool).get_columns(other, {f.orders->columns->at("ts")}, f.lookup()), common::TypeError);
}

TEST(ToolRules, WhereToolsValidate) {
  Fixture f;
  const auto& ts = *f.orders->columns->at("ts");
  const auto& shipped = *f.orders->columns->at("shipped");
  const auto& amount = *f.orders->columns->at("amount");
  auto cls = [](const char* name) { return ToolModules::import_tool_class(name); };
  // Never offered: built where they are needed.
  for (const char* name : {"counts.RecordCountAggregator", "counts.CountAverageTransformer",
                           "statistics.NumericAverageTransformer", "statistics.NumericStandardDevTransformer3",
                           "mapper.Mapper"}) {
    EXPECT_FALSE(cls(name)->validate(*f.agg, amount, "pred_time")) << name;
    EXPECT_FALSE(cls(name)->validate(*f.primary, amount, "pred_time")) << name;
  }
  // The time since the previous event needs the time index of an aggregation's rows.
  const auto since = cls("dates.DaysSincePreviousEventAggregator");
  EXPECT_TRUE(since->validate(*f.agg, ts, "pred_time"));
  EXPECT_FALSE(since->validate(*f.agg, shipped, "pred_time"));
  EXPECT_FALSE(since->validate(*f.orders, ts, "pred_time"));
  // Days from the prediction point need one, and the table's prediction-point column.
  const auto from_cutoff = cls("dates.DaysFromPredictionPointTransformer");
  EXPECT_TRUE(from_cutoff->validate(*f.orders, ts, "pred_time"));
  EXPECT_FALSE(from_cutoff->validate(*f.orders, ts, ""));
  f.orders->columns->erase(CUTOFF);
  EXPECT_FALSE(from_cutoff->validate(*f.orders, ts, "pred_time"));
  // Row transformers: tables other than the primary one.
  EXPECT_TRUE(cls("dates.HourTransformer")->validate(*f.orders, ts, ""));
  EXPECT_FALSE(cls("dates.HourTransformer")->validate(*f.primary, *f.primary->columns->at("pred_time"), ""));
}

}  // namespace
}  // namespace torma::pipeline
