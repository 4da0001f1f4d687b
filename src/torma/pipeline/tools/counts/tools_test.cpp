// The product's tool classes as the registry, Armory and the settings see them: the catalogue,
// construction, switches, offers per column type, and the names of derived columns.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/pipeline/tool/summarized.h"
#include "torma/vex/armory/armory.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::pipeline {
namespace {

using common::Json;
using Set = std::set<std::string>;

const std::set<std::string> kModules = {"counts", "statistics", "latest", "dates", "text", "mapper"};

// The product's classes of the six modules, by pipeline class name.
std::map<std::string, ToolClassInfoPtr> classes() {
  std::map<std::string, ToolClassInfoPtr> out;
  for (const auto& cls : ToolRegistry::instance().get_all_tools()) {
    const std::string name = cls->pipeline_class_name();
    if (kModules.count(name.substr(0, name.find('.')))) out[name] = cls;
  }
  return out;
}

Set pipeline_names(const vex::ToolList& tools) {
  Set out;
  for (const auto& t : tools) {
    const std::string name = t->pipeline_class_name();
    if (kModules.count(name.substr(0, name.find('.')))) out.insert(name);
  }
  return out;
}

const ToolSettings& settings_of(const ToolClassInfo& cls) { return vex::SettingsRegistry::get_specification_list(cls); }

struct Entry {
  const char* name;
  const char* kind;  // "aggregator", "transformer", "extra"
  const char* complexity;
  const char* setting;  // "" for no switch
  bool default_on;
};

// Every class with its kind, complexity and switch.
const Entry kCatalogue[] = {
    {"counts.RecordCountAggregator", "aggregator", "BASIC", "", true},
    {"counts.MissingCountAggregator", "aggregator", "BASIC", "", true},
    {"counts.ValueCountsAggregator", "aggregator", "BASIC", "", true},
    {"counts.CountDistinctAggregator", "aggregator", "BASIC", "enable_categorical_num_unique", true},
    {"counts.ValueCounts2TextTransformer", "transformer", "BASIC", "", true},
    {"counts.ValueCountsEntropyTransformer", "transformer", "BASIC", "enable_entropy", true},
    {"counts.ValueCountsMostFrequentTransformer", "transformer", "BASIC", "enable_most_frequent", true},
    {"counts.ValueCountsNumUniqueTransformer", "transformer", "BASIC", "enable_categorical_num_unique", true},
    {"counts.CountAverageTransformer", "transformer", "BASIC", "", true},
    {"statistics.NumericSumAggregator", "aggregator", "BASIC", "", true},
    {"statistics.NumericSumOfSquaresAggregator", "aggregator", "BASIC", "enable_numeric_standard_deviation", true},
    {"statistics.NumericMinAggregator", "aggregator", "BASIC", "enable_numeric_minimum", true},
    {"statistics.NumericMaxAggregator", "aggregator", "BASIC", "enable_numeric_maximum", true},
    {"statistics.NumericMedianAggregator", "aggregator", "BASIC", "enable_numeric_median", true},
    {"statistics.NumericSkewnessAggregator", "aggregator", "BASIC", "enable_numeric_skewness", false},
    {"statistics.NumericKurtosisAggregator", "aggregator", "BASIC", "enable_numeric_kurtosis", false},
    {"statistics.NumericAverageTransformer", "transformer", "BASIC", "", true},
    {"statistics.NumericStandardDevTransformer3", "transformer", "BASIC", "", true},
    {"latest.LatestValueAggregator", "aggregator", "BASIC", "enable_latest_value", true},
    {"dates.DaysSincePreviousEventAggregator", "aggregator", "BASIC", "enable_days_since_previous_event", true},
    {"dates.HourTransformer", "transformer", "BASIC", "enable_hour", true},
    {"dates.DayTransformer", "transformer", "BASIC", "enable_day", true},
    {"dates.DayOfWeekTransformer", "transformer", "BASIC", "enable_day_of_week", true},
    {"dates.DaysFromPredictionPointTransformer", "transformer", "BASIC", "enable_days_from_prediction_point", true},
    {"dates.PairwiseTimeDifferenceTransformer", "transformer", "BASIC", "enable_pairwise_time_difference", false},
    {"text.WordCountTransformer", "transformer", "BASIC", "enable_word_count", true},
    {"text.TokenCountsTransformer", "transformer", "BASIC", "enable_token_counts", true},
    {"text.BigramTokenCountsTransformer", "transformer", "ADVANCED_TEXT", "enable_token_counts", true},
    {"text.TrigramTokenCountsTransformer", "transformer", "ADVANCED_TEXT", "enable_token_counts", true},
    {"mapper.Mapper", "extra", "BASIC", "", true},
};

TEST(ToolCatalogue, EveryClassWithItsKindComplexityAndSwitch) {
  const auto all = classes();
  ASSERT_EQ(all.size(), std::size(kCatalogue));  // only concrete classes are registered
  for (const Entry& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(all.count(e.name));
    const ToolClassInfo& cls = *all.at(e.name);
    const std::string kind = cls.is_aggregator() ? "aggregator" : cls.is_transformer() ? "transformer" : "extra";
    EXPECT_EQ(kind, e.kind);
    EXPECT_EQ(cls.attributes().complexity, e.complexity);
    EXPECT_TRUE(cls.get_verbose_name().has_value());
    EXPECT_TRUE(cls.get_short_description().has_value());
    const auto& settings = settings_of(cls);
    if (std::string(e.setting).empty()) {
      EXPECT_TRUE(settings.empty());
      continue;
    }
    ASSERT_EQ(settings.size(), 1u);
    const auto* sw = dynamic_cast<const vex::Switch*>(settings.front().get());
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->name(), e.setting);
    EXPECT_EQ(sw->default_mode_value(), Json(e.default_on));
    // The switch's name is the tool's verbose name.
    EXPECT_EQ(sw->user_facing_name(), cls.attributes().verbose_name);
  }
}

