#include "torma/pipeline/tools/level_metrics/level_metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/error_text.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/utils.h"
#include "torma/common/utils_text.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::pipeline::tools::level_metrics {
namespace {

using common::Json;
using common::QVTormaType;
using vex::Duration;
using vex::GroupBy;
using vex::Table;
using vex::TablePtr;
using vex::Tables;
using namespace vex::table_testing;

const std::string CATEGORICAL(QVTormaType::CATEGORICAL);
const std::string STATS(QVTormaType::CATEGORICAL_STATS);
const std::string BY_CATEGORY(QVTormaType::CATEGORICAL_STATS_BY_CATEGORY);

ToolClassInfoPtr cls(const std::string& name) { return ToolModules::import_tool_class("level_metrics." + name); }

template <class T>
std::shared_ptr<T> make(const std::string& name, ToolArguments args = {}) {
  return std::dynamic_pointer_cast<T>(cls(name)->create(std::move(args)));
}

Duration span(int n, bool original = true) { return Duration::create({n, "DAY"}, original); }

using common::test::error_of;

std::vector<std::string> names(const std::vector<ColumnPtr>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c->safe_name);
  return out;
}

// ---- Classes and their texts ----------------------------------------------------------------

TEST(LevelMetricsClassesTest, RegisteredClassesAndTheirTexts) {
  const auto& classes = ToolModules::load("torma.pipeline.tools.level_metrics");
  std::vector<std::string> pipeline_names;
  for (const auto& c : classes) pipeline_names.push_back(c->pipeline_class_name());
  EXPECT_EQ(pipeline_names, (std::vector<std::string>{
                                "level_metrics.CatStatsAggregator", "level_metrics.CatStatsMergeMapAggregator",
                                "level_metrics.CatStatsToSeparateColumnTransformer",
                                "level_metrics.CatStatsFlattenSumTransformerTransformer",
                                "level_metrics.CatStatsFlattenMaxTransformerTransformer",
                                "level_metrics.CatStatsFlattenMinTransformerTransformer",
                                "level_metrics.CatStatsFlattenAvgTransformerTransformer"}));
  struct Row {
    const char* name;
    const char* verbose;
    const char* short_description;  // null: checked below
    std::string complexity;
    bool aggregator;
  };
  const std::string basic(common::FeatureComplexity::BASIC), moderate(common::FeatureComplexity::MODERATE);
  const std::vector<Row> rows = {
      {"CatStatsAggregator", "Conditional statistics", nullptr, moderate, true},
      {"CatStatsMergeMapAggregator", "Combined conditional statistics", nullptr, basic, true},
      {"CatStatsToSeparateColumnTransformer", "Conditional statistics by category",
       "Extract statistic for each category to separate column", basic, false},
      {"CatStatsFlattenSumTransformerTransformer", "Sum for specific category", "Extract Sum to separate column", basic, false},
      {"CatStatsFlattenMaxTransformerTransformer", "Maximum for specific category", "Extract Maximum to separate column", basic, false},
      {"CatStatsFlattenMinTransformerTransformer", "Minimum for specific category", "Extract Minimum to separate column", basic, false},
      {"CatStatsFlattenAvgTransformerTransformer", "Average for specific category", "Extract Average to separate column", basic, false},
  };
  for (const auto& row : rows) {
    const auto c = cls(row.name);
    EXPECT_EQ(c->get_verbose_name(), row.verbose) << row.name;
    if (row.short_description) {
      EXPECT_EQ(c->get_short_description(), row.short_description) << row.name;
    }
    EXPECT_EQ(c->attributes().complexity, row.complexity) << row.name;
    EXPECT_EQ(c->is_aggregator(), row.aggregator) << row.name;
    EXPECT_FALSE(c->attributes().is_rolling_aggregator) << row.name;
    EXPECT_EQ(c->attributes().settings.has_value(), std::string(row.name) == "CatStatsAggregator") << row.name;
  }

  // The long descriptions: their exact line shapes.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
      out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
  };
  const auto stats = lines(*cls("CatStatsAggregator")->get_short_description());
  EXPECT_EQ(stats.front(), "");
  EXPECT_EQ(stats.back(), "        ");
  EXPECT_EQ(stats[1], "        Calculates the statistics (sum, min, max, count, average) of a numeric feature");
  EXPECT_EQ(stats[6], "                |+----+------+-----+");
  EXPECT_EQ(stats[16], "");
  EXPECT_EQ(stats[22], "                |1   |[credit -> [26.0, 3.0, 20.0, 3, 8.66]]                                       |");
  EXPECT_EQ(stats.size(), 27u);
  const auto merge = lines(*cls("CatStatsMergeMapAggregator")->get_short_description());
  EXPECT_EQ(merge.size(), 23u);
  for (std::size_t i = 6; i <= 13; ++i) EXPECT_EQ(merge[i].size(), 100u) << i;
  EXPECT_EQ(merge[17].size(), 95u);
  EXPECT_EQ(merge[17], "            |user|combined conditional_stats(cat, value)                                      |");
  for (std::size_t i : {16, 18, 19, 20, 21}) EXPECT_EQ(merge[i].size(), 99u) << i;

  // The switch of the statistics aggregator.
  const auto& settings = *cls("CatStatsAggregator")->attributes().settings;
  ASSERT_EQ(settings.size(), 1u);
  const auto* s = dynamic_cast<const vex::Switch*>(settings[0].get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), "enable_level_metrics");
  EXPECT_EQ(s->user_facing_name(), "Level metrics");
  EXPECT_EQ(s->user_facing_description(), "Enable level metrics features");
  EXPECT_EQ(s->default_mode_value(), Json(false));
  EXPECT_EQ(s->family(), "level metrics");
  EXPECT_FALSE(s->is_shared());
}

