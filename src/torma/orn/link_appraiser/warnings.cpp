// The rated, worded warnings of an assessment record: enrichment, window settings, data
// recency, and the overall category. Every text is a translation key, translated first and
// filled afterwards.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/args.h>
#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/link_appraiser/json_access.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/py_datetime.h"

namespace torma::orn::link_appraiser {
namespace {

const std::string& text_of(const Json& mapping, const std::string& name) {
  const Json& value = key(mapping, name);
  if (!value.is_string()) throw common::TypeError(name + " must be a text, not " + common::py_type_name(value));
  return value.get_ref<const std::string&>();
}

// Python's str(round(100 * rate, 2)): correctly rounded to two places, then the shortest text
// that reads back, always with a fractional digit.
std::string percentage_text(double rate) {
  char buffer[64];
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, rate * 100, std::chars_format::fixed, 2);
  double rounded = 0;
  std::from_chars(buffer, fixed.ptr, rounded);
  return common::py_float_repr(rounded);
}

Json warning(std::string_view category, std::string message, Json action) {
  Json w = Json::object();
  w["category"] = std::string(category);
  w["message"] = std::move(message);
  w["action"] = std::move(action);
  return w;
}

std::string fill(std::string_view templ, std::string_view language, std::initializer_list<std::string> values) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& v : values) args.push_back(v);
  return fmt::vformat(common::translate(templ, language), args);
}

double rate_of(const Json& measurement, const char* name) {
  const Json& value = key(measurement, name);
  if (!value.is_number()) throw common::TypeError(std::string(name) + " must be a number");
  return value.get<double>();
}

}  // namespace

Json RelationshipQualityAssessor::generate_enrichment_rate_warnings(const Json& enrichment_rate,
                                                                   const std::string& table,
                                                                   std::string_view language) {
  const double rate = rate_of(enrichment_rate, "enrichment_rate");
  constexpr const char* REVIEW = "Consider reviewing the {} dataset and relationship.";
  if (rate == 0) {
    std::string message = fill("None of the primary dataset records can be enriched by the {} dataset.", language, {table});
    return warning(RelationshipQualityCategory::YELLOW, std::move(message), fill(REVIEW, language, {table}));
  }
  if (rate < RQA_CRITICAL_ENRICHMENT_RATE_VALUE) {
    std::string message = fill(
        "Only {}% of primary dataset records can be enriched by the {} dataset.This may be the result of an incomplete "
        "dataset.",
        language, {percentage_text(rate), table});
    return warning(RelationshipQualityCategory::YELLOW, std::move(message), fill(REVIEW, language, {table}));
  }
  return warning(RelationshipQualityCategory::GREEN,
                 fill("{}% of primary dataset records can be enriched by the {} dataset. No problem detected.", language,
                      {percentage_text(rate), table}),
                 nullptr);
}

Json RelationshipQualityAssessor::generate_window_settings_related_warnings(const Json& enrichment_rate,
                                                                           const Json& extras,
                                                                           std::string_view language) {
  const double rate = rate_of(enrichment_rate, "enrichment_rate");
  const auto green = [&] {
    return warning(RelationshipQualityCategory::GREEN, common::translate("No window problems detected.", language), nullptr);
  };
  if (enrichment_rate.contains("enrichment_rate_bigger_fdw")) {
    const double bigger = rate_of(enrichment_rate, "enrichment_rate_bigger_fdw");
    if (!extras.is_array() || extras.empty() || !extras[0].is_array() || extras[0].size() < 2) {
      throw common::IndexError("list index out of range");
    }
    const Json& original = extras[0][0];
    const Json& suggested = extras[0][1];
    if (bigger > 2 * rate) {
      std::string message = fill("The feature derivation window of {} is restricting the enrichment rate.", language,
                                 {text_of(original, "fdw_string_translated")});
      return warning(RelationshipQualityCategory::YELLOW, std::move(message),
                     fill("Consider using a larger window such as {}.", language,
                          {text_of(suggested, "fdw_string_translated")}));
    }
    return green();
  }
  if (rate == 0 || rate < RQA_CRITICAL_ENRICHMENT_RATE_VALUE) {
    std::string message =
        common::translate("The low enrichment rate may be caused by a too restrictive derivation window.", language);
    return warning(RelationshipQualityCategory::YELLOW, std::move(message),
                   common::translate("Consider reviewing the window settings.", language));
  }
  return green();
}

std::string RelationshipQualityAssessor::generate_relationship_quality_assessment_category(
    const Json& formatted_summary) {
  bool yellow = false;
  for (const auto& [kind, w] : formatted_summary.items()) {
    const Json& category = key(w, "category");
    yellow = yellow || (category.is_string() && category.get_ref<const std::string&>() == RelationshipQualityCategory::YELLOW);
  }
  return std::string(yellow ? RelationshipQualityCategory::YELLOW : RelationshipQualityCategory::GREEN);
}

// The gap lies before the prediction point, so it moves the threshold earlier: the secondary
// data is recent enough when its latest time reaches the upper quartile of the prediction
// points less the gap. The gap's count is taken as a magnitude whatever its stored sign.
Json generate_most_recent_data_warnings(const std::string& cutoff_date_col, const Json& cutoff_limits,
                                        const Json& sec_time_limits_alias, const Json& current_bhg,
                                        const std::string& table, const std::string& last_join_date,
                                        std::string_view language) {
  const std::string cutoff_fmt = helpers::delete_version(text_of(cutoff_limits, "cutoff_fmt"));
  const std::int64_t upper_quartile_cutoff = py_strptime(text_of(cutoff_limits, "upper_quartile_cutoff"), cutoff_fmt);
  const std::string sec_fmt = helpers::delete_version(text_of(sec_time_limits_alias, "time_index_format"));
  const std::int64_t max_sec = py_strptime(text_of(sec_time_limits_alias, "max_time_index"), sec_fmt);
  std::int64_t bhg_offset_us = 0;
  if (current_bhg.is_object() && !current_bhg.empty()) {
    const long long unit_ms = common::TimeUnitInSeconds::milliseconds(text_of(current_bhg, "time_unit"));
    const Json& count = key(current_bhg, "duration");
    if (!count.is_number()) throw common::TypeError("the gap's duration must be a number");
    bhg_offset_us = static_cast<std::int64_t>(std::llround(std::fabs(count.get<double>()) * unit_ms * 1000.0));
  }
  const std::int64_t diff_max = max_sec - (upper_quartile_cutoff - bhg_offset_us);
  if (diff_max < 0) {
    if (last_join_date.empty()) {
      return warning(RelationshipQualityCategory::YELLOW,
                     fill("A significant number of recent records from the Primary dataset haven't been enriched by "
                          "dataset {}. This may be the result of missing recent records. The {} column cannot also be "
                          "parsed to investigate this issue.",
                          language, {table, cutoff_date_col}),
                     fill("Consider reviewing the {} dataset and the {} column formatting.", language,
                          {table, cutoff_date_col}));
    }
    return warning(RelationshipQualityCategory::YELLOW,
                   fill("Primary dataset records with a prediction point after {} haven't been enriched by dataset {}. "
                        "This may be the result of missing recent records.",
                        language, {last_join_date, table}),
                   fill("Consider reviewing the {} dataset.", language, {table}));
  }
  return warning(RelationshipQualityCategory::GREEN, common::translate("No missing recent data detected.", language),
                 nullptr);
}

}  // namespace torma::orn::link_appraiser
