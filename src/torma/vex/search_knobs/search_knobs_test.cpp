#include "torma/vex/search_knobs/search_knobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "torma/common/error.h"
#include "torma/common/error_text.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::vex {
namespace {

using common::Json;
using pipeline::ToolAttributes;
using pipeline::ToolClassInfoPtr;
using pipeline::ToolClassOf;
using pipeline::ToolClassSet;
using pipeline::ToolSettings;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

using common::test::error_of;

SwitchPtr level_metrics_switch() {
  static const SwitchPtr s = make_switch({.name = std::string(SettingName::ENABLE_LEVEL_METRICS),
                                          .user_facing_name = "Level metrics",
                                          .user_facing_description = "Enable level metrics features",
                                          .family = std::string(SettingFamily::LEVEL_METRICS),
                                          .default_mode_value = false});
  return s;
}

// Tool classes of this test only, each with its own settings.
class PlainTool : public pipeline::Tool {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& n) const override {
    return n.at(0);
  }
};
class LevelTool : public PlainTool {
 public:
  static ToolAttributes attributes() {
    auto a = PlainTool::attributes();
    a.settings = ToolSettings{level_metrics_switch()};
    return a;
  }
};
// Inherits LevelTool's list, the same SettingSpecification objects.
class InheritingTool : public LevelTool {};
class EmptySettingsTool : public PlainTool {
 public:
  static ToolAttributes attributes() {
    auto a = PlainTool::attributes();
    a.settings = ToolSettings{};
    return a;
  }
};

// A declaration that is no SettingSpecification.
class OtherSetting : public pipeline::ToolSetting {};

template <class T>
ToolClassInfoPtr tool_class(const char* name) {
  return std::make_shared<ToolClassOf<T>>("torma.pipeline.tools.testonly_knobs", name);
}

// A tool class whose settings are given per test.
ToolClassInfoPtr tool_with(const char* name, ToolSettings settings);

class ListedTool : public PlainTool {
 public:
  static inline ToolSettings next_settings;
  static ToolAttributes attributes() {
    auto a = PlainTool::attributes();
    a.settings = next_settings;
    return a;
  }
};
ToolClassInfoPtr tool_with(const char* name, ToolSettings settings) {
  ListedTool::next_settings = std::move(settings);
  return tool_class<ListedTool>(name);
}

SwitchPtr a_switch(std::string_view name, bool default_value = true, bool shared = false) {
  return make_switch({.name = std::string(name),
                      .user_facing_name = "N",
                      .user_facing_description = "D",
                      .family = std::string(SettingFamily::GENERAL),
                      .is_shared = shared,
                      .default_mode_value = default_value});
}

std::vector<std::string> names_of(const std::vector<SettingPtr>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s->name());
  return out;
}

// ---- Names and specifications ---------------------------------------------------------------