// Only the template is translated; the statistic's name stays.
TEST(LevelMetricsClassesTest, DescriptionsTranslateTheirTemplateOnly) {
  common::set_locale_dir(std::string(TORMA_BINARY_DIR) + "/test-data/locale");
  common::install_language("xx");
  const auto minimum = cls("CatStatsFlattenMinTransformerTransformer");
  const auto short_description = minimum->get_short_description();
  const auto verbose_name = minimum->get_verbose_name();
  common::install_language("en");
  common::set_locale_dir({});
  EXPECT_EQ(short_description, "Herausziehen Minimum (xx)");
  EXPECT_EQ(verbose_name, "Minimum je Kategorie (xx)");
}

// ---- CatStatsAggregator -------------------------------------------------------------------

// A source table with the pairs (x, A), (y, A) and (z, B), and an aggregation table over it.
struct PairsFixture {
  Tables tables;
  TablePtr source, agg;
  ColumnPtr a, b, unpaired;
  PairsFixture() {
    Json a_meta = {{"unique_list", {"p", "q"}}, {"nunique", 2}};
    a = original("src", "A", CATEGORICAL, a_meta);
    a->bhg = span(3);
    b = original("src", "B", CATEGORICAL);
    unpaired = original("src", "C", CATEGORICAL);
    source = table({.name = "src",
                    .metadata = std::make_shared<Json>(Json::parse(R"({"catstats_pairs": [["x", "A"], ["y", "A"], ["z", "B"]]})"))},
                   {original("src", "x"), original("src", "y"), original("src", "z"), a, b, unpaired});
    agg = table({.name = "src_agg", .group_by = GroupBy{{"src", "k"}}, .raw_table_name = std::string("raw_src")}, {});
    add(tables, source);
    add(tables, agg);
  }
  std::vector<ColumnPtr> columns_for(const ColumnPtr& column, ToolArguments args = {{"fdw_meta", Json(nullptr)}}) {
    const auto tool = make<CatStatsAggregator>("CatStatsAggregator", std::move(args));
    return tool->get_columns(*agg, {column}, vex::MappingTables(tables));
  }
};

