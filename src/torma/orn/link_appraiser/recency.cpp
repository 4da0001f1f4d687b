// The two measured inputs of the data-recency warning: the time limits of each secondary
// dataset (from the column-culling step's exploration summaries) and the latest prediction
// point that one window's dummy feature enriched (one pass over the shallow run's frame).
#include <algorithm>

#include "torma/common/error.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/translator.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/py_datetime.h"

namespace torma::orn::link_appraiser {
Json decode_relationship(const v1::RelationshipConfig& entry) {
  // The message's map has no order of its own; keys are taken in name order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.relationships()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json rel = Json::object();
  for (const auto& k : keys) rel[k] = common::pyjson::loads(entry.relationships().at(k));
  return rel;
}

Json RelationshipQualityAssessor::_extract_time_limits_sec_ds(
    const google::protobuf::RepeatedPtrField<v1::RelationshipConfig>& relationships_config) const {
  Json time_limits = Json::object();
  for (const auto& entry : relationships_config) {
    const Json rel = decode_relationship(entry);
    if (!rel.contains("joined_to")) throw common::KeyError("'joined_to'");
    const Json& alias_value = rel["joined_to"];
    if (!alias_value.is_string()) continue;  // no dataset is named by anything but a text
    const std::string alias = alias_value.get<std::string>();
    const auto it = fr_results.secondary_eda_info().find(alias);
    if (it == fr_results.secondary_eda_info().end()) continue;
    Json summary = Json::array();
    for (const auto& element : it->second.summary()) summary.push_back(common::pyjson::loads(element));
    if (summary.size() <= static_cast<std::size_t>(EdaSummaryStructure::SUMMARY_MAX)) {
      throw common::IndexError("list index out of range");
    }
    Json limits = Json::object();
    limits["min_time_index"] = summary[EdaSummaryStructure::SUMMARY_MIN];
    limits["max_time_index"] = summary[EdaSummaryStructure::SUMMARY_MAX];
    limits["time_index_format"] = it->second.summary_date_format();
    time_limits[alias] = std::move(limits);
  }
  return time_limits;
}

std::string RelationshipQualityAssessor::_get_last_joined_prediction_point(const engine::DataFrame& df,
                                                                          const std::string& cutoff_date_col,
                                                                          const std::string& table_dummy_col,
                                                                          const std::string& cutoff_fmt) const {
  const std::optional<std::string> spark_pattern = common::convert_python_date_format(cutoff_fmt);
  const std::string strftime_pattern = helpers::delete_version(cutoff_fmt);
  const std::string cutoff = engine::spark_quote_identifier(cutoff_date_col);
  const std::string dummy = engine::spark_quote_identifier(table_dummy_col);
  const std::string parsed =
      common::date_column_timestamp_sql(cutoff, df.schema()[cutoff_date_col].data_type.type_name(), spark_pattern);
  // Spark filters the projection by a column it dropped; here the filter simply comes first.
  const engine::Frame latest = df.where("NOT isnan(" + dummy + ") AND NOT isnull(" + dummy + ")")
                                   .select_expr({"max(" + parsed + ") AS " + cutoff})
                                   .collect();
  if (latest.num_rows() == 1 && !latest.column(0).is_missing(0)) {
    return py_strftime(latest.column(0).at(0).as_timestamp().ns / 1000, strftime_pattern);
  }
  logger().error("The cutoff date column cannot be parsed to compute last_join_date.", extra_info());
  return "";
}

}  // namespace torma::orn::link_appraiser
