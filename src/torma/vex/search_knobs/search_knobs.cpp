#include "torma/vex/search_knobs/search_knobs.h"

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/common/strings.h"

namespace torma::vex {

using common::Json;

namespace {

// A checker's result as a JSON value (setting checkers never give a Duration).
Json checked(const pipeline::CheckerPtr& checker, const Json& value) {
  auto result = checker->check(value);
  if (auto* json = std::get_if<Json>(&result)) return std::move(*json);
  throw common::TypeError("a setting value must be a JSON value");
}

// Fills the first "{}" of a (possibly translated) template; a template without one is kept.
std::string fill(std::string templ, std::string_view value) {
  if (const auto at = templ.find("{}"); at != std::string::npos) templ.replace(at, 2, value);
  return templ;
}

// "Invalid value for quarn setting <name> (<why>)": the sentence translated, the reason not.
common::DataError invalid_value(const std::string& name, const std::string& why) {
  return common::DataError(fmt::format("{} ({})", fill(common::gettext("Invalid value for quarn setting {}"), name), why));
}

}  // namespace

// ---- Specifications -----------------------------------------------------------------------

SettingSpecification::SettingSpecification(std::string name, pipeline::CheckerPtr value_trafaret,
                                           std::string setting_type,
                                           const Json& default_mode_value,
                                           std::string user_facing_name,
                                           std::string user_facing_description,
                                           std::string family, bool is_shared)
    : name_(std::move(name)),
      value_trafaret_(std::move(value_trafaret)),
      setting_type_(std::move(setting_type)),
      default_mode_value_(checked(value_trafaret_, default_mode_value)),
      user_facing_name_(std::move(user_facing_name)),
      user_facing_description_(std::move(user_facing_description)),
      family_(std::move(family)),
      is_shared_(is_shared) {}

Json SettingSpecification::check(const Json& value) const { return checked(value_trafaret_, value); }

std::string SettingSpecification::repr() const {
  return fmt::format(
      "<class '{}.{}'>({{'name': {}, 'value_trafaret': <checker>, 'setting_type': {}, "
      "'default_mode_value': {}, 'user_facing_name': {}, 'user_facing_description': {}, "
      "'family': {}, 'is_shared': {}}})",
      SEARCH_KNOBS_MODULE, class_name(), common::pyrepr_str(name_), common::pyrepr_str(setting_type_),
      common::pyrepr(default_mode_value_), common::pyrepr_str(user_facing_name_),
      common::pyrepr_str(user_facing_description_), common::pyrepr_str(family_),
      is_shared_ ? "True" : "False");
}

Switch::Switch(Args args)
    : SettingSpecification(std::move(args.name), pipeline::Bool(), std::string(SettingType::BOOL),
                           args.default_mode_value, std::move(args.user_facing_name),
                           std::move(args.user_facing_description), std::move(args.family),
                           args.is_shared) {}

SwitchPtr make_switch(Switch::Args args) { return std::make_shared<const Switch>(std::move(args)); }

bool is_switch(const pipeline::ToolSetting* setting) {
  return dynamic_cast<const Switch*>(setting) != nullptr;
}

// ---- Registry -----------------------------------------------------------------------------

SettingsRegistry::SettingsRegistry() { add_tool_settings(pipeline::ToolRegistry::instance().get_all_tools()); }

SettingsRegistry::SettingsRegistry(const pipeline::ToolClassSet& tools) { add_tool_settings(tools); }

void SettingsRegistry::add_tool_settings(const pipeline::ToolClassSet& tools) {
  for (const auto& tool : tools) {
    for (const auto& setting : get_specification_list(*tool)) add_setting(setting);
  }
}

void SettingsRegistry::add_setting(const std::shared_ptr<const pipeline::ToolSetting>& setting) {
  auto spec = std::dynamic_pointer_cast<const SettingSpecification>(setting);
  if (!spec) throw common::AssertionFailure("");
  const auto it = index_.find(spec->name());
  if (it == index_.end()) {
    index_.emplace(spec->name(), order_.size());
    order_.push_back(std::move(spec));
    return;
  }
  if (!spec->is_shared()) throw common::ValueError(fill("Setting already defined: {}", spec->name()));
  order_[it->second] = std::move(spec);
}

void SettingsRegistry::hide_setting(const std::string& name) {
  if (!is_valid_setting_name(name)) throw common::ValueError(fill("Invalid setting name: {}", name));
  hidden_.insert(name);
}

std::vector<SettingPtr> SettingsRegistry::get_available_settings() const {
  std::vector<SettingPtr> out;
  for (const auto& spec : order_) {
    if (!hidden_.contains(spec->name())) out.push_back(spec);
  }
  return out;
}

SettingInfo SettingsRegistry::get_setting_info(const std::string& setting_name) const {
  const auto it = index_.find(setting_name);
  if (it == index_.end()) throw common::KeyError(common::pyrepr_str(setting_name));
  return {order_[it->second]};
}

bool SettingsRegistry::is_valid_setting_name(const std::string& setting_name) const {
  return index_.contains(setting_name);
}

const pipeline::ToolSettings& SettingsRegistry::get_specification_list(const pipeline::ToolClassInfo& tool) {
  static const pipeline::ToolSettings none;
  const auto& settings = tool.attributes().settings;
  return settings ? *settings : none;
}

std::shared_ptr<SettingsRegistry> get_settings_registry() {
  return get_settings_registry(pipeline::ToolRegistry::instance().get_all_tools());
}

std::shared_ptr<SettingsRegistry> get_settings_registry(const pipeline::ToolClassSet& tools) {
  using common::gettext_noop;
  auto registry = std::make_shared<SettingsRegistry>(tools);
  const auto add = [&](std::string_view name, const char* user_facing_name,
                       const char* description, bool default_value, std::string_view family) {
    registry->add_setting(make_switch({.name = std::string(name),
                                       .user_facing_name = user_facing_name,
                                       .user_facing_description = description,
                                       .family = std::string(family),
                                       .default_mode_value = default_value}));
  };
  add(SettingName::ENABLE_NUMERIC_AVERAGE, gettext_noop("Average"),
      gettext_noop("Enable numeric average aggregator"), true, SettingFamily::NUMERIC);
  add(SettingName::ENABLE_SUMMARIZED_COUNTS, gettext_noop("Summarized counts"),
      gettext_noop("Enable summarized counts"), true, SettingFamily::CATEGORICAL);
  add(SettingName::ENABLE_MISSING_COUNT, gettext_noop("Missing count"),
      gettext_noop("Enable missing count"), true, SettingFamily::GENERAL);
  add(SettingName::ENABLE_RECORD_COUNT, gettext_noop("Record count"),
      gettext_noop("Enable the record count feature"), true, SettingFamily::GENERAL);
  add(SettingName::ENABLE_NUMERIC_SUM, gettext_noop("Sum"),
      gettext_noop("Enable numeric sum aggregator"), true, SettingFamily::NUMERIC);
  add(SettingName::ENABLE_LATEST_WITHOUT_WINDOW, gettext_noop("Latest"),
      gettext_noop("Enable latest value (no derivation window applied)"), false,
      SettingFamily::GENERAL);
  return registry;
}

// ---- QuarnSettings ------------------------------------------------------------------------

Json read_setting_value(const std::string& name, const std::string& text) {
  try {
    return common::pyjson::loads(text);
  } catch (const common::Error& e) {
    throw invalid_value(name, fmt::format("not a JSON value: {}", e.message()));
  }
}

QuarnSettings::QuarnSettings(const Json& lst, std::shared_ptr<const SettingsRegistry> registry) {
  if (!lst.is_array()) throw common::AssertionFailure("");
  if (!registry) throw common::AssertionFailure("");
  _registry = std::move(registry);
  _validate_and_setup(lst);
}

void QuarnSettings::_validate_and_setup(const Json& lst) {
  Json settings = Json::object();
  for (const Json& entry : lst) {
    const auto read = [&](const char* key) -> const Json& {
      if (!entry.is_object()) {
        throw common::TypeError(fmt::format("{} indices must be integers or slices, not str",
                                            entry.is_array() ? "list" : "string"));
      }
      const auto it = entry.find(key);
      if (it == entry.end()) throw common::KeyError(common::pyrepr_str(key));
      return *it;
    };
    const Json& name_value = read("name");
    const Json& value = read("value");
    const std::string name = common::pystr(name_value);
    if (!name_value.is_string() || !_registry->is_valid_setting_name(name)) {
      throw common::DataError(fill(common::gettext("Invalid quarn setting name {}"), name));
    }
    const auto spec = _registry->get_setting_info(name).spec;
    try {
      settings[name] = spec->check(value);
    } catch (const common::DataError& e) {
      throw invalid_value(name, e.error());
    }
  }
  _settings = std::move(settings);
}

Json QuarnSettings::get_effective_setting_value(const std::string& setting_name) const {
  if (const auto it = _settings.find(setting_name); it != _settings.end()) return *it;
  return _registry->get_setting_info(setting_name).spec->default_mode_value();
}

Json QuarnSettings::is_tool_switched_on(const ToolClassInfoPtr& tool) const {
  {
    std::lock_guard lock(memo_mutex_);
    if (const auto it = switched_on_.find(tool); it != switched_on_.end()) return it->second;
  }
  Json answer = true;
  for (const auto& setting : SettingsRegistry::get_specification_list(*tool)) {
    if (const auto* spec = dynamic_cast<const Switch*>(setting.get())) {
      answer = get_effective_setting_value(spec->name());
      break;
    }
  }
  std::lock_guard lock(memo_mutex_);
  return switched_on_.emplace(tool, std::move(answer)).first->second;
}

Json QuarnSettings::get_tool_parameters(const ToolClassInfoPtr& tool) const {
  {
    std::lock_guard lock(memo_mutex_);
    if (const auto it = parameters_.find(tool); it != parameters_.end()) return it->second;
  }
  Json answer = Json::object();
  for (const auto& setting : SettingsRegistry::get_specification_list(*tool)) {
    const auto* spec = dynamic_cast<const SettingSpecification*>(setting.get());
    if (!spec) continue;
    answer[spec->name()] = get_effective_setting_value(spec->name());
  }
  std::lock_guard lock(memo_mutex_);
  return parameters_.emplace(tool, std::move(answer)).first->second;
}

}  // namespace torma::vex