TEST(CatStatsAggregatorTest, ValidateWantsAnInputColumnOfAnAggregationTableWithAGivenWindow) {
  const auto input = original("src", "A", CATEGORICAL);
  const auto joined = copied("src", "J", {{"other", "A"}}, join_on("other", {"k"}, {"k"}), CATEGORICAL);
  struct Case {
    const char* what;
    ColumnPtr column;
    std::optional<GroupBy> group_by;
    std::optional<std::vector<Duration>> windows;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"joined column", joined, GroupBy{}, std::nullopt, false},
      {"ungrouped table", input, std::nullopt, std::nullopt, false},
      {"no windows", input, GroupBy{}, std::nullopt, true},
      {"an empty window list", input, GroupBy{{"src", "k"}}, std::vector<Duration>{}, true},
      {"first window given", input, GroupBy{}, std::vector<Duration>{span(30), span(7, false)}, true},
      {"first window proposed", input, GroupBy{}, std::vector<Duration>{span(30, false), span(7)}, false},
  };
  for (const auto& c : cases) {
    const auto t = table({.name = "agg", .group_by = c.group_by, .fdw_windows = c.windows}, {});
    for (const char* cutoff : {"", "2024-01-01"}) {
      EXPECT_EQ(cls("CatStatsAggregator")->validate(*t, *c.column, cutoff), c.expected) << c.what;
    }
  }
}

TEST(CatStatsAggregatorTest, EveryPairOfTheSourceTableForAnyPairedCategoricalRecord) {
  PairsFixture f;
  const auto from_a = f.columns_for(f.a);
  const auto from_b = f.columns_for(f.b);
  const std::vector<std::string> expected = {"t{737263}[c{78}] (stats by c{41})", "t{737263}[c{79}] (stats by c{41})",
                                             "t{737263}[c{7a}] (stats by c{42})"};
  EXPECT_EQ(names(from_a), expected);
  EXPECT_EQ(names(from_b), expected);
  ASSERT_EQ(from_a.size(), 3u);
  const auto& first = *from_a[0];
  EXPECT_EQ(first.dtype, STATS);
  EXPECT_EQ(first.table_name, "src_agg");
  EXPECT_EQ(first.raw_table_name, std::optional<std::string>("raw_src"));
  EXPECT_EQ(first.definition->inputs, (vex::Inputs{{"src", "A"}, {"src", "x"}}));
  EXPECT_EQ(first.definition->classname, "level_metrics.CatStatsAggregator");
  EXPECT_FALSE(first.fdw);
  EXPECT_EQ(first.bhg, span(3));  // the categorical column's gap
  EXPECT_EQ(first.definition->tool->sql({}, {"c", "n"}), "torma_categorical_stats(c, n)");
  // The metadata is the categorical column's, copied, with "unique_list" carried on.
  EXPECT_EQ((*first.metadata)["unique_list"], Json({"p", "q"}));
  (*first.metadata)["feature_depth"] = 3;
  EXPECT_EQ((*f.a->metadata)["feature_depth"], 0);
  EXPECT_EQ((*from_a[2]->metadata)["unique_list"], Json(nullptr));

  // Unpaired columns, copies of paired records and tables without pairs give nothing.
  EXPECT_TRUE(f.columns_for(f.unpaired).empty());
  const auto copy = original("src", "A", CATEGORICAL);
  EXPECT_TRUE(f.columns_for(copy).empty());
  const auto bare = table({.name = "bare"}, {original("bare", "A", CATEGORICAL)});
  add(f.tables, bare);
  EXPECT_TRUE(f.columns_for(bare->columns->at("A")).empty());
  // A non-categorical input is refused before anything is built.
  EXPECT_THROW(f.columns_for(original("src", "x")), common::ValueError);
}

TEST(CatStatsAggregatorTest, WindowAndGapArguments) {
  PairsFixture f;
  const auto columns = f.columns_for(f.a, {{"fdw_meta", span(30)}, {"bhg_meta", span(7)}});
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0]->fdw, span(30));
  EXPECT_EQ(columns[0]->bhg, span(3));
  const std::string window = common::hex_encode_fdw_name(vex::get_fdw_string(span(30), span(7)));
  EXPECT_EQ(columns[0]->safe_name, "t{737263}[c{78}] (" + window + " stats by c{41})");
  EXPECT_EQ(error_of([&] { f.columns_for(f.a, {}); }).rfind("InvalidArgumentError: ", 0), 0u);
}

