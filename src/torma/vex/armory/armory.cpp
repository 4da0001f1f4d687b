#include "torma/vex/armory/armory.h"

#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/vex/relational_schema/records/tool_interface.h"

namespace torma::vex {

Armory::Armory(std::optional<std::vector<std::string>> feature_complexity,
               std::shared_ptr<const ToolSwitchboard> quarn_settings)
    : feature_complexity_(feature_complexity
                              ? std::move(*feature_complexity)
                              : std::vector<std::string>{std::string(common::FeatureComplexity::BASIC)}),
      quarn_settings_(std::move(quarn_settings)),
      armory_(&pipeline::ToolRegistry::instance()) {}

ToolList Armory::get_transformers(std::string_view data_type) const {
  return filter(armory_->get_transformers(data_type));
}
ToolList Armory::get_aggregators(std::string_view data_type) const {
  return filter(armory_->get_aggregators(data_type));
}
ToolList Armory::get_extra(std::string_view data_type) const {
  return filter(armory_->get_extra(data_type));
}

ToolList Armory::filter_list(ToolList tools) const {
  tools = by_complexity(std::move(tools));
  if (quarn_settings_) tools = by_settings(std::move(tools));
  return tools;
}

ToolList Armory::by_complexity(ToolList tools) const {
  std::erase_if(tools, [&](const ToolClassInfoPtr& tool) {
    const auto& complexity = tool->attributes().complexity;
    return std::find(feature_complexity_.begin(), feature_complexity_.end(), complexity) ==
           feature_complexity_.end();
  });
  return tools;
}

ToolList Armory::by_settings(ToolList tools) const {
  if (!quarn_settings_) throw common::AssertionFailure("Armory has no exploration settings");
  std::erase_if(tools, [&](const ToolClassInfoPtr& tool) {
    return !json_truth(quarn_settings_->is_tool_switched_on(tool));
  });
  return tools;
}

}  // namespace torma::vex
