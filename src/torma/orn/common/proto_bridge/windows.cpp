// Windows, gaps and roundings in both directions. A list of windows marks an absent window
// by the Duration message (-1, "", original); reading turns it back into null.
#include <variant>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/common/proto_bridge/bridge_support.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {

using support::entry_path;
using support::sorted_entries;

namespace {

constexpr const char* FDWS_KIND = "FDWs";
constexpr const char* BHG_KIND = "BHG";

const vex::Duration& converted(const vex::WindowValue& value, const std::string& field) {
  if (const auto* duration = std::get_if<vex::Duration>(&value)) return *duration;
  throw common::TypeError(field + ": expected a Duration, got " +
                          common::pyrepr(std::get<Json>(value)));
}

// An entry of a window list: a Duration, or null for an absent window.
v1::Duration list_entry(const vex::WindowValue& value, const std::string& field) {
  if (const auto* json = std::get_if<Json>(&value); json && json->is_null()) {
    return support::absent_window_marker();
  }
  return support::duration_message(converted(value, field), true);
}

}  // namespace

Json extract_legacy_fdw_definitions(const v1::SourceConfig& source_config) {
  Json result = Json::object();
  for (const auto* entry : sorted_entries(source_config.fdw_by_secondary_identifier())) {
    Json kinds = Json::object();
    for (const auto* kind : sorted_entries(entry->second.fdw_map())) {
      const auto& fdws = kind->second.fdws();
      if (fdws.empty()) {
        kinds[kind->first] = nullptr;
        continue;
      }
      Json windows = Json::array();
      for (const auto& window : fdws) {
        windows.push_back(window.time_unit().empty()
                              ? Json(nullptr)
                              : Json::array({window.duration(), window.time_unit()}));
      }
      kinds[kind->first] = std::move(windows);
    }
    result[entry->first] = std::move(kinds);
  }
  return result;
}

Json extract_legacy_cutoff_rounding(const v1::SourceConfig& source_config) {
  Json result = Json::object();
  for (const auto* entry : sorted_entries(source_config.cutoff_rounding())) {
    result[entry->first] = Json::array({entry->second.duration(), entry->second.time_unit()});
  }
  return result;
}

NamedMessages<v1::Duration> cutoff_rounding_to_proto(const vex::CutoffRounding& cutoff_rounding) {
  NamedMessages<v1::Duration> result;
  for (const auto& [table, value] : cutoff_rounding) {
    result.emplace_back(table,
                        support::duration_message(converted(value, entry_path("cutoff_rounding", table)),
                                       /*before_prediction_point=*/false));
  }
  return result;
}

NamedMessages<v1::FDWDefinition> fdw_definitions_to_proto(
    const vex::FdwDefinitions& fdw_definitions) {
  NamedMessages<v1::FDWDefinition> result;
  for (const auto& [table, windows] : fdw_definitions) {
    const std::string field = entry_path("fdw_definitions", table);
    v1::FDWDefinition definition;
    if (windows.FDWs) {
      v1::FDWList list;
      const std::string kind_field = entry_path(field, FDWS_KIND);
      for (const auto& window : *windows.FDWs) {
        *list.add_fdws() = list_entry(window, kind_field);
      }
      (*definition.mutable_fdw_map())[FDWS_KIND] = std::move(list);
    }
    if (!std::holds_alternative<std::monostate>(windows.BHG)) {
      v1::FDWList list;
      const std::string kind_field = entry_path(field, BHG_KIND);
      if (const auto* gap = std::get_if<vex::WindowValue>(&windows.BHG)) {
        *list.add_fdws() = support::duration_message(converted(*gap, kind_field), true);
      } else {
        for (const auto& gap_entry : std::get<vex::GapValues>(windows.BHG)) {
          *list.add_fdws() = gap_entry ? list_entry(*gap_entry, kind_field) : support::absent_window_marker();
        }
      }
      (*definition.mutable_fdw_map())[BHG_KIND] = std::move(list);
    }
    result.emplace_back(table, std::move(definition));
  }
  return result;
}

}  // namespace torma::orn::proto_bridge