TEST(SettingNamesTest, ValuesAreTheLowerCaseMemberNames) {
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"ENABLE_RECORD_COUNT", SettingName::ENABLE_RECORD_COUNT},
      {"ENABLE_MISSING_COUNT", SettingName::ENABLE_MISSING_COUNT},
      {"ENABLE_LATEST_VALUE", SettingName::ENABLE_LATEST_VALUE},
      {"ENABLE_LATEST_WITHOUT_WINDOW", SettingName::ENABLE_LATEST_WITHOUT_WINDOW},
      {"ENABLE_NUMERIC_MINIMUM", SettingName::ENABLE_NUMERIC_MINIMUM},
      {"ENABLE_NUMERIC_MAXIMUM", SettingName::ENABLE_NUMERIC_MAXIMUM},
      {"ENABLE_NUMERIC_SUM", SettingName::ENABLE_NUMERIC_SUM},
      {"ENABLE_NUMERIC_AVERAGE", SettingName::ENABLE_NUMERIC_AVERAGE},
      {"ENABLE_NUMERIC_MEDIAN", SettingName::ENABLE_NUMERIC_MEDIAN},
      {"ENABLE_NUMERIC_STANDARD_DEVIATION", SettingName::ENABLE_NUMERIC_STANDARD_DEVIATION},
      {"ENABLE_NUMERIC_SKEWNESS", SettingName::ENABLE_NUMERIC_SKEWNESS},
      {"ENABLE_NUMERIC_KURTOSIS", SettingName::ENABLE_NUMERIC_KURTOSIS},
      {"ENABLE_ENTROPY", SettingName::ENABLE_ENTROPY},
      {"ENABLE_MOST_FREQUENT", SettingName::ENABLE_MOST_FREQUENT},
      {"ENABLE_CATEGORICAL_NUM_UNIQUE", SettingName::ENABLE_CATEGORICAL_NUM_UNIQUE},
      {"ENABLE_SUMMARIZED_COUNTS", SettingName::ENABLE_SUMMARIZED_COUNTS},
      {"ENABLE_TOKEN_COUNTS", SettingName::ENABLE_TOKEN_COUNTS},
      {"ENABLE_WORD_COUNT", SettingName::ENABLE_WORD_COUNT},
      {"ENABLE_HOUR", SettingName::ENABLE_HOUR},
      {"ENABLE_DAY", SettingName::ENABLE_DAY},
      {"ENABLE_DAY_OF_WEEK", SettingName::ENABLE_DAY_OF_WEEK},
      {"ENABLE_DAYS_SINCE_PREVIOUS_EVENT", SettingName::ENABLE_DAYS_SINCE_PREVIOUS_EVENT},
      {"ENABLE_DAYS_FROM_PREDICTION_POINT", SettingName::ENABLE_DAYS_FROM_PREDICTION_POINT},
      {"ENABLE_PAIRWISE_TIME_DIFFERENCE", SettingName::ENABLE_PAIRWISE_TIME_DIFFERENCE},
      {"ENABLE_LEVEL_METRICS", SettingName::ENABLE_LEVEL_METRICS},
  };
  EXPECT_EQ(names.size(), 25u);
  for (const auto& [member, value] : names) {
    std::string lower(member);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(value, lower);
  }
  EXPECT_EQ(SettingFamily::LEVEL_METRICS, "level metrics");
  EXPECT_EQ(SettingType::BOOL, "bool");
}

TEST(SwitchTest, DefaultsAndRefusedDefaults) {
  const auto s = make_switch({.name = "x", .user_facing_name = "N", .user_facing_description = "D",
                              .family = "general"});
  EXPECT_EQ(s->default_mode_value(), Json(true));
  EXPECT_FALSE(s->is_shared());
  EXPECT_EQ(s->setting_type(), "bool");
  EXPECT_EQ(s->check(false), Json(false));
  EXPECT_TRUE(is_switch(s.get()));
  EXPECT_EQ(a_switch("x", false)->default_mode_value(), Json(false));

  for (const Json& bad : {Json("true"), Json(1), Json(nullptr)}) {
    EXPECT_EQ(error_of([&] {
                make_switch({.name = "x", .user_facing_name = "N", .user_facing_description = "D",
                             .family = "general", .default_mode_value = bad});
              }),
              "DataError: value should be True or False")
        << bad.dump();
  }
  // Two switches built alike are two specifications.
  EXPECT_NE(a_switch("x"), a_switch("x"));
  EXPECT_EQ(s->repr(),
            "<class 'torma.vex.search_knobs.Switch'>({'name': 'x', 'value_trafaret': <checker>, "
            "'setting_type': 'bool', 'default_mode_value': True, 'user_facing_name': 'N', "
            "'user_facing_description': 'D', 'family': 'general', 'is_shared': False})");
}

// Turns a number text into the number.
class NumberText final : public pipeline::Checker {
 public:
  pipeline::ArgumentValue check(const pipeline::ArgumentValue& value) const override {
    const auto* json = std::get_if<Json>(&value);
    if (!json || !json->is_string()) throw common::DataError("value is not a number text");
    return Json(std::stoll(json->get<std::string>()));
  }
};

