#include "torma/vex/search_knob_checks/search_knob_checks.h"

#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyrepr.h"
#include "torma/common/strings.h"
#include "torma/pipeline/tool/tool.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::vex {

using common::AggregatorOperations;
using common::Json;

namespace {

bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

bool has(const std::set<std::string>& names, const char* name) { return names.contains(name); }

const Table& primary_table(const Tables& tables) {
  return *tables.at(std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE));
}

// The tool's class when its settings begin with a Switch.
const pipeline::ToolClassInfo* switch_carrying(const ToolInstance* tool) {
  if (!tool) return nullptr;
  const auto* cls = dynamic_cast<const pipeline::ToolClassInfo*>(&tool->tool_class());
  if (!cls) return nullptr;
  const auto& settings = cls->attributes().settings;
  if (!settings || settings->empty()) return nullptr;
  return is_switch(settings->front().get()) ? cls : nullptr;
}

}  // namespace

std::set<std::string> get_unique_tool_names(const Column& column, const TablesLookup& tables) {
  std::set<std::string> names;
  for (const auto& c : column.derived_from_columns(tables)) {
    if (c->definition && c->definition->tool) names.insert(c->definition->tool->tool_class().class_name());
  }
  return names;
}

bool is_count_dict(const Column& column, const TablesLookup& tables) {
  const auto names = get_unique_tool_names(column, tables);
  if (has(names, "ValueCountsAggregator") && has(names, "ValueCounts2TextTransformer")) return true;
  return has(names, "LevelDigestUnrollTransformer") && has(names, "ValueCountsAggregator");
}

bool has_text_tokenizer(const Column& column, const TablesLookup& tables) {
  const auto names = get_unique_tool_names(column, tables);
  return has(names, "TokenCountsTransformer") || has(names, "BigramTokenCountsTransformer") ||
         has(names, "TrigramTokenCountsTransformer");
}

bool is_summarized_counts(const Column& column, const TablesLookup& tables) {
  if (!is_count_dict(column, tables)) return false;
  return !has_text_tokenizer(column, tables);
}

bool is_missing_count(const Column& column) { return contains(column.safe_name, AggregatorOperations::MISSING_COUNT); }

bool is_record_count(const Column& column, const TablesLookup& tables) {
  const bool counted = has(get_unique_tool_names(column, tables), "RecordCountAggregator");
  const bool rows = contains(column.safe_name, AggregatorOperations::ROW_COUNT);
  const bool average = contains(column.safe_name, AggregatorOperations::AVERAGE);
  const bool deviation = contains(column.safe_name, AggregatorOperations::STANDARD_DEVIATION);
  return counted && rows && !average && !deviation;
}

bool is_numeric_sum(const Column& column) {
  return contains(column.safe_name, std::string(AggregatorOperations::SUM) + ")");
}

const Tables& pipeline_tables(const pipeline::Pipeline& pipeline) {
  const auto* schema = dynamic_cast<const RelationalSchema*>(pipeline.relational_schema.get());
  if (!schema) throw common::TypeError("the pipeline holds no relational schema");
  return *schema->tables;
}

std::set<std::string> find_deselected_features(const pipeline::Pipeline& pipeline,
                                               const EffectiveSettings& quarn_settings) {
  const Tables& tables = pipeline_tables(pipeline);
  const MappingTables lookup(tables);
  const auto off = [&](std::string_view name) {
    return !json_truth(quarn_settings.get_effective_setting_value(std::string(name)));
  };
  std::set<std::string> deselected;
  for (const auto& [name, column] : *primary_table(tables).columns) {
    if (off(SettingName::ENABLE_SUMMARIZED_COUNTS) && is_summarized_counts(*column, lookup)) deselected.insert(name);
    if (off(SettingName::ENABLE_MISSING_COUNT) && is_missing_count(*column)) deselected.insert(name);
    if (off(SettingName::ENABLE_RECORD_COUNT) && is_record_count(*column, lookup)) deselected.insert(name);
    if (off(SettingName::ENABLE_NUMERIC_SUM) && is_numeric_sum(*column)) deselected.insert(name);
  }
  return deselected;
}

std::vector<std::string> features_kept_by_settings(const pipeline::Pipeline& pipeline,
                                                   const EffectiveSettings& quarn_settings) {
  auto deselected = find_deselected_features(pipeline, quarn_settings);
  const auto special = pipeline.metadata.find(pipeline::Pipeline::SPECIAL_FEATURES);
  if (special == pipeline.metadata.end()) throw common::KeyError(common::pyrepr_str(pipeline::Pipeline::SPECIAL_FEATURES));
  for (const Json& name : *special) {
    if (name.is_string()) deselected.erase(name.get<std::string>());
  }
  std::vector<std::string> features;
  for (const auto& name : pipeline.output_columns) {
    if (!deselected.contains(name)) features.push_back(name);
  }
  return features;
}

void validate_tool_settings(const pipeline::Pipeline& pipeline, const std::vector<std::string>& whitelist_features) {
  const Tables& tables = pipeline_tables(pipeline);
  const MappingTables lookup(tables);
  Json detected = Json::object();
  Json names = Json::array();
  for (const auto& [name, column] : *primary_table(tables).columns) {
    std::set<std::string> switched;
    for (const auto& c : column->derived_from_columns(lookup)) {
      if (!c->definition) continue;
      if (const auto* cls = switch_carrying(c->definition->tool.get())) switched.insert(cls->class_name());
    }
    if (switched.size() < 2) continue;
    if (std::find(whitelist_features.begin(), whitelist_features.end(), name) != whitelist_features.end()) continue;
    detected[name] = Json(std::vector<std::string>(switched.begin(), switched.end()));
    names.push_back(name);
  }
  if (detected.empty()) return;
  throw common::AssertionFailure(
      "Some features could be unintentionally disabled because they depended on several features that can be "
      "independently switched on or off:\n\n" +
      common::pformat(detected, 100) + ".\n\nAdd them to the whitelist if this is expected:\n\n" +
      common::pformat(names, 80));
}

}  // namespace torma::vex