TEST(ToolCatalogue, SettingsRegistryTakesEverySwitchOnce) {
  const auto registry = vex::get_settings_registry();
  std::map<std::string, int> declared;
  for (const auto& s : registry->get_available_settings()) ++declared[s->name()];
  for (const Entry& e : kCatalogue) {
    if (*e.setting) {
      EXPECT_EQ(declared[e.setting], 1) << e.setting;
    }
  }
  // The registry's own switches belong to no tool.
  for (const char* own : {"enable_numeric_average", "enable_summarized_counts", "enable_missing_count",
                          "enable_record_count", "enable_numeric_sum", "enable_latest_without_window"}) {
    for (const Entry& e : kCatalogue) EXPECT_NE(std::string(e.setting), own);
  }
}

TEST(ToolCatalogue, ConstructsFromCallersAndStoredArguments) {
  const auto all = classes();
  for (const Entry& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    const ToolClassInfo& cls = *all.at(e.name);
    ToolArguments args;
    if (cls.is_aggregator()) {
      args.set("fdw_meta", Json(nullptr));
      EXPECT_NO_THROW(cls.create(ToolArguments{{"fdw_meta", vex::Duration::create({-30, "DAY"})},
                                               {"bhg_meta", Json(nullptr)}}));
    }
    if (std::string(e.name) == "counts.CountAverageTransformer") args.set("table_name", Json("t{6f}"));
    const auto tool = cls.create(args);
    EXPECT_EQ(tool->get_class_name(), e.name);
    // The stored form builds the same tool.
    const auto again = cls.create(ToolArguments::from_json(args.to_json()));
    EXPECT_EQ(again->parameters()->to_json(), args.to_json());
    ToolArguments unknown = args;
    unknown.set("no_such_key", Json(1));
    EXPECT_THROW(cls.create(unknown), common::InvalidArgumentError);
  }
  EXPECT_THROW(all.at("counts.CountAverageTransformer")->create(ToolArguments{}), common::InvalidArgumentError);
  EXPECT_NO_THROW(all.at("mapper.Mapper")->create(ToolArguments{{"left_by", Json::array({"a"})},
                                                               {"right_by", Json::array({"b"})},
                                                               {"alias", Json(nullptr)},
                                                               {"add_latest_suffix", Json(true)}}));
}

// ---- Armory offers --------------------------------------------------------------------------

struct Offer {
  const char* type;
  Set aggregators;
  Set transformers;
};

const Set kNumericAggs = {"counts.MissingCountAggregator", "counts.RecordCountAggregator", "latest.LatestValueAggregator",
                          "statistics.NumericMaxAggregator", "statistics.NumericMedianAggregator",
                          "statistics.NumericMinAggregator", "statistics.NumericSumAggregator",
                          "statistics.NumericSumOfSquaresAggregator"};