// ---- CatStatsMergeMapAggregator -----------------------------------------------------------

TEST(CatStatsMergeMapAggregatorTest, MergedColumnsKeepTheirInputsNameWindowAndMetadata) {
  const auto list = Json({"credit", "debit"});
  const auto m1 = derived("a1", "m1", {{"src", "x"}}, {.templ = "x"}, STATS, Json{{"unique_list", list}});
  const auto m2 = derived("a1", "m2", {{"src", "y"}}, {.templ = "y"}, STATS, Json::object(), nullptr, span(9));
  const auto agg = table({.name = "a2", .group_by = GroupBy{{"a1", "k"}}, .raw_table_name = std::string("r")}, {});
  for (const bool grouped : {true, false}) {
    const auto t = grouped ? agg : table({.name = "plain"}, {});
    EXPECT_TRUE(cls("CatStatsMergeMapAggregator")->validate(*t, *m1, "any"));
  }
  const auto tool = make<CatStatsMergeMapAggregator>("CatStatsMergeMapAggregator",
                                                     {{"fdw_meta", span(30)}, {"bhg_meta", span(2)}});
  Tables tables;
  const auto out = tool->get_columns(*agg, {m1, m2}, vex::MappingTables(tables));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->safe_name, m1->safe_name);
  EXPECT_EQ(out[1]->safe_name, m2->safe_name);
  EXPECT_FALSE(out[0]->fdw);
  EXPECT_EQ(out[1]->fdw, span(9));
  EXPECT_EQ(out[0]->table_name, "a2");
  EXPECT_EQ(out[0]->raw_table_name, std::optional<std::string>("r"));
  EXPECT_EQ(out[0]->definition->inputs, (vex::Inputs{{"a1", "m1"}}));
  EXPECT_EQ(out[1]->definition->inputs, (vex::Inputs{{"a1", "m2"}}));
  EXPECT_EQ(out[0]->definition->arguments, tool->parameters());
  EXPECT_EQ(out[1]->definition->arguments, tool->parameters());
  EXPECT_EQ((*out[0]->metadata)["unique_list"], list);
  EXPECT_EQ((*out[1]->metadata)["unique_list"], Json(nullptr));
  (*out[0]->metadata)["feature_depth"] = 5;
  EXPECT_EQ((*m1->metadata)["feature_depth"], 0);
  EXPECT_EQ(tool->sql({}, {"m", "x"}), "torma_categorical_stats_merge_map(m)");
  EXPECT_EQ(tool->dtype(*m1), STATS);
  EXPECT_TRUE(tool->get_columns(*agg, {}, vex::MappingTables(tables)).empty());
}

// ---- CatStatsToSeparateColumnTransformer --------------------------------------------------

ColumnPtr map_column(Json metadata) {
  return derived(PRIMARY, "m", {{"agg", "m"}}, {.templ = "m"}, STATS, std::move(metadata));
}

