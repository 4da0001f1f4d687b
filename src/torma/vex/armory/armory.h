#pragma once
// The tools one run may use: a filtered view of the process-wide tool registry. An Armory
// offers, per column type, the registry's transformers, aggregators and other tools whose
// complexity the run allows and, when the run has exploration settings, that the settings
// leave switched on. It is built once per candidate-generation run and never changes.
//
// The settings are reached through ToolSwitchboard, which the exploration settings implement;
// this module does not depend on them (they depend on it).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"
#include "torma/pipeline/tool/registry.h"

namespace torma::vex {

using pipeline::ToolClassInfoPtr;
using ToolList = std::vector<ToolClassInfoPtr>;

// Answers whether a tool class is switched on for the run. The answer is used by its truth
// (Python's truth of the JSON value).
class ToolSwitchboard {
 public:
  virtual ~ToolSwitchboard() = default;
  virtual common::Json is_tool_switched_on(const ToolClassInfoPtr& tool) const = 0;
};

class Armory {
 public:
  // Without a complexity list only FeatureComplexity::BASIC is allowed; an empty list allows
  // nothing. Without settings no tool is withheld for its switch. The first Armory (or
  // settings registry) of the process builds the tool registry; its errors surface here, on
  // this and every later construction.
  explicit Armory(std::optional<std::vector<std::string>> feature_complexity = std::nullopt,
                  std::shared_ptr<const ToolSwitchboard> quarn_settings = nullptr);

  const std::vector<std::string>& feature_complexity() const { return feature_complexity_; }
  const std::shared_ptr<const ToolSwitchboard>& quarn_settings() const { return quarn_settings_; }
  const pipeline::ToolRegistry& armory() const { return *armory_; }

  // The allowed classes the registry files for `data_type` or for every type ("ALL"), in the
  // registry's order (by pipeline class name).
  ToolList get_transformers(std::string_view data_type) const;
  ToolList get_aggregators(std::string_view data_type) const;
  ToolList get_extra(std::string_view data_type) const;

  // The complexity filter, then (with settings) the settings filter; order kept.
  template <class Range>
  ToolList filter(const Range& tool_set) const {
    return filter_list(ToolList(tool_set.begin(), tool_set.end()));
  }
  template <class Range>
  ToolList filter_with_feature_complexity(const Range& tool_set) const {
    return by_complexity(ToolList(tool_set.begin(), tool_set.end()));
  }
  // AssertionFailure on an Armory without settings.
  template <class Range>
  ToolList filter_with_quarn_settings(const Range& tool_set) const {
    return by_settings(ToolList(tool_set.begin(), tool_set.end()));
  }

 private:
  ToolList filter_list(ToolList tools) const;
  ToolList by_complexity(ToolList tools) const;
  ToolList by_settings(ToolList tools) const;

  std::vector<std::string> feature_complexity_;
  std::shared_ptr<const ToolSwitchboard> quarn_settings_;
  const pipeline::ToolRegistry* armory_;
};

}  // namespace torma::vex