Set plus(Set a, const Set& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Default settings, BASIC: what each column type is offered. The record count (no input types)
// is filed for every type and refused by its validate; the multi-input transformers likewise.
std::vector<Offer> default_offers() {
  const Set partial_posts = {"counts.CountAverageTransformer", "statistics.NumericAverageTransformer",
                             "statistics.NumericStandardDevTransformer3"};
  const Set value_counts = {"counts.ValueCountsAggregator"};
  const Set distinct = {"counts.CountDistinctAggregator"};
  const Set scalar = {"counts.MissingCountAggregator", "counts.RecordCountAggregator", "latest.LatestValueAggregator"};
  return {
      {"numeric", kNumericAggs, {}},
      {"integer", kNumericAggs, {}},
      {"low_card_integer", plus(plus(kNumericAggs, value_counts), distinct), {}},
      {"binary_integer", plus(kNumericAggs, value_counts), {}},
      {"categorical", plus(plus(scalar, value_counts), distinct), {}},
      {"high_card_categorical", scalar, {}},
      {"key", {"counts.CountDistinctAggregator", "counts.RecordCountAggregator", "counts.ValueCountsAggregator"}, {}},
      {"text", scalar, {"text.TokenCountsTransformer", "text.WordCountTransformer"}},
      {"datetime", plus(scalar, {"dates.DaysSincePreviousEventAggregator"}),
       {"dates.DayOfWeekTransformer", "dates.DayTransformer", "dates.DaysFromPredictionPointTransformer",
        "dates.HourTransformer"}},
      {"level_counts", {"counts.RecordCountAggregator", "counts.ValueCountsAggregator"},
       {"counts.ValueCounts2TextTransformer", "counts.ValueCountsEntropyTransformer",
        "counts.ValueCountsMostFrequentTransformer", "counts.ValueCountsNumUniqueTransformer"}},
      {"token_counts", {"counts.RecordCountAggregator", "counts.ValueCountsAggregator"},
       {"counts.ValueCounts2TextTransformer"}},
      {"internal_dummy", {"counts.RecordCountAggregator", "statistics.NumericSumAggregator"}, {}},
      {"record_counts", {"counts.RecordCountAggregator", "statistics.NumericSumAggregator"}, partial_posts},
      {"numeric_sum", {"counts.RecordCountAggregator", "statistics.NumericSumAggregator"},
       {"statistics.NumericAverageTransformer", "statistics.NumericStandardDevTransformer3"}},
      {"latest", {"counts.RecordCountAggregator"}, {}},
      {"json_map_of_double", {"counts.RecordCountAggregator"}, {}},
  };
}

std::shared_ptr<vex::QuarnSettings> settings(const Json& list) {
  return std::make_shared<vex::QuarnSettings>(list, vex::get_settings_registry());
}

TEST(ToolOffers, DefaultSettingsOfferTheCatalogue) {
  const vex::Armory armory({{std::string(common::FeatureComplexity::BASIC)}}, settings(Json::array()));
  for (const Offer& o : default_offers()) {
    SCOPED_TRACE(o.type);
    EXPECT_EQ(pipeline_names(armory.get_aggregators(o.type)), o.aggregators);
    EXPECT_EQ(pipeline_names(armory.get_transformers(o.type)), o.transformers);
    EXPECT_EQ(pipeline_names(armory.get_extra(o.type)), Set{"mapper.Mapper"});
  }
  // Without settings the switched-off defaults come back; n-grams need ADVANCED_TEXT.
  const vex::Armory all({{std::string(common::FeatureComplexity::BASIC), std::string(common::FeatureComplexity::ADVANCED_TEXT)}});
  EXPECT_EQ(pipeline_names(all.get_transformers("text")),
            (Set{"text.BigramTokenCountsTransformer", "text.TokenCountsTransformer", "text.TrigramTokenCountsTransformer",
                 "text.WordCountTransformer"}));
  EXPECT_EQ(pipeline_names(all.get_aggregators("numeric")),
            plus(kNumericAggs, {"statistics.NumericKurtosisAggregator", "statistics.NumericSkewnessAggregator"}));
  // Only the sum takes the dummy column besides the every-type record count.
  EXPECT_EQ(pipeline_names(all.get_aggregators("internal_dummy")),
            (Set{"counts.RecordCountAggregator", "statistics.NumericSumAggregator"}));
}

TEST(ToolOffers, SwitchingOneSettingOffRemovesExactlyItsTools) {
  const std::vector<std::string> basic{std::string(common::FeatureComplexity::BASIC)};
  const vex::Armory defaults(basic, settings(Json::array()));
  const auto all = classes();
  std::set<std::string> switch_names;
  for (const Entry& e : kCatalogue)
    if (*e.setting && e.default_on) switch_names.insert(e.setting);
  for (const std::string& name : switch_names) {
    SCOPED_TRACE(name);
    const vex::Armory off(basic, settings(Json::array({Json{{"name", name}, {"value", false}}})));
    Set declarers;
    for (const Entry& e : kCatalogue)
      if (e.setting == name && std::string(e.complexity) == "BASIC") declarers.insert(e.name);
    Set removed;
    for (const Offer& o : default_offers()) {
      for (const auto* kind : {"aggregator", "transformer"}) {
        const bool agg = std::string(kind) == "aggregator";
        const Set before = pipeline_names(agg ? defaults.get_aggregators(o.type) : defaults.get_transformers(o.type));
        const Set after = pipeline_names(agg ? off.get_aggregators(o.type) : off.get_transformers(o.type));
        for (const auto& n : after) EXPECT_TRUE(before.count(n)) << n;
        for (const auto& n : before)
          if (!after.count(n)) removed.insert(n);
      }
    }
    EXPECT_EQ(removed, declarers);
  }
}

TEST(ToolOffers, OrderIsByPipelineClassName) {
  const vex::Armory armory;
  for (const char* type : {"numeric", "datetime", "level_counts"}) {
    std::vector<std::string> names;
    for (const auto& t : armory.get_aggregators(type)) names.push_back(t->pipeline_class_name());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << type;
    std::vector<std::string> again;
    for (const auto& t : vex::Armory().get_aggregators(type)) again.push_back(t->pipeline_class_name());
    EXPECT_EQ(names, again);
  }
}

// The graph of post-transformer input types to output types has no cycle.
TEST(ToolCatalogue, PostTransformerTypesFormNoCycle) {
  const auto all = classes();
  std::map<std::string, Set> edges;
  for (const auto& [name, cls] : all) {
    if (!cls->is_transformer()) continue;
    auto tool = cls->create(name == "counts.CountAverageTransformer" ? ToolArguments{{"table_name", Json("t")}}
                                                                      : ToolArguments{});
    auto* t = dynamic_cast<Tool*>(tool.get());
    for (const auto& in : cls->attributes().valid_input_types) {
      vex::ColumnArgs args{.dtype = in, .table_name = "x", .name = "c"};
      edges[in].insert(t->dtype(*vex::Column::create(args)));
    }
  }
  // Depth-first search for a path back to the start.
  std::function<bool(const std::string&, Set&)> cyclic = [&](const std::string& node, Set& on_path) {
    if (on_path.count(node)) return true;
    on_path.insert(node);
    for (const auto& next : edges[node])
      if (next != node && cyclic(next, on_path)) return true;
    on_path.erase(node);
    return false;
  };
  for (const auto& [node, _] : edges) {
    Set path;
    EXPECT_FALSE(cyclic(node, path)) << node;
  }
}

TEST(SummarizedCategorical, FewCategoriesUnroll) {
  struct Case {
    const char* dtype;
    Json unique_list;
    bool ok;
    std::vector<std::string> categories;
  };
  Json twenty = Json::array(), twenty_one;
  for (int i = 0; i < 20; ++i) twenty.push_back("v" + std::to_string(i));
  twenty_one = twenty;
  twenty_one.push_back("v20");
  std::vector<std::string> twenty_texts = twenty.get<std::vector<std::string>>();
  const std::vector<Case> cases = {
      {"level_counts", Json::array({"b", "a", "", "==Missing==", "b"}), true, {"b", "a"}},
      {"level_counts", twenty, true, twenty_texts},
      {"level_counts", twenty_one, false, {}},
      {"level_counts", Json::array(), false, {}},
      {"level_counts", nullptr, false, {}},
      {"token_counts", Json::array({"a"}), false, {}},
      {"categorical", Json::array({"a"}), false, {}},
  };
  const vex::Tables none;
  const vex::MappingTables<vex::Tables> tables(none);
  for (const Case& c : cases) {
    auto column = vex::Column::create({.dtype = c.dtype, .table_name = "t", .name = "m"});
    if (!c.unique_list.is_null()) (*column->metadata)["unique_list"] = c.unique_list;
    const auto [ok, categories] = check_low_card_summarized_categorical(*column, tables);
    EXPECT_EQ(ok, c.ok) << c.unique_list.dump();
    EXPECT_EQ(categories, c.categories) << c.unique_list.dump();
  }
}

}  // namespace
}  // namespace torma::pipeline
