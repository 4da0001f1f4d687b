// The assessment records: one per relationship, or per window of it, each with its share of
// enriched primary rows, its warnings and its overall category, keys in stored order.
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/link_appraiser/json_access.h"
#include "torma/orn/link_appraiser/link_appraiser.h"

namespace torma::orn::link_appraiser {
namespace {

Json record(const std::string& assessment_id, const Json& hash, Json rating) {
  Json r = Json::object();
  r["assessment_id"] = assessment_id;
  r["relationship_hash"] = hash;
  r["relationship_quality_summary"] = std::move(rating);
  return r;
}

}  // namespace

Json RelationshipQualityAssessor::_create_orig_table_column_lookup(const Json& tables_dict) {
  const std::string marker = "[" + std::string(common::QVTormaSpecial::TORMA_DUMMY) + "]";
  const Json& primary = key(tables_dict, std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE));
  const Json& columns = key(primary, "columns");
  if (!columns.is_object()) throw common::TypeError("'NoneType' object has no attribute 'items'");
  Json lookup = Json::object();
  for (const auto& [name, column] : columns.items()) {
    const std::size_t at = name.find(marker);
    if (at == std::string::npos) continue;
    Json& group = lookup[name.substr(0, at)];
    if (group.is_null()) group = Json::array();
    group.push_back(column);
  }
  return lookup;
}

std::vector<Json> RelationshipQualityAssessor::_generate_non_time_aware_assessment_record(
    const Json& rel, const std::string& alias, const Json& enrichment_rate) const {
  Json summary = Json::object();
  summary["enrichment_rate"] = generate_enrichment_rate_warnings(enrichment_rate, alias, language);
  const Json& hash = key(rel, "hash");
  const Json hashes = hash.is_string() ? Json::array({hash}) : hash;
  std::vector<Json> records;
  for (const Json& h : hashes) {
    Json rating = Json::object();
    rating["enrichment_rate"] = key(enrichment_rate, "enrichment_rate");
    rating["overall_category"] = generate_relationship_quality_assessment_category(summary);
    rating["formatted_summary"] = summary;
    records.push_back(record(assessment_id, h, std::move(rating)));
  }
  return records;
}

std::vector<Json> RelationshipQualityAssessor::_generate_assessment_record_non_time_aware_with_time_aware_ancestors(
    const Json& rel, const std::string& alias, const Json& enrichment_rate_summary) const {
  std::vector<Json> records;
  for (const auto& [window_text, measurement] : enrichment_rate_summary.items()) {
    Json summary = Json::object();
    summary["enrichment_rate"] = generate_enrichment_rate_warnings(measurement, alias, language);
    Json rating = Json::object();
    rating["enrichment_rate"] = key(measurement, "enrichment_rate");
    rating["overall_category"] = generate_relationship_quality_assessment_category(summary);
    rating["fdw_str"] = window_text;
    rating["formatted_summary"] = std::move(summary);
    records.push_back(record(assessment_id, key(rel, "hash"), std::move(rating)));
  }
  return records;
}

Json RelationshipQualityAssessor::_generate_assessment_record_fdw_dropped(const Json& rel, const std::string& alias,
                                                                         const std::string& current_fdw) const {
  Json summary = Json::object();
  summary["enrichment_rate"] = generate_enrichment_rate_warnings(Json{{"enrichment_rate", 0}}, alias, language);
  Json window = Json::object();
  window["category"] = std::string(RelationshipQualityCategory::YELLOW);
  window["message"] = common::translate("The feature derivation window was too large to derive features.", language);
  window["action"] = common::translate("Consider reviewing the window settings.", language);
  summary["window_settings"] = std::move(window);
  Json rating = Json::object();
  rating["enrichment_rate"] = 0;
  rating["overall_category"] = generate_relationship_quality_assessment_category(summary);
  rating["formatted_summary"] = std::move(summary);
  rating["fdw_str"] = current_fdw;
  return record(assessment_id, key(rel, "hash"), std::move(rating));
}

Json RelationshipQualityAssessor::_generate_time_aware_assessment_record(
    const Json& rel, const std::string& alias, const engine::DataFrame& df,
    const std::optional<std::string>& cutoff_date_col, const std::optional<std::string>& table_dummy_col,
    const Json& cutoff_limits, const Json& sec_time_limits, const Json& enrichment_rate_dict,
    const std::string& current_fdw) const {
  const Json extras = rel.is_object() && rel.contains("extras") ? rel["extras"] : Json(nullptr);
  Json summary = Json::object();
  summary["enrichment_rate"] = generate_enrichment_rate_warnings(enrichment_rate_dict, alias, language);
  if (extras.is_array() && !extras.empty()) {
    summary["window_settings"] = generate_window_settings_related_warnings(enrichment_rate_dict, extras, language);
    const Json& rate = key(enrichment_rate_dict, "enrichment_rate");
    if (rate.is_number() && rate.get<double>() > 0) {
      const Json& cutoff_fmt = key(cutoff_limits, "cutoff_fmt");
      if (!cutoff_date_col) throw common::TypeError("the prediction-point column is none");
      if (!table_dummy_col) throw common::TypeError("the window has no dummy column");
      const std::string last = _get_last_joined_prediction_point(df, *cutoff_date_col, *table_dummy_col,
                                                                 cutoff_fmt.is_string() ? cutoff_fmt.get<std::string>() : "");
      const Json& current_bhg = extras[0].at(3);
      summary["most_recent_data"] = generate_most_recent_data_warnings(
          *cutoff_date_col, cutoff_limits, key(sec_time_limits, alias), current_bhg, alias, last);
    }
  }
  Json rating = Json::object();
  rating["enrichment_rate"] = key(enrichment_rate_dict, "enrichment_rate");
  rating["overall_category"] = generate_relationship_quality_assessment_category(summary);
  rating["formatted_summary"] = std::move(summary);
  rating["fdw_str"] = current_fdw;
  Json r = record(assessment_id, key(rel, "hash"), std::move(rating));
  r["extras"] = extras;
  return r;
}

}  // namespace torma::orn::link_appraiser