TEST(SettingSpecificationTest, KeepsTheCheckersResultAsDefault) {
  const SettingSpecification spec("n", std::make_shared<NumberText>(), "int", Json("12"), "N", "D",
                                  "general");
  EXPECT_EQ(spec.default_mode_value(), Json(12));
  EXPECT_FALSE(spec.is_shared());
  EXPECT_FALSE(is_switch(&spec));
}

// ---- Registry -------------------------------------------------------------------------------

const std::vector<std::string> kRegistrySwitches = {
    "enable_numeric_average", "enable_summarized_counts", "enable_missing_count",
    "enable_record_count",    "enable_numeric_sum",       "enable_latest_without_window"};

TEST(SettingsRegistryTest, SixSwitchesFollowTheToolSettings) {
  // The process's catalogue (the sample tools declare no settings).
  auto registry = get_settings_registry();
  EXPECT_EQ(names_of(registry->get_available_settings()), kRegistrySwitches);
  struct Row {
    const char* name;
    const char* user_facing_name;
    const char* description;
    bool default_value;
    const char* family;
  };
  const std::vector<Row> rows = {
      {"enable_numeric_average", "Average", "Enable numeric average aggregator", true, "numeric"},
      {"enable_summarized_counts", "Summarized counts", "Enable summarized counts", true, "categorical"},
      {"enable_missing_count", "Missing count", "Enable missing count", true, "general"},
      {"enable_record_count", "Record count", "Enable the record count feature", true, "general"},
      {"enable_numeric_sum", "Sum", "Enable numeric sum aggregator", true, "numeric"},
      {"enable_latest_without_window", "Latest", "Enable latest value (no derivation window applied)",
       false, "general"},
  };
  for (const auto& row : rows) {
    const auto spec = registry->get_setting_info(row.name).spec;
    EXPECT_TRUE(is_switch(spec.get()));
    EXPECT_EQ(spec->user_facing_name(), row.user_facing_name);
    EXPECT_EQ(spec->user_facing_description(), row.description);
    EXPECT_EQ(spec->default_mode_value(), Json(row.default_value));
    EXPECT_EQ(spec->family(), row.family);
    EXPECT_FALSE(spec->is_shared());
  }
  // Every call builds its own registry and switches.
  auto other = get_settings_registry();
  EXPECT_NE(other->get_setting_info("enable_numeric_sum").spec,
            registry->get_setting_info("enable_numeric_sum").spec);
  other->hide_setting("enable_numeric_sum");
  EXPECT_EQ(registry->get_available_settings().size(), 6u);
}

TEST(SettingsRegistryTest, HidingLeavesTheSettingValid) {
  auto registry = get_settings_registry(ToolClassSet{tool_class<LevelTool>("LevelTool")});
  auto expected = kRegistrySwitches;
  expected.insert(expected.begin(), "enable_level_metrics");
  EXPECT_EQ(names_of(registry->get_available_settings()), expected);

  registry->hide_setting("enable_level_metrics");
  registry->hide_setting("enable_level_metrics");
  EXPECT_EQ(names_of(registry->get_available_settings()), kRegistrySwitches);
  EXPECT_TRUE(registry->is_valid_setting_name("enable_level_metrics"));
  EXPECT_EQ(registry->get_setting_info("enable_level_metrics").spec, level_metrics_switch());
  // A user's value for it is still accepted.
  const QuarnSettings settings(Json::parse(R"([{"name": "enable_level_metrics", "value": true}])"),
                               registry);
  EXPECT_EQ(settings.get_effective_setting_value("enable_level_metrics"), Json(true));

  EXPECT_EQ(error_of([&] { registry->hide_setting("enable_hour"); }),
            "ValueError: Invalid setting name: enable_hour");
  EXPECT_EQ(error_of([&] { registry->get_setting_info("enable_hour"); }),
            "KeyError: 'enable_hour'");
  EXPECT_FALSE(registry->is_valid_setting_name("enable_hour"));
}

