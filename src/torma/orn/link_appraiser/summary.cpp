// The summary of the shallow run: per relationship of the configuration, the enrichment rates
// of its dummy columns and the records of the builder that fits it. A relationship whose
// rating fails (a missing time limit, a prediction-point quartile that does not parse, a
// window missing from its rates) ends the assessment with an error of the same kind naming
// the relationship: ratings that leave a relationship out would read as complete.
#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/link_appraiser/json_access.h"
#include "torma/orn/link_appraiser/link_appraiser.h"

namespace torma::orn::link_appraiser {
namespace {

bool non_empty(const Json& value) {
  return !(value.is_null() || ((value.is_array() || value.is_object() || value.is_string()) && value.empty()) ||
           (value.is_boolean() && !value.get<bool>()));
}

// The name a relationship is logged under: its alias, else its hash, else its position.
std::string relationship_name(const v1::RelationshipConfig& entry, std::size_t position) {
  for (const char* k : {"joined_to", "hash"}) {
    const auto it = entry.relationships().find(k);
    if (it == entry.relationships().end()) continue;
    try {
      const Json value = common::pyjson::loads(it->second);
      return value.is_string() ? value.get<std::string>() : common::pyjson::dumps(value);
    } catch (const std::exception&) {
      return it->second;
    }
  }
  return "#" + std::to_string(position);
}

// The window pairs whose original window has the localised text, in order.
Json own_pairs(const Json& extras, const std::string& window_text) {
  Json own = Json::array();
  if (!extras.is_array()) return own;
  for (const Json& pair : extras) {
    if (pair.at(0).at("fdw_string_translated") == window_text) own.push_back(pair);
  }
  return own;
}

}  // namespace

std::vector<Json> RelationshipQualityAssessor::_summarise_output_dataframe(
    const engine::DataFrame& df,
    const google::protobuf::RepeatedPtrField<v1::RelationshipConfig>& relationships_config,
    std::int64_t primary_row_count, const Json& tables_dict, const std::optional<std::string>& cutoff_date_col) {
  std::vector<std::string> dummy_cols;
  for (const auto& name : df.columns()) {
    if (name.find(common::QVTormaSpecial::TORMA_DUMMY) != std::string::npos) dummy_cols.push_back(name);
  }
  // The counts run the shallow pipeline's statements over every row: the longest part of the
  // rating, which takes 70 to 85 percent of the assessment's progress, the relationships the rest.
  const Json counts = _generate_counts(df, dummy_cols);
  if (progress) progress->set_progress("", 85, "");
  const Json table_column_lookup = _create_orig_table_column_lookup(tables_dict);
  Json cutoff_limits = nullptr, sec_time_limits = nullptr;
  if (cutoff_date_col) {
    cutoff_limits = Json::object();
    for (const auto& [k, v] : fr_results.cutoff_eda_doc()) cutoff_limits[k] = v;
    sec_time_limits = _extract_time_limits_sec_ds(relationships_config);
  }
  std::vector<Json> records;
  for (int i = 0; i < relationships_config.size(); ++i) {
    const auto& entry = relationships_config[i];
    std::vector<Json> rated;
    try {
      rated = rate_relationship(entry, df, counts, table_column_lookup, primary_row_count, tables_dict,
                                cutoff_date_col, cutoff_limits, sec_time_limits);
    } catch (const std::exception& error) {
      const common::Error* known = dynamic_cast<const common::Error*>(&error);
      throw common::Error("The quality assessment of the relationship to " +
                              relationship_name(entry, static_cast<std::size_t>(i)) + " failed: " + error.what(),
                          known ? known->kind() : "Exception");
    }
    for (Json& r : rated) records.push_back(std::move(r));
    if (progress) progress->set_progress("", 85 + 15.0 * (i + 1) / relationships_config.size(), "");
  }
  return records;
}

std::vector<Json> RelationshipQualityAssessor::rate_relationship(
    const v1::RelationshipConfig& entry, const engine::DataFrame& df, const Json& counts,
    const Json& table_column_lookup, std::int64_t primary_row_count, const Json& tables_dict,
    const std::optional<std::string>& cutoff_date_col, const Json& cutoff_limits, const Json& sec_time_limits) const {
  Json rel = decode_relationship(entry);
  const Json fdws = rel.contains("feature_derivation_window") ? rel["feature_derivation_window"] : Json(nullptr);
  const Json hashes = key(rel, "hash");
  const Json& alias_value = key(rel, "joined_to");
  if (!alias_value.is_string()) throw common::TypeError("the relationship's joined_to must be a text");
  const std::string alias = alias_value.get<std::string>();
  const Json table = tables_dict.contains(alias) ? tables_dict[alias] : Json(nullptr);
  const bool time_aware = cutoff_date_col && table.is_object() && table.contains("time_index") &&
                          non_empty(table["time_index"]);
  if (time_aware) {
    rel["extras"] = _extract_original_and_suggested_fdws(table.contains("fdw_windows") ? table["fdw_windows"] : Json(nullptr),
                                                        table.contains("bhg") ? table["bhg"] : Json(nullptr));
  }
  const Json match_columns = table_column_lookup.contains(alias) ? table_column_lookup[alias] : Json(nullptr);
  std::set<std::string> unique_fdws;
  if (match_columns.is_array()) {
    for (const Json& column : match_columns) {
      if (column.contains("fdw") && !column["fdw"].is_null()) unique_fdws.insert(column["fdw"].dump());
    }
  }
  const Json summary = _determine_enrichment_rate(match_columns, counts, primary_row_count, unique_fdws.size());

  std::vector<Json> records;
  if (summary.size() == 1 && summary.contains("enrichment_rate")) {
    return _generate_non_time_aware_assessment_record(rel, alias, summary);
  }
  if (!rel["hash"].is_string()) {
    if (!fdws.is_array() || fdws.size() != hashes.size()) {
      throw common::ValueError("the relationship lists " + std::to_string(hashes.size()) + " hashes and " +
                               std::to_string(fdws.is_array() ? fdws.size() : 0) + " windows");
    }
    const Json all_extras = key(rel, "extras");
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      Json one = rel;
      one["hash"] = hashes[i];
      if (!non_empty(all_extras)) {
        for (Json& r : _generate_non_time_aware_assessment_record(one, alias, summary)) records.push_back(std::move(r));
        continue;
      }
      one["feature_derivation_window"] = fdws[i];
      const std::optional<SingleFdwText> text = _single_fdw_formatted_string(fdws[i]);
      if (!text) throw common::ValueError("the relationship's window " + std::to_string(i) + " is none");
      Json variables = text->fdw_variables;
      variables["time_unit"] = translate_timeunit(variables["time_unit"].get<std::string>(), text->n, language);
      const std::string window_text = fill_named(common::translate(text->formatted_fdw_str, language), variables);
      const std::optional<std::string> dummy_col = _find_table_dummy_col_by_fdw(match_columns, all_extras, window_text);
      if (_is_fdw_dropped_from_table(table, text->fdw_str_en)) {
        records.push_back(_generate_assessment_record_fdw_dropped(one, alias, window_text));
        continue;
      }
      one["extras"] = own_pairs(all_extras, window_text);
      records.push_back(_generate_time_aware_assessment_record(one, alias, df, cutoff_date_col, dummy_col, cutoff_limits,
                                                               sec_time_limits, key(summary, window_text), window_text));
    }
    return records;
  }
  if (time_aware) {
    for (const auto& [window_text, rates] : summary.items()) {
      const std::optional<std::string> dummy_col = _find_table_dummy_col_by_fdw(match_columns, rel["extras"], window_text);
      // Each window is rated with its own pairs, as the per-hash loop does: the window warning
      // names the first pair and the recency threshold uses its gap, which must be this
      // window's, not the relationship's first window's.
      Json one = rel;
      one["extras"] = own_pairs(rel["extras"], window_text);
      records.push_back(_generate_time_aware_assessment_record(one, alias, df, cutoff_date_col, dummy_col, cutoff_limits,
                                                               sec_time_limits, rates, window_text));
    }
    return records;
  }
  return _generate_assessment_record_non_time_aware_with_time_aware_ancestors(rel, alias, summary);
}

}  // namespace torma::orn::link_appraiser
