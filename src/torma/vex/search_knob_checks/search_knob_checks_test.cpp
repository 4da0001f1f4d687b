#include "torma/vex/search_knob_checks/search_knob_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "torma/common/error.h"
#include "torma/common/error_text.h"
#include "torma/pipeline/tool/tool.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_test_support.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::vex {
namespace {

using common::Json;
using pipeline::ToolAttributes;
using pipeline::ToolClassInfoPtr;
using pipeline::ToolSettings;
using namespace table_testing;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

using common::test::error_of;

// Tool classes of this test, named as the detectors know them; `Switched*` carry a Switch first.
class NamedTool : public pipeline::Tool {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& n) const override { return n.at(0); }
};
template <int N>
class SwitchedTool : public NamedTool {
 public:
  static ToolAttributes attributes() {
    auto a = NamedTool::attributes();
    a.settings = ToolSettings{make_switch({.name = "enable_" + std::to_string(N), .user_facing_name = "N",
                                           .user_facing_description = "D", .family = "general"})};
    return a;
  }
};
// A switch that is not first in the list does not count.
class LateSwitchTool : public NamedTool {
 public:
  static ToolAttributes attributes() {
    auto a = NamedTool::attributes();
    a.settings = ToolSettings{std::make_shared<SettingSpecification>("enable_n", pipeline::Int(), "int", Json(1), "N",
                                                                     "D", "general"),
                              make_switch({.name = "enable_x", .user_facing_name = "N",
                                           .user_facing_description = "D", .family = "general"})};
    return a;
  }
};

template <class T = NamedTool>
ToolClassInfoPtr tool_named(const char* name) {
  return std::make_shared<pipeline::ToolClassOf<T>>("torma.pipeline.tools.testonly_checks", name);
}

// A column of `table` named `name` with the safe name `safe`, made by `tool` (none: an input
// column) from `inputs`.
ColumnPtr made(const std::string& table, const std::string& name, const std::string& safe, Inputs inputs,
               const ToolClassInfoPtr& tool) {
  ColumnPtr c = tool ? derived(table, name, std::move(inputs), {.templ = "x"}) : copied(table, name, std::move(inputs), nullptr);
  if (tool) {
    c->definition->tool = tool->create();
    c->definition->classname = tool->pipeline_class_name();
  }
  c->safe_name = safe;
  return c;
}

struct Schema {
  Tables tables;
  TablePtr src, agg, primary;
  Schema() {
    src = table({.name = "src"}, {original("src", "cat"), original("src", "text"), original("src", "amount")});
    agg = table({.name = "agg"}, {});
    primary = table({.name = PRIMARY}, {original(PRIMARY, "id")});
    add(tables, src);
    add(tables, agg);
    add(tables, primary);
  }
  ColumnPtr add_column(const TablePtr& t, const std::string& name, const std::string& safe, Inputs inputs,
                       const ToolClassInfoPtr& tool) {
    auto c = made(t->name, name, safe, std::move(inputs), tool);
    t->columns->insert_or_assign(name, c);
    return c;
  }
  pipeline::Pipeline pipeline(std::vector<std::string> outputs, Json special = Json::array()) const {
    return pipeline::Pipeline(std::nullopt, std::nullopt, std::make_shared<RelationalSchema>(std::make_shared<Tables>(tables)),
                              std::move(outputs), std::nullopt, std::nullopt, Json{{"special_features", special}});
  }
};

const auto kValueCounts = tool_named("ValueCountsAggregator");
const auto kToText = tool_named("ValueCounts2TextTransformer");
const auto kUnroll = tool_named("LevelDigestUnrollTransformer");
const auto kBigram = tool_named("BigramTokenCountsTransformer");
const auto kRecordCount = tool_named("RecordCountAggregator");