TEST(SettingsRegistryTest, ASecondDeclarationOfANameNeedsTheSharedFlag) {
  const auto hour = a_switch(SettingName::ENABLE_HOUR);
  struct Case {
    const char* what;
    std::function<ToolClassSet()> tools;
  };
  const std::vector<Case> cases = {
      {"two tool classes",
       [&] { return ToolClassSet{tool_with("A", {hour}), tool_with("B", {a_switch("enable_hour")})}; }},
      {"one class listing the name twice", [&] { return ToolClassSet{tool_with("A", {hour, hour})}; }},
      {"a class inheriting another's list",
       [&] {
         return ToolClassSet{tool_class<LevelTool>("LevelTool"),
                             tool_class<InheritingTool>("InheritingTool")};
       }},
      {"a registry switch declared by a tool",
       [&] { return ToolClassSet{tool_with("A", {a_switch("enable_numeric_sum")})}; }},
      {"a registry switch declared shared by a tool",
       [&] { return ToolClassSet{tool_with("A", {a_switch("enable_record_count", true, true)})}; }},
  };
  for (const auto& c : cases) {
    const auto message = error_of([&] { get_settings_registry(c.tools()); });
    EXPECT_THAT(message, testing::StartsWith("ValueError: Setting already defined: enable_")) << c.what;
  }
}

TEST(SettingsRegistryTest, SharedDeclarationsReplaceInPlace) {
  SettingsRegistry registry(ToolClassSet{});
  const auto first = a_switch("enable_hour", true, true);
  registry.add_setting(first);
  registry.add_setting(a_switch("enable_day"));
  const auto second = a_switch("enable_hour", false, true);
  registry.add_setting(second);
  EXPECT_EQ(names_of(registry.get_available_settings()),
            (std::vector<std::string>{"enable_hour", "enable_day"}));
  EXPECT_EQ(registry.get_setting_info("enable_hour").spec, second);
  // A shared one replaces a non-shared one; a non-shared one never replaces.
  const auto day = a_switch("enable_day", false, true);
  registry.add_setting(day);
  EXPECT_EQ(registry.get_setting_info("enable_day").spec, day);
  EXPECT_EQ(error_of([&] { registry.add_setting(a_switch("enable_hour")); }),
            "ValueError: Setting already defined: enable_hour");

  const QuarnSettings settings(Json::array(), std::make_shared<SettingsRegistry>(registry));
  EXPECT_EQ(settings.get_effective_setting_value("enable_hour"), Json(false));

  // A list handed out belongs to the caller.
  auto list = registry.get_available_settings();
  list.clear();
  EXPECT_EQ(registry.get_available_settings().size(), 2u);

  EXPECT_EQ(error_of([&] { registry.add_setting(std::make_shared<OtherSetting>()); }),
            "AssertionError: ");
  EXPECT_EQ(error_of([&] { registry.add_setting(nullptr); }), "AssertionError: ");
}

TEST(SettingsRegistryTest, SpecificationListOfAToolClass) {
  EXPECT_TRUE(SettingsRegistry::get_specification_list(*tool_class<PlainTool>("PlainTool")).empty());
  const auto empty = tool_class<EmptySettingsTool>("EmptySettingsTool");
  EXPECT_EQ(&SettingsRegistry::get_specification_list(*empty), &*empty->attributes().settings);
  const auto inheriting = tool_class<InheritingTool>("InheritingTool");
  ASSERT_EQ(SettingsRegistry::get_specification_list(*inheriting).size(), 1u);
  EXPECT_EQ(SettingsRegistry::get_specification_list(*inheriting)[0], level_metrics_switch());
}

// ---- QuarnSettings --------------------------------------------------------------------------

std::shared_ptr<SettingsRegistry> registry_with_level_metrics() {
  return get_settings_registry(ToolClassSet{tool_class<LevelTool>("LevelTool")});
}

