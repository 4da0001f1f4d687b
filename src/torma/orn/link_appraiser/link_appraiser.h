#pragma once
// The relationship quality assessment: after the pipeline-execution job has run its pipeline,
// a shallow pipeline whose features derive only from the constant dummy column of the related
// tables is generated and executed, and for each relationship the share of primary rows its
// dummy columns reach, the window settings and the recency of the related data become rated,
// worded assessment records (JSON-ready mappings, keys in the order the records are stored).
//
// Windows are matched two ways: dummy columns by their window and gap mappings, rates and
// window pairs by the window's localised text. That text is built either from a window list
// [start, end, unit] (`_single_fdw_formatted_string`) or from a window's English text
// (`_translate_fdw_str`); both give the same characters for the same magnitudes.
//
// A relationship whose rating fails ends the assessment with an error of the same kind that
// names the relationship. A failure to save the run's statistics is logged and the ratings are
// returned.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "torma/common/json.h"
#include "torma/common/logging.h"
#include "torma/common/progress_reporter.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/api/api_client.h"
#include "torma/orn/service/formula_desk/formula_desk.h"
#include "torma/orn/status/time_tracker/time_tracker.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::orn::link_appraiser {

using common::Json;
namespace v1 = qv_protobuf::torma_orn::v1;

// The module's logger, "torma.orn.link_appraiser".
common::Logger& logger();

struct RelationshipQualityCategory {
  static constexpr std::string_view GREEN = "green";
  static constexpr std::string_view YELLOW = "yellow";
  static constexpr std::string_view ALL[] = {GREEN, YELLOW};
};

// Positions of the statistics in a secondary dataset's exploration summary.
struct EdaSummaryStructure {
  static constexpr int SUMMARY_UNIQUE = 0;
  static constexpr int SUMMARY_MISSING = 1;
  static constexpr int SUMMARY_MEAN = 2;
  static constexpr int SUMMARY_STD = 3;
  static constexpr int SUMMARY_MIN = 4;
  static constexpr int SUMMARY_MEDIAN = 5;
  static constexpr int SUMMARY_MAX = 6;
  static constexpr int SUMMARY_LOWER_QUARTILE = 7;
  static constexpr int SUMMARY_UPPER_QUARTILE = 8;
};

// Below this share of primary rows the enrichment and window warnings turn yellow.
inline constexpr double RQA_CRITICAL_ENRICHMENT_RATE_VALUE = 0.002;

// The localised unit word of a time-unit name (upper case exactly) for the count n. KeyError
// naming the unit for any other name.
std::string translate_timeunit(std::string_view unit, long long n, std::string_view language);

// A window list [start, end, unit] as its untranslated template, the values that fill it
// ({"start", "end", "time_unit"}: the two magnitudes and the unit name), the count that picks
// the unit word's number (the end when it is not 0, else the start) and the English text.
struct SingleFdwText {
  std::string formatted_fdw_str;
  Json fdw_variables;
  long long n = 0;
  std::string fdw_str_en;
};
// None for a window that is null. AssertionError when the start is not an integer, IndexError
// for fewer than three elements.
std::optional<SingleFdwText> _single_fdw_formatted_string(const Json& feature_derivation_window);

// `templ` with each "{name}" replaced by the text of variables[name] ("{{" and "}}" are
// braces). KeyError for a name without a value, TypeError when `variables` is not a mapping.
std::string fill_named(std::string_view templ, const Json& variables);

// The verdict on how recent a secondary dataset's data is (see warnings.cpp). Static: it
// reads only its arguments.
Json generate_most_recent_data_warnings(const std::string& cutoff_date_col, const Json& cutoff_limits,
                                        const Json& sec_time_limits_alias, const Json& current_bhg,
                                        const std::string& table, const std::string& last_join_date,
                                        std::string_view language = "en");

// How the driver makes and runs the shallow pipeline. Each is called at the time of its stage;
// an empty member takes the default given beside it.
struct ShallowPipelineRunner {
  // The generator in assessment mode, given the keyword set (in order) and the live arguments
  // that the keyword set only names. Default: `torma_vex_generate_pipeline` of the module
  // torma.vex.vex, loaded when the stage runs (ImportError when it cannot be loaded).
  std::function<pipeline::Pipeline(const Json& keywords, const engine::SQLContext& sql_context,
                                   common::ProgressReporter* progress)>
      generate;
  // The SQL statements of the whole pipeline, in execution order. Default: generate_sql().
  std::function<std::vector<std::string>(const pipeline::Pipeline&)> generate_sql;
  // Runs the statements in order and returns the frame of the primary table. Default:
  // Pipeline::execute.
  std::function<engine::DataFrame(const engine::SQLContext&, const std::vector<std::string>&,
                                  common::ProgressReporter*)>
      execute;
};

class RelationshipQualityAssessor {
 public:
  // InvalidArgumentError when rqa_assessment_id is not 24 hexadecimal digits.
  RelationshipQualityAssessor(const v1::EnvConfig& env_config, const v1::ColumnCullingOutput& fr_results,
                              std::string uid, std::string pid, common::ProgressReporter* progress,
                              api::ServiceSettings services = {}, ShallowPipelineRunner runner = {});