TEST(LineageDetectorsTest, ToolNamesAlongTheLineage) {
  Schema s;
  const MappingTables lookup(s.tables);
  const auto vc = s.add_column(s.agg, "vc", "cat (value counts)", {{"src", "cat"}}, kValueCounts);
  const auto tokens = s.add_column(s.agg, "tok", "text (bigrams)", {{"src", "text"}}, kBigram);
  const auto tvc = s.add_column(s.agg, "tvc", "tok (value counts)", {{"agg", "tok"}}, kValueCounts);
  struct Case {
    const char* what;
    ColumnPtr column;
    std::set<std::string> names;
    bool count_dict, tokenizer, summarized;
  };
  const std::vector<Case> cases = {
      {"an input column", s.primary->columns->at("id"), {}, false, false, false},
      {"value counts alone", s.add_column(s.primary, "vc", "x", {{"agg", "vc"}}, nullptr), {"ValueCountsAggregator"},
       false, false, false},
      {"value counts as text", s.add_column(s.primary, "vct", "x", {{"agg", "vc"}}, kToText),
       {"ValueCounts2TextTransformer", "ValueCountsAggregator"}, true, false, true},
      {"value counts unrolled", s.add_column(s.primary, "vcu", "x", {{"agg", "vc"}}, kUnroll),
       {"LevelDigestUnrollTransformer", "ValueCountsAggregator"}, true, false, true},
      {"token counts as text", s.add_column(s.primary, "tt", "x", {{"agg", "tvc"}}, kToText),
       {"BigramTokenCountsTransformer", "ValueCounts2TextTransformer", "ValueCountsAggregator"}, true, true, false},
      // Two paths to one input, and one class at two depths: each counts once.
      {"two paths", s.add_column(s.primary, "both", "x", {{"agg", "tvc"}, {"agg", "vc"}, {"agg", "tok"}}, kValueCounts),
       {"BigramTokenCountsTransformer", "ValueCountsAggregator"}, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_unique_tool_names(*c.column, lookup), c.names) << c.what;
    EXPECT_EQ(is_count_dict(*c.column, lookup), c.count_dict) << c.what;
    EXPECT_EQ(has_text_tokenizer(*c.column, lookup), c.tokenizer) << c.what;
    EXPECT_EQ(is_summarized_counts(*c.column, lookup), c.summarized) << c.what;
  }
  (void)vc;
  (void)tokens;
  (void)tvc;
  // A lineage input that the tables lack.
  const auto lost = made(PRIMARY, "lost", "x", {{"gone", "c"}}, kToText);
  EXPECT_EQ(error_of([&] { get_unique_tool_names(*lost, lookup); }), "KeyError: 'gone'");
}