TEST(QuarnSettingsTest, RefusedLists) {
  const auto registry = registry_with_level_metrics();
  struct Case {
    const char* list;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"name": "enable_numeric_sum", "value": true})", "AssertionError: "},
      {R"([{"value": true}])", "KeyError: 'name'"},
      {R"([{"name": "enable_nothing"}])", "KeyError: 'value'"},
      {R"([{"name": "enable_nothing", "value": true}])", "DataError: Invalid quarn setting name enable_nothing"},
      {R"([{"name": "Enable_numeric_sum", "value": true}])", "DataError: Invalid quarn setting name Enable_numeric_sum"},
      {R"([{"name": "enable_numeric_sum", "value": true}, {"name": "enable_numeric_sum", "value": "yes"}])",
       "DataError: Invalid value for quarn setting enable_numeric_sum (value should be True or False)"},
      {R"([{"name": "enable_level_metrics", "value": 1}])",
       "DataError: Invalid value for quarn setting enable_level_metrics (value should be True or False)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { QuarnSettings(Json::parse(c.list), registry); }), c.error) << c.list;
  }
}

TEST(QuarnSettingsTest, MessagesAreTranslatedBeforeTheyAreFilled) {
  const auto registry = registry_with_level_metrics();
  common::set_locale_dir(std::string(TORMA_BINARY_DIR) + "/test-data/locale");
  common::install_language("xx");
  const auto bad_name = error_of([&] { QuarnSettings(Json::parse(R"([{"name": "x", "value": true}])"), registry); });
  const auto bad_value =
      error_of([&] { QuarnSettings(Json::parse(R"([{"name": "enable_numeric_sum", "value": 0}])"), registry); });
  common::install_language("en");
  common::set_locale_dir({});
  EXPECT_EQ(bad_name, "DataError: Ungültiger Name x (xx)");
  EXPECT_EQ(bad_value, "DataError: Ungültiger Wert enable_numeric_sum (xx) (value should be True or False)");
}

TEST(QuarnSettingsTest, EffectiveValues) {
  const auto registry = registry_with_level_metrics();
  const QuarnSettings none(Json::array(), registry);
  EXPECT_EQ(none.get_effective_setting_value("enable_latest_without_window"), Json(false));
  EXPECT_EQ(none.get_effective_setting_value("enable_numeric_sum"), Json(true));
  EXPECT_EQ(error_of([&] { none.get_effective_setting_value("enable_hour"); }), "KeyError: 'enable_hour'");

  const QuarnSettings given(Json::parse(R"([
      {"name": "enable_numeric_sum", "value": false, "comment": "ignored"},
      {"name": "enable_latest_without_window", "value": false},
      {"name": "enable_latest_without_window", "value": true}])"),
                            registry);
  EXPECT_EQ(given.get_effective_setting_value("enable_numeric_sum"), Json(false));
  EXPECT_EQ(given.get_effective_setting_value("enable_latest_without_window"), Json(true));
  EXPECT_EQ(given.settings(),
            Json::parse(R"({"enable_numeric_sum": false, "enable_latest_without_window": true})"));
  // What schema building sees.
  const EffectiveSettings& effective = given;
  EXPECT_EQ(effective.get_effective_setting_value("enable_level_metrics"), Json(false));
}