  v1::ColumnCullingOutput fr_results;
  std::string uid, pid;
  std::string assessment_id;  // 24 lower-case hexadecimal digits
  time_tracker::TimeTracker time_tracker;
  common::ProgressReporter* progress;
  std::string language = "en";
  api::PlatformAPIClient api_client;
  formula_desk::TormaRecipeRQAService recipe_service;
  v1::EnvConfig env_config;
  ShallowPipelineRunner runner;

  // Samples the primary view when asked, generates and executes the shallow pipeline and
  // returns the assessment records.
  std::vector<Json> perform_assessment(const engine::SQLContext& sql_context);

  // ---- Shallow run ----
  std::int64_t subsample_primary_table(const engine::SQLContext& sql_context,
                                       std::optional<std::int64_t> min_sample_size = 100);
  // The generation keyword set, in the generator's order.
  Json generation_keywords() const;
  pipeline::Pipeline create_shallow_pipeline(const engine::SQLContext& sql_context, std::string_view tracker_metric);
  engine::DataFrame execute_shallow_pipeline(const pipeline::Pipeline& pipeline, const engine::SQLContext& sql_context,
                                             std::string_view tracker_metric);
  // Column name -> number of rows where it is neither null nor NaN, in `dummy_cols` order.
  Json _generate_counts(const engine::DataFrame& df, const std::vector<std::string>& dummy_cols) const;

  // ---- Window texts, pairs and enrichment rates ----
  // The localised template of an English window text and its values.
  std::pair<std::string, Json> _translate_fdw_str(std::string_view fdw_string, std::string_view time_unit) const;
  // {"fdw_string", "is_original", "fdw_string_translated"} of one window with its gap.
  Json _extract_original_and_suggested_single_fdw(const Json& fdw_windows, const Json& blind_history_gap) const;
  // One [original record, suggested record or null, window, gap] per original window; null
  // for a null or empty window list.
  Json _extract_original_and_suggested_fdws(const Json& fdw_windows_list, const Json& blind_history_gap_list) const;
  Json _determine_enrichment_rate(const Json& match_columns, const Json& counts, std::int64_t primary_row_count,
                                  std::size_t unique_fdws) const;
  // The triple of `bigger_fdw_cols` that holds the suggested window of `orig_fdw_col`, or null.
  Json _find_coresponding_bigger_fdw_col(const Json& orig_fdw_col, const Json& bigger_fdw_cols) const;
  static std::optional<std::string> _find_table_dummy_col_by_fdw(const Json& match_columns, const Json& extras,
                                                                 std::string_view current_fdw);
  // (suggested window mapping, suggested gap mapping); both null when there is none.
  static std::pair<Json, Json> _find_bigger_fdw_and_bhg(const Json& fdw_dict, const Json& bhg_dict);
  static bool _is_fdw_dropped_from_table(const Json& table, std::string_view fdw_str_en);

  // ---- Warnings and records ----
  static Json generate_enrichment_rate_warnings(const Json& enrichment_rate, const std::string& table,
                                                std::string_view language = "en");
  static Json generate_window_settings_related_warnings(const Json& enrichment_rate, const Json& extras,
                                                        std::string_view language = "en");
  static std::string generate_relationship_quality_assessment_category(const Json& formatted_summary);

  // Alias -> the primary table's dummy-column dict forms derived from it, in column order.
  static Json _create_orig_table_column_lookup(const Json& tables_dict);
  std::vector<Json> _generate_non_time_aware_assessment_record(const Json& rel, const std::string& alias,
                                                               const Json& enrichment_rate) const;
  std::vector<Json> _generate_assessment_record_non_time_aware_with_time_aware_ancestors(
      const Json& rel, const std::string& alias, const Json& enrichment_rate_summary) const;
  Json _generate_assessment_record_fdw_dropped(const Json& rel, const std::string& alias,
                                               const std::string& current_fdw) const;
  Json _generate_time_aware_assessment_record(const Json& rel, const std::string& alias, const engine::DataFrame& df,
                                              const std::optional<std::string>& cutoff_date_col,
                                              const std::optional<std::string>& table_dummy_col,
                                              const Json& cutoff_limits, const Json& sec_time_limits,
                                              const Json& enrichment_rate_dict, const std::string& current_fdw) const;

  // ---- Data recency ----
  Json _extract_time_limits_sec_ds(
      const google::protobuf::RepeatedPtrField<v1::RelationshipConfig>& relationships_config) const;
  std::string _get_last_joined_prediction_point(const engine::DataFrame& df, const std::string& cutoff_date_col,
                                                const std::string& table_dummy_col,
                                                const std::string& cutoff_fmt) const;

  // ---- Summary ----
  std::vector<Json> _summarise_output_dataframe(
      const engine::DataFrame& df,
      const google::protobuf::RepeatedPtrField<v1::RelationshipConfig>& relationships_config,
      std::int64_t primary_row_count, const Json& tables_dict, const std::optional<std::string>& cutoff_date_col);

 private:
  Json extra_info() const;
  // The records of one relationship.
  std::vector<Json> rate_relationship(const v1::RelationshipConfig& entry, const engine::DataFrame& df,
                                      const Json& counts, const Json& table_column_lookup,
                                      std::int64_t primary_row_count, const Json& tables_dict,
                                      const std::optional<std::string>& cutoff_date_col, const Json& cutoff_limits,
                                      const Json& sec_time_limits) const;
};

// The decoded relationship of one configuration entry (every value a JSON text).
Json decode_relationship(const v1::RelationshipConfig& entry);

}  // namespace torma::orn::link_appraiser