TEST(LineageDetectorsTest, NameWords) {
  Schema s;
  const MappingTables lookup(s.tables);
  const auto rc = s.add_column(s.agg, "rc", "t (row count)", {{"src", "amount"}}, kRecordCount);
  struct Case {
    const char* safe_name;
    bool via_record_count;
    bool missing, record, sum;
  };
  const std::vector<Case> cases = {
      {"amount (30 days sum)", false, false, false, true},
      {"amount (sum of squares)", false, false, false, false},
      {"amount (missing count)", false, true, false, false},
      {"amount (30 days missing count per day)", false, true, false, false},
      {"t (row count)", true, false, true, false},
      {"t (row count)", false, false, false, false},
      {"t (row count average)", true, false, false, false},
      {"t (row count standard deviation)", true, false, false, false},
      {"t (ROW COUNT) (SUM)", true, false, false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto column = s.add_column(s.primary, "c" + std::to_string(i++), c.safe_name,
                                     c.via_record_count ? Inputs{{"agg", "rc"}} : Inputs{{"src", "amount"}}, nullptr);
    EXPECT_EQ(is_missing_count(*column), c.missing) << c.safe_name;
    EXPECT_EQ(is_record_count(*column, lookup), c.record) << c.safe_name;
    EXPECT_EQ(is_numeric_sum(*column), c.sum) << c.safe_name;
  }
  (void)rc;
}

// ---- Removal of deselected features -------------------------------------------------------

// A pipeline that records the trim it is asked for.
struct TrimRecorder : pipeline::Pipeline {
  using pipeline::Pipeline::Pipeline;
  explicit TrimRecorder(pipeline::Pipeline p) : pipeline::Pipeline(std::move(p)) {}
  std::optional<std::vector<std::string>> trimmed;
  bool skipped_size_update = false;
  void trim(const std::vector<std::string>& features, bool skip_size_estimation_update) {
    trimmed = features;
    skipped_size_update = skip_size_estimation_update;
  }
};

// Counts how often each setting is read.
class CountingSettings final : public EffectiveSettings {
 public:
  std::map<std::string, bool> values;
  mutable std::map<std::string, int> reads;
  Json get_effective_setting_value(const std::string& name) const override {
    ++reads[name];
    const auto it = values.find(name);
    return it == values.end() ? Json(true) : Json(it->second);
  }
};

TEST(DeselectionTest, SwitchedOffKindsLeaveTheOutput) {
  Schema s;
  s.add_column(s.agg, "vc", "cat (value counts)", {{"src", "cat"}}, kValueCounts);
  s.add_column(s.agg, "rc", "t (row count)", {{"src", "amount"}}, kRecordCount);
  s.add_column(s.primary, "counts", "x (value counts)", {{"agg", "vc"}}, kToText);
  s.add_column(s.primary, "missing", "amount (missing count)", {{"src", "amount"}}, nullptr);
  s.add_column(s.primary, "records", "t (row count)", {{"agg", "rc"}}, nullptr);
  s.add_column(s.primary, "total", "amount (sum)", {{"src", "amount"}}, nullptr);
  s.add_column(s.primary, "both", "t (row count) amount (sum)", {{"agg", "rc"}}, nullptr);
  s.add_column(s.primary, "unlisted", "u (sum)", {{"src", "amount"}}, nullptr);
  const std::vector<std::string> outputs = {"id", "counts", "missing", "records", "total", "both", "total"};

  struct Case {
    std::vector<std::string> off;
    std::set<std::string> deselected;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {}, outputs},
      {{"enable_summarized_counts"}, {"counts"}, {"id", "missing", "records", "total", "both", "total"}},
      {{"enable_missing_count"}, {"missing"}, {"id", "counts", "records", "total", "both", "total"}},
      {{"enable_record_count"}, {"records", "both"}, {"id", "counts", "missing", "total", "total"}},
      {{"enable_numeric_sum"}, {"total", "both", "unlisted"}, {"id", "counts", "missing", "records"}},
      {{"enable_record_count", "enable_numeric_sum"}, {"records", "total", "both", "unlisted"},
       {"id", "counts", "missing"}},
  };
  for (const auto& c : cases) {
    CountingSettings settings;
    for (const auto& name : c.off) settings.values[name] = false;
    TrimRecorder pipeline(s.pipeline(outputs, Json::array({"id", "both"})));
    EXPECT_EQ(find_deselected_features(pipeline, settings), c.deselected);
    remove_deselected_features_from_initial_pipeline(pipeline, settings);
    // A special feature stays whatever the settings say.
    auto kept = c.kept;
    if (c.deselected.contains("both")) {
      kept.clear();
      for (const auto& name : outputs) {
        if (name == "both" || !c.deselected.contains(name)) kept.push_back(name);
      }
    }
    EXPECT_EQ(pipeline.trimmed, kept);
    EXPECT_TRUE(pipeline.skipped_size_update);
    // Each switch is read once per column and check.
    EXPECT_EQ(settings.reads["enable_summarized_counts"], 2 * static_cast<int>(s.primary->columns->size()));
  }

  // Metadata without special features: nothing is trimmed.
  TrimRecorder bare(pipeline::Pipeline(std::nullopt, std::nullopt,
                                       std::make_shared<RelationalSchema>(std::make_shared<Tables>(s.tables)), outputs,
                                       std::nullopt, std::nullopt, Json::object()));
  EXPECT_EQ(error_of([&] { remove_deselected_features_from_initial_pipeline(bare, CountingSettings()); }),
            "KeyError: 'special_features'");
  EXPECT_FALSE(bare.trimmed);
  // With the registry's settings: all four switches on by default.
  const QuarnSettings defaults(Json::array(), get_settings_registry());
  EXPECT_TRUE(find_deselected_features(s.pipeline(outputs), defaults).empty());
}

