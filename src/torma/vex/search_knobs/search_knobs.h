#pragma once
// Exploration settings: the names of every setting, their declarations (SettingSpecification
// and its boolean form Switch), the registry that collects the declarations of every tool class
// plus six switches of its own, and QuarnSettings, the user's validated values for one run.
//
// A tool class declares its switch among its attributes:
//   a.settings = ToolSettings{make_switch({.name = std::string(SettingName::ENABLE_HOUR),
//                                          .user_facing_name = gettext_noop("Hour"),
//                                          .user_facing_description = gettext_noop("Enable hour of day"),
//                                          .family = std::string(SettingFamily::DATE)})};
// The user-facing texts are stored untranslated; whoever shows them translates them.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"
#include "torma/pipeline/tool/catalog.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/pipeline/tool/tool.h"
#include "torma/vex/armory/armory.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"

namespace torma::vex {

inline constexpr const char* SEARCH_KNOBS_MODULE = "torma.vex.search_knobs";

struct SettingFamily {
  static constexpr std::string_view GENERAL = "general";
  static constexpr std::string_view NUMERIC = "numeric";
  static constexpr std::string_view CATEGORICAL = "categorical";
  static constexpr std::string_view DATE = "date";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view LEVEL_METRICS = "level metrics";
};

struct SettingType {
  static constexpr std::string_view BOOL = "bool";
};

// Every value is its member name in lower case; schema building reads some of them by text.
struct SettingName {
  static constexpr std::string_view ENABLE_RECORD_COUNT = "enable_record_count";
  static constexpr std::string_view ENABLE_MISSING_COUNT = "enable_missing_count";
  static constexpr std::string_view ENABLE_LATEST_VALUE = "enable_latest_value";
  static constexpr std::string_view ENABLE_LATEST_WITHOUT_WINDOW = "enable_latest_without_window";
  static constexpr std::string_view ENABLE_NUMERIC_MINIMUM = "enable_numeric_minimum";
  static constexpr std::string_view ENABLE_NUMERIC_MAXIMUM = "enable_numeric_maximum";
  static constexpr std::string_view ENABLE_NUMERIC_SUM = "enable_numeric_sum";
  static constexpr std::string_view ENABLE_NUMERIC_AVERAGE = "enable_numeric_average";
  static constexpr std::string_view ENABLE_NUMERIC_MEDIAN = "enable_numeric_median";
  static constexpr std::string_view ENABLE_NUMERIC_STANDARD_DEVIATION = "enable_numeric_standard_deviation";
  static constexpr std::string_view ENABLE_NUMERIC_SKEWNESS = "enable_numeric_skewness";
  static constexpr std::string_view ENABLE_NUMERIC_KURTOSIS = "enable_numeric_kurtosis";
  static constexpr std::string_view ENABLE_ENTROPY = "enable_entropy";
  static constexpr std::string_view ENABLE_MOST_FREQUENT = "enable_most_frequent";
  static constexpr std::string_view ENABLE_CATEGORICAL_NUM_UNIQUE = "enable_categorical_num_unique";
  static constexpr std::string_view ENABLE_SUMMARIZED_COUNTS = "enable_summarized_counts";
  static constexpr std::string_view ENABLE_TOKEN_COUNTS = "enable_token_counts";
  static constexpr std::string_view ENABLE_WORD_COUNT = "enable_word_count";
  static constexpr std::string_view ENABLE_HOUR = "enable_hour";
  static constexpr std::string_view ENABLE_DAY = "enable_day";
  static constexpr std::string_view ENABLE_DAY_OF_WEEK = "enable_day_of_week";
  static constexpr std::string_view ENABLE_DAYS_SINCE_PREVIOUS_EVENT = "enable_days_since_previous_event";
  static constexpr std::string_view ENABLE_DAYS_FROM_PREDICTION_POINT = "enable_days_from_prediction_point";
  static constexpr std::string_view ENABLE_PAIRWISE_TIME_DIFFERENCE = "enable_pairwise_time_difference";
  static constexpr std::string_view ENABLE_LEVEL_METRICS = "enable_level_metrics";
};

// One setting users may set. No equality of its own: two specifications are the same only
// when they are the same object.
class SettingSpecification : public pipeline::ToolSetting {
 public:
  // The default is passed through the checker and its result stored; a refused default
  // raises the checker's common::DataError.
  SettingSpecification(std::string name, pipeline::CheckerPtr value_trafaret,
                       std::string setting_type, const common::Json& default_mode_value,
                       std::string user_facing_name, std::string user_facing_description,
                       std::string family, bool is_shared = false);

  const std::string& name() const { return name_; }
  const pipeline::CheckerPtr& value_trafaret() const { return value_trafaret_; }
  const std::string& setting_type() const { return setting_type_; }
  const common::Json& default_mode_value() const { return default_mode_value_; }
  const std::string& user_facing_name() const { return user_facing_name_; }
  const std::string& user_facing_description() const { return user_facing_description_; }
  const std::string& family() const { return family_; }
  bool is_shared() const { return is_shared_; }

  // The checker's result for a user's value; common::DataError when it is refused.
  common::Json check(const common::Json& value) const;