TEST(QuarnSettingsTest, ToolSwitches) {
  const auto off = a_switch("enable_day", false);
  const auto on = a_switch("enable_hour", true);
  const auto other = std::make_shared<SettingSpecification>("enable_number", pipeline::Int(),
                                                            "int", Json(3), "N", "D", "general");
  auto registry = std::make_shared<SettingsRegistry>(ToolClassSet{});
  for (const auto& s : std::vector<SettingPtr>{off, on, other}) registry->add_setting(s);

  struct Case {
    const char* what;
    ToolClassInfoPtr tool;
    const char* list;
    Json switched_on;
    Json parameters;
  };
  const std::vector<Case> cases = {
      {"no settings", tool_class<PlainTool>("PlainTool"), "[]", true, Json::object()},
      {"an empty list", tool_class<EmptySettingsTool>("EmptySettingsTool"), "[]", true, Json::object()},
      {"only other kinds", tool_with("A", {other}), "[]", true, Json::parse(R"({"enable_number": 3})")},
      {"first switch on, second off", tool_with("B", {other, on, off}), "[]", true,
       Json::parse(R"({"enable_number": 3, "enable_hour": true, "enable_day": false})")},
      {"default off, not set", tool_with("C", {off}), "[]", false, Json::parse(R"({"enable_day": false})")},
      {"default off, set on", tool_with("D", {off}), R"([{"name": "enable_day", "value": true}])", true,
       Json::parse(R"({"enable_day": true})")},
      {"default on, set off", tool_with("E", {on, off}), R"([{"name": "enable_hour", "value": false}])",
       false, Json::parse(R"({"enable_hour": false, "enable_day": false})")},
  };
  for (const auto& c : cases) {
    const QuarnSettings settings(Json::parse(c.list), registry);
    EXPECT_EQ(settings.is_tool_switched_on(c.tool), c.switched_on) << c.what;
    EXPECT_EQ(settings.get_tool_parameters(c.tool), c.parameters) << c.what;
  }

  // An unregistered switch is a missing key.
  const QuarnSettings settings(Json::array(), registry);
  EXPECT_EQ(error_of([&] { settings.is_tool_switched_on(tool_with("F", {a_switch("enable_entropy")})); }),
            "KeyError: 'enable_entropy'");
}

TEST(QuarnSettingsTest, AnswersAboutAToolAreKeptPerObject) {
  auto registry = std::make_shared<SettingsRegistry>(ToolClassSet{});
  registry->add_setting(a_switch("enable_day", false, true));
  const auto tool = tool_with("A", {a_switch("enable_day", false, true)});
  const QuarnSettings first(Json::array(), registry);
  EXPECT_EQ(first.is_tool_switched_on(tool), Json(false));
  EXPECT_EQ(first.get_tool_parameters(tool), Json::parse(R"({"enable_day": false})"));
  // A replacement registered later is not seen by the object that answered already...
  registry->add_setting(a_switch("enable_day", true, true));
  EXPECT_EQ(first.is_tool_switched_on(tool), Json(false));
  EXPECT_EQ(first.get_tool_parameters(tool), Json::parse(R"({"enable_day": false})"));
  // ...while a new settings object asks the registry afresh.
  const QuarnSettings second(Json::array(), registry);
  EXPECT_EQ(second.is_tool_switched_on(tool), Json(true));
}

TEST(QuarnSettingsTest, ArmoryWithholdsSwitchedOffTools) {
  const auto registry = registry_with_level_metrics();
  const ToolClassSet tools{tool_class<PlainTool>("PlainTool"), tool_class<LevelTool>("LevelTool")};
  auto names = [](const ToolList& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t->class_name());
    return out;
  };
  // Without settings every tool of an allowed complexity is offered.
  EXPECT_EQ(names(Armory().filter(tools)), (std::vector<std::string>{"LevelTool", "PlainTool"}));
  const auto unset = std::make_shared<QuarnSettings>(Json::array(), registry);
  EXPECT_EQ(names(Armory(std::nullopt, unset).filter(tools)), std::vector<std::string>{"PlainTool"});
  const auto set = std::make_shared<QuarnSettings>(
      Json::parse(R"([{"name": "enable_level_metrics", "value": true}])"), registry);
  EXPECT_EQ(names(Armory(std::nullopt, set).filter(tools)),
            (std::vector<std::string>{"LevelTool", "PlainTool"}));
  // An empty complexity list offers nothing, whatever the settings.
  EXPECT_TRUE(Armory(std::vector<std::string>{}, set).filter(tools).empty());
}

}  // namespace
}  // namespace torma::vex