// ---- Tool-settings validation -------------------------------------------------------------

TEST(ToolSettingsValidationTest, FeaturesOnSeveralSwitchedToolsAreReported) {
  const auto a = tool_named<SwitchedTool<1>>("SwitchedA");
  const auto b = tool_named<SwitchedTool<2>>("SwitchedB");
  const auto late = tool_named<LateSwitchTool>("LateSwitch");
  Schema s;
  s.add_column(s.agg, "a1", "x", {{"src", "amount"}}, a);
  s.add_column(s.agg, "a2", "x", {{"agg", "a1"}}, a);
  s.add_column(s.agg, "late", "x", {{"src", "amount"}}, late);
  s.add_column(s.primary, "one_class_twice", "x", {{"agg", "a2"}}, nullptr);
  s.add_column(s.primary, "g", "x", {{"agg", "a1"}}, b);
  s.add_column(s.primary, "late_and_a", "x", {{"agg", "late"}, {"agg", "a1"}}, nullptr);
  s.add_column(s.primary, "f", "x", {{"agg", "a2"}}, b);
  s.add_column(s.primary, "plain", "x", {{"src", "amount"}}, kValueCounts);

  const auto message = [&](const std::vector<std::string>& whitelist) {
    return error_of([&] { validate_tool_settings(s.pipeline({}), whitelist); });
  };
  const std::string head =
      "AssertionError: Some features could be unintentionally disabled because they depended on several features "
      "that can be independently switched on or off:\n\n";
  const std::string middle = ".\n\nAdd them to the whitelist if this is expected:\n\n";
  // Sorted in the mapping, in the table's order in the list.
  EXPECT_EQ(message({}), head + "{'f': ['SwitchedA', 'SwitchedB'], 'g': ['SwitchedA', 'SwitchedB']}" + middle +
                             "['g', 'f']");
  EXPECT_EQ(message({"g", "nothing"}), head + "{'f': ['SwitchedA', 'SwitchedB']}" + middle + "['f']");
  EXPECT_EQ(message({"f", "g"}), "no error");

  // Names long enough to wrap both renderings.
  Schema wide;
  const std::string f = "f_long_feature_name_number_one_for_wrapping";
  const std::string g = "g_long_feature_name_number_two_for_wrapping";
  wide.add_column(wide.agg, "a1", "x", {{"src", "amount"}}, a);
  wide.add_column(wide.primary, g, "x", {{"agg", "a1"}}, b);
  wide.add_column(wide.primary, f, "x", {{"agg", "a1"}}, b);
  EXPECT_EQ(error_of([&] { validate_tool_settings(wide.pipeline({})); }),
            head + "{'" + f + "': ['SwitchedA', 'SwitchedB'],\n '" + g + "': ['SwitchedA', 'SwitchedB']}" + middle +
                "['" + g + "',\n '" + f + "']");

  EXPECT_EQ(error_of([&] { validate_tool_settings(Schema().pipeline({})); }), "no error");
  Tables no_primary;
  const pipeline::Pipeline headless(std::nullopt, std::nullopt,
                                    std::make_shared<RelationalSchema>(std::make_shared<Tables>(no_primary)), {},
                                    std::nullopt, std::nullopt, Json{{"special_features", Json::array()}});
  EXPECT_EQ(error_of([&] { validate_tool_settings(headless); }).rfind("KeyError: ", 0), 0u);
}

}  // namespace
}  // namespace torma::vex