TEST(CatStatsToSeparateColumnTransformerTest, OneColumnPerListedCategory) {
  const auto t = table({.name = PRIMARY, .raw_table_name = std::string("raw")}, {});
  Tables tables;
  const vex::MappingTables lookup(tables);
  const auto m = map_column(Json{{"unique_list", {"a", "it's"}}});
  m->safe_name = "X (W stats by C)";
  const auto tool = make<CatStatsToSeparateColumnTransformer>("CatStatsToSeparateColumnTransformer",
                                                              {{"category", Json("x")}});
  const auto out = tool->get_columns(*t, {m}, lookup);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->safe_name, "X (W stats by C=" + common::hex_encode_value_name("a") + ")");
  EXPECT_EQ(out[1]->safe_name,
            "X (W stats by C=" + common::hex_encode_value_name(common::replace_symbols("it's")) + ")");
  EXPECT_EQ(out[0]->dtype, BY_CATEGORY);
  EXPECT_EQ(out[0]->table_name, PRIMARY);
  EXPECT_EQ(out[0]->raw_table_name, std::optional<std::string>("raw"));
  EXPECT_EQ(out[0]->definition->inputs, (vex::Inputs{{PRIMARY, "m"}}));
  EXPECT_EQ(out[0]->definition->arguments->at("category"), vex::ArgumentValue(Json("a")));
  EXPECT_EQ(out[1]->definition->arguments->at("category"), vex::ArgumentValue(Json("it's")));
  EXPECT_EQ(tool->parameters()->at("category"), vex::ArgumentValue(Json("x")));
  EXPECT_EQ((*out[0]->metadata), Json({{"feature_depth", 0}}));
  // Each column's own tool selects its category, escaped for Spark.
  EXPECT_EQ(out[0]->definition->tool->sql({}, {"m", "z"}), "element_at(m, 'a')");
  EXPECT_EQ(out[1]->definition->tool->sql({}, {"m"}), "element_at(m, 'it\\'s')");

  // No list (too many categories), an empty list, nothing to split.
  EXPECT_TRUE(tool->get_columns(*t, {map_column(Json::object())}, lookup).empty());
  EXPECT_TRUE(tool->get_columns(*t, {map_column(Json{{"unique_list", nullptr}})}, lookup).empty());
  EXPECT_TRUE(tool->get_columns(*t, {map_column(Json{{"unique_list", Json::array()}})}, lookup).empty());
  EXPECT_THROW(tool->get_columns(*t, {}, lookup), common::IndexError);
  // An empty category fails the catalog check of its column's tool.
  EXPECT_THROW(tool->get_columns(*t, {map_column(Json{{"unique_list", {"a", ""}}})}, lookup),
               common::InvalidArgumentError);
  // An instance built without arguments, as candidate generation builds it.
  EXPECT_NO_THROW(make<CatStatsToSeparateColumnTransformer>("CatStatsToSeparateColumnTransformer"));
  // Post transformer: derived columns of the primary table only.
  EXPECT_TRUE(cls("CatStatsToSeparateColumnTransformer")->validate(*t, *m, ""));
  EXPECT_FALSE(cls("CatStatsToSeparateColumnTransformer")->validate(*t, *original(PRIMARY, "o", STATS), ""));
  EXPECT_FALSE(cls("CatStatsToSeparateColumnTransformer")->validate(*t, *derived("other", "m", {{"a", "m"}}, {.templ = "m"}, STATS), ""));
}

// ---- Per-statistic transformers -----------------------------------------------------------

TEST(PerStatisticTransformersTest, NamesAndSelectorsPerStatistic) {
  const auto t = table({.name = "any"}, {});
  const auto r = derived(PRIMARY, "r", {{PRIMARY, "m"}}, {.templ = "r"}, BY_CATEGORY);
  r->safe_name = "X (W stats by C=V) stats stats";
  Tables tables;
  const std::vector<std::pair<const char*, const char*>> classes = {
      {"CatStatsFlattenSumTransformerTransformer", "sum"},
      {"CatStatsFlattenMaxTransformerTransformer", "max"},
      {"CatStatsFlattenMinTransformerTransformer", "min"},
      {"CatStatsFlattenAvgTransformerTransformer", "avg"}};
  for (const auto& [name, op] : classes) {
    const auto tool = make<CatStatsToSeparateColByOperationTransformer>(name);
    const auto out = tool->get_columns(*t, {r, r}, vex::MappingTables(tables));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->safe_name, std::string("X (W ") + op + " by C=V) " + op + " stats");
    EXPECT_EQ(out[0]->dtype, std::string(QVTormaType::CATEGORICAL_STATS_BY_OPERATION));
    EXPECT_EQ(out[0]->definition->classname, std::string("level_metrics.") + name);
    EXPECT_EQ(tool->sql({}, {"e", "f"}), std::string("e.") + op);
    EXPECT_TRUE(cls(name)->validate(*t, *original("other", "o", BY_CATEGORY), ""));
    EXPECT_THROW(cls(name)->create({{"x", Json(1)}}), common::InvalidArgumentError);
    EXPECT_THROW(tool->get_columns(*t, {original("any", "s", STATS)}, vex::MappingTables(tables)), common::ValueError);
  }
}

}  // namespace
}  // namespace torma::pipeline::tools::level_metrics