  // For diagnostics: "<class 'torma.vex.search_knobs.Switch'>({'name': ..., ...})".
  std::string repr() const;

 protected:
  virtual const char* class_name() const { return "SettingSpecification"; }

 private:
  std::string name_;
  pipeline::CheckerPtr value_trafaret_;
  std::string setting_type_;
  common::Json default_mode_value_;
  std::string user_facing_name_;
  std::string user_facing_description_;
  std::string family_;
  bool is_shared_;
};
using SettingPtr = std::shared_ptr<const SettingSpecification>;

// A boolean setting that switches something on or off: a Bool checker of its own, type "bool".
class Switch : public SettingSpecification {
 public:
  struct Args {
    std::string name;
    std::string user_facing_name;
    std::string user_facing_description;
    std::string family;
    bool is_shared = false;
    common::Json default_mode_value = true;
  };
  explicit Switch(Args args);

 protected:
  const char* class_name() const override { return "Switch"; }
};
using SwitchPtr = std::shared_ptr<const Switch>;

// A new switch, for a tool class's settings list.
SwitchPtr make_switch(Switch::Args args);

// Whether a declaration is a Switch (or of a class derived from it).
bool is_switch(const pipeline::ToolSetting* setting);

// What get_setting_info answers: the registered SettingSpecification.
struct SettingInfo {
  SettingPtr spec;
};

// Every setting users may set for a run.
class SettingsRegistry {
 public:
  // The settings of every class of the process's tool registry (which it builds on first use;
  // its errors propagate).
  SettingsRegistry();
  // The settings of the given tool classes, in their order.
  explicit SettingsRegistry(const pipeline::ToolClassSet& tools);

  // AssertionFailure for a null or a non-SettingSpecification; ValueError "Setting already defined: <name>"
  // when the name is registered and the new one is not shared. A shared one replaces the
  // registered one in its place.
  void add_setting(const std::shared_ptr<const pipeline::ToolSetting>& setting);
  // ValueError "Invalid setting name: <name>" for an unregistered name.
  void hide_setting(const std::string& name);
  // A new list of the registered specifications that are not hidden, in registration order.
  std::vector<SettingPtr> get_available_settings() const;
  // KeyError for an unregistered name; hidden names are answered.
  SettingInfo get_setting_info(const std::string& setting_name) const;
  bool is_valid_setting_name(const std::string& setting_name) const;

  // The tool class's own settings list (inherited ones included), or an empty list.
  static const pipeline::ToolSettings& get_specification_list(const pipeline::ToolClassInfo& tool);

 private:
  void add_tool_settings(const pipeline::ToolClassSet& tools);

  std::vector<SettingPtr> order_;              // registration order
  std::map<std::string, std::size_t> index_;  // name -> place in order_
  std::set<std::string> hidden_;
};

// A registry of the tool settings followed by the six registry switches (enable_numeric_average,
// enable_summarized_counts, enable_missing_count, enable_record_count, enable_numeric_sum,
// enable_latest_without_window). A new registry, with new switches, on every call.
std::shared_ptr<SettingsRegistry> get_settings_registry();
std::shared_ptr<SettingsRegistry> get_settings_registry(const pipeline::ToolClassSet& tools);

// A setting's value as a job's configuration holds it, JSON text, decoded; DataError
// "Invalid value for quarn setting <name> (<the reader's reason>)" when it does not read.
common::Json read_setting_value(const std::string& name, const std::string& text);

// The user's exploration settings of one run, validated against a registry. Immutable once
// built; answers about tools are computed once per tool class and kept here.
class QuarnSettings final : public EffectiveSettings, public ToolSwitchboard {
 public:
  // `lst`: a list of {"name": ..., "value": ...} entries (further keys ignored). Raises
  // AssertionFailure when it is not a list, KeyError for a missing "name" or "value",
  // common::DataError "Invalid quarn setting name <name>" and
  // "Invalid value for quarn setting <name> (<checker's reason>)" (both sentences translated).
  QuarnSettings(const common::Json& lst, std::shared_ptr<const SettingsRegistry> registry);

  // The user's value, else the registered default; KeyError for an unregistered name.
  common::Json get_effective_setting_value(const std::string& setting_name) const override;
  // The effective value of the tool's first Switch, or true when it declares none.
  common::Json is_tool_switched_on(const ToolClassInfoPtr& tool) const override;
  // Setting name -> effective value for every declaration of the tool, in order.
  common::Json get_tool_parameters(const ToolClassInfoPtr& tool) const;

  const SettingsRegistry& registry() const { return *_registry; }
  // The user's validated values (names the user gave only).
  const common::Json& settings() const { return _settings; }

 private:
  void _validate_and_setup(const common::Json& lst);

  std::shared_ptr<const SettingsRegistry> _registry;
  common::Json _settings = common::Json::object();
  // The answers per tool class; holding the class keeps its identity for the object's life.
  mutable std::mutex memo_mutex_;
  mutable std::map<ToolClassInfoPtr, common::Json> switched_on_;
  mutable std::map<ToolClassInfoPtr, common::Json> parameters_;
};

}  // namespace torma::vex
