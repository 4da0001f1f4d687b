#include "torma/vex/relational_schema/records/tool_interface.h"

#include <algorithm>
#include <cstdint>

#include "torma/common/error.h"
#include "torma/common/module_loader.h"
#include "torma/common/pyrepr.h"

namespace torma::vex {

ToolInstance::~ToolInstance() = default;
ToolClass::~ToolClass() = default;
ToolResolver::~ToolResolver() = default;

ToolArguments::ToolArguments(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

const ArgumentValue* ToolArguments::find(const std::string& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

ArgumentValue* ToolArguments::find(const std::string& key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const ArgumentValue& ToolArguments::at(const std::string& key) const {
  const auto* value = find(key);
  if (!value) throw common::KeyError(common::pyrepr_str(key));
  return *value;
}

void ToolArguments::set(const std::string& key, ArgumentValue value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
  } else {
    entries_.emplace_back(key, std::move(value));
  }
}

bool ToolArguments::erase(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const Duration* ToolArguments::duration(const std::string& key) const {
  const auto* value = find(key);
  return value ? std::get_if<Duration>(value) : nullptr;
}

common::Json ToolArguments::to_json() const {
  common::Json out = common::Json::object();
  for (const auto& [key, value] : entries_) {
    if (const auto* d = std::get_if<Duration>(&value)) {
      out[key] = d->to_dict();
    } else {
      out[key] = std::get<common::Json>(value);
    }
  }
  return out;
}

ToolArguments ToolArguments::from_json(const common::Json& object) {
  if (!object.is_object()) throw common::TypeError("tool arguments must be a mapping");
  ToolArguments out;
  for (const auto& [key, value] : object.items()) out.entries_.emplace_back(key, value);
  return out;
}

bool operator==(const ToolArguments& a, const ToolArguments& b) { return a.entries_ == b.entries_; }

bool json_truth(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
      return false;
    case common::Json::value_t::boolean:
      return value.get<bool>();
    case common::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case common::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case common::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case common::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case common::Json::value_t::array:
    case common::Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

bool is_truthy(const ArgumentValue& value) {
  const auto* json = std::get_if<common::Json>(&value);
  return !json || json_truth(*json);
}

const ToolResolver& tool_resolver() {
  // Loaded once; the library stays loaded for the life of the process.
  static const ToolResolver* resolver = [] {
    auto module = common::load_module(TOOL_LIBRARY_MODULE);
    using Fn = const ToolResolver* (*)();
    auto fn = reinterpret_cast<Fn>(module->symbol(TOOL_RESOLVER_SYMBOL));
    if (!fn) {
      throw common::ImportError(std::string("module '") + TOOL_LIBRARY_MODULE + "' has no " +
                                TOOL_RESOLVER_SYMBOL);
    }
    return fn();
  }();
  return *resolver;
}

}  // namespace torma::vex
