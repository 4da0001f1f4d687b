// Window pairs and enrichment rates: each original window of a related table paired with the
// shortest candidate window at least twice as long, and the shares of primary rows that the
// dummy columns of both reach.
#include <cmath>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/link_appraiser/json_access.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/records/tool_interface.h"
#include "torma/vex/relational_schema/table/additional_fdws.h"

namespace torma::orn::link_appraiser {
namespace {

bool non_empty_mapping(const Json& value) { return value.is_object() && !value.empty(); }

// A gap of a mapping, its count truncated to a whole number; none for an empty or absent one.
std::optional<vex::Duration> gap_of(const Json& gap) {
  if (!non_empty_mapping(gap)) return std::nullopt;
  Json whole = gap;
  if (whole.contains("duration") && whole["duration"].is_number_float()) {
    whole["duration"] = static_cast<std::int64_t>(std::trunc(whole["duration"].get<double>()));
  }
  return vex::Duration::from_dict(whole);
}

double share(const Json& counts, const Json& name, std::int64_t primary_row_count) {
  const double count = key(counts, name.get<std::string>()).get<double>();
  if (primary_row_count == 0) throw common::ZeroDivisionError("float division by zero");
  return count / static_cast<double>(primary_row_count);
}

Json triple_of(const Json& column) {
  return Json::array({key(column, "name"), key(column, "fdw"), key(column, "bhg")});
}

double seconds_of(const Json& duration) {
  return non_empty_mapping(duration) ? vex::Duration::from_dict(duration).duration_in_seconds() : 0;
}

// The triple of `originals` whose window and gap are as long as the ones suggested for `orig`:
// the shallow run leaves out a suggestion that is already one of the user's windows, whose
// column then stands for it. Null when there is none.
Json original_of_suggested_length(const Json& orig, const Json& originals) {
  const auto [bigger_fdw, bigger_bhg] = RelationshipQualityAssessor::_find_bigger_fdw_and_bhg(orig.at(1), orig.at(2));
  if (bigger_fdw.is_null()) return nullptr;
  for (const Json& triple : originals) {
    if (seconds_of(triple.at(1)) == seconds_of(bigger_fdw) && seconds_of(triple.at(2)) == seconds_of(bigger_bhg)) {
      return triple;
    }
  }
  return nullptr;
}

}  // namespace

Json RelationshipQualityAssessor::_extract_original_and_suggested_single_fdw(const Json& fdw_windows,
                                                                            const Json& blind_history_gap) const {
  if (!fdw_windows.is_object()) throw common::TypeError("the window must be a mapping");
  const std::optional<vex::Duration> gap = gap_of(blind_history_gap);
  const Json flag = key(fdw_windows, "is_original");
  const vex::Duration window = vex::Duration::from_dict(fdw_windows);
  // The same text as the window's derived names, so that windows match by it; its unit word
  // comes from the unit that both ends are counted in.
  const bool with_gap = gap && !gap->is_zero();
  const std::string english = vex::get_fdw_string(window, gap);
  const std::string unit = with_gap ? vex::get_fdw_range(window, *gap).time_unit : window.time_unit();
  const auto [templ, values] = _translate_fdw_str(english, unit);
  Json record = Json::object();
  record["fdw_string"] = english;
  record["is_original"] = flag;
  record["fdw_string_translated"] = fill_named(templ, values);
  return record;
}

std::pair<Json, Json> RelationshipQualityAssessor::_find_bigger_fdw_and_bhg(const Json& fdw_dict,
                                                                           const Json& bhg_dict) {
  const vex::Duration window = vex::Duration::from_dict(fdw_dict);
  std::optional<vex::Duration> gap;
  if (non_empty_mapping(bhg_dict)) gap = vex::Duration::from_dict(bhg_dict);
  const auto [windows, gaps] = vex::generate_additional_fdws({window}, {gap}, Json::object(), true);
  if (windows.size() == 1) return {nullptr, nullptr};
  Json bigger_bhg = nullptr;
  if (!gaps.empty() && gaps[0] && !gaps[0]->is_zero()) bigger_bhg = gaps[0]->to_dict();
  return {windows[0].to_dict(), bigger_bhg};
}

Json RelationshipQualityAssessor::_extract_original_and_suggested_fdws(const Json& fdw_windows_list,
                                                                      const Json& blind_history_gap_list) const {
  if (fdw_windows_list.is_null() || (fdw_windows_list.is_array() && fdw_windows_list.empty())) return nullptr;
  Json pairs = Json::array();
  for (std::size_t i = 0; i < fdw_windows_list.size(); ++i) {
    const Json& w = fdw_windows_list[i];
    if (!vex::json_truth(key(w, "is_original"))) continue;
    Json gap = blind_history_gap_list;
    if (blind_history_gap_list.is_array()) {
      if (i >= blind_history_gap_list.size()) throw common::IndexError("list index out of range");
      gap = blind_history_gap_list[i];
    }
    Json original = _extract_original_and_suggested_single_fdw(w, gap);
    const auto [bigger_fdw, bigger_bhg] = _find_bigger_fdw_and_bhg(w, gap);
    Json suggested = bigger_fdw.is_null() ? Json(nullptr) : _extract_original_and_suggested_single_fdw(bigger_fdw, bigger_bhg);
    pairs.push_back(Json::array({std::move(original), std::move(suggested), w, gap}));
  }
  return pairs;
}

Json RelationshipQualityAssessor::_find_coresponding_bigger_fdw_col(const Json& orig_fdw_col,
                                                                   const Json& bigger_fdw_cols) const {
  if (!orig_fdw_col.is_array() || orig_fdw_col.size() != 3) {
    throw common::ValueError("a dummy-column triple has exactly three items");
  }
  const auto [bigger_fdw, bigger_bhg] = _find_bigger_fdw_and_bhg(orig_fdw_col[1], orig_fdw_col[2]);
  if (bigger_fdw.is_null()) return nullptr;
  for (const Json& triple : bigger_fdw_cols) {
    if (triple.at(1) == bigger_fdw && triple.at(2) == bigger_bhg) return triple;
  }
  return nullptr;
}

Json RelationshipQualityAssessor::_determine_enrichment_rate(const Json& match_columns, const Json& counts,
                                                            std::int64_t primary_row_count,
                                                            std::size_t unique_fdws) const {
  if (match_columns.is_null() || match_columns.empty()) return Json{{"enrichment_rate", 0}};
  if (unique_fdws == 0) {
    double largest = 0;
    bool first = true;
    for (const Json& column : match_columns) {
      const double count = key(counts, key(column, "name").get<std::string>()).get<double>();
      if (first || count > largest) largest = count;
      first = false;
    }
    if (primary_row_count == 0) throw common::ZeroDivisionError("float division by zero");
    return Json{{"enrichment_rate", largest / static_cast<double>(primary_row_count)}};
  }
  Json originals = Json::array(), bigger = Json::array();
  for (const Json& column : match_columns) {
    const Json& fdw = key(column, "fdw");
    if (!non_empty_mapping(fdw)) continue;
    (vex::json_truth(key(fdw, "is_original")) ? originals : bigger).push_back(triple_of(column));
  }
  Json rates = Json::object();
  for (const Json& t : originals) {
    const double rate = share(counts, t[0], primary_row_count);
    const std::string text = _extract_original_and_suggested_single_fdw(t[1], t[2])["fdw_string_translated"];
    rates[text] = Json{{"enrichment_rate", rate}};
    Json s = _find_coresponding_bigger_fdw_col(t, bigger);
    if (s.is_null()) s = original_of_suggested_length(t, originals);
    if (!s.is_null()) rates[text]["enrichment_rate_bigger_fdw"] = share(counts, s[0], primary_row_count);
  }
  return rates;
}

std::optional<std::string> RelationshipQualityAssessor::_find_table_dummy_col_by_fdw(const Json& match_columns,
                                                                                    const Json& extras,
                                                                                    std::string_view current_fdw) {
  if (!extras.is_array()) throw common::TypeError("the window pairs must be a list");
  for (const Json& entry : extras) {
    if (key(entry.at(0), "fdw_string_translated") != current_fdw) continue;
    const Json& window = entry.at(2);
    const Json& gap = entry.at(3);
    if (!match_columns.is_array()) throw common::TypeError("'NoneType' object is not iterable");
    for (const Json& column : match_columns) {
      const Json bhg = column.contains("bhg") ? column["bhg"] : Json(nullptr);
      if (key(column, "fdw") == window && bhg == gap) return key(column, "name").get<std::string>();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool RelationshipQualityAssessor::_is_fdw_dropped_from_table(const Json& table, std::string_view fdw_str_en) {
  if (!table.is_object()) throw common::TypeError("the table must be a mapping");
  const Json metadata = table.contains("metadata") ? table["metadata"] : Json::object();
  if (!metadata.is_object() || !metadata.contains("dropped_original_fdws")) return false;
  for (const Json& text : metadata["dropped_original_fdws"]) {
    if (text.is_string() && text.get_ref<const std::string&>() == fdw_str_en) return true;
  }
  return false;
}

}  // namespace torma::orn::link_appraiser
