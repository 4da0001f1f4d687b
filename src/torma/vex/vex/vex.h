#pragma once
// The pipeline generator: from a SQL context holding the primary table and its related tables,
// and a relationship document, it builds the relational schema, proposes candidate features,
// assembles them into one recipe, evaluates the recipe on a sample of the primary table, prunes
// it, cuts it to a size limit and returns the final pipeline with the sampled feature frame and
// the run's derivation log. The caller's window and rounding mappings come back converted to
// Durations. In relationship-assessment mode it stops after assembly with a shallow pipeline of
// dummy features and the prediction point.
//
// Jobs reach it through the exported C entry at the bottom, loaded by module name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/common/query_session/query_session.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::vex {

inline constexpr const char* VEX_MODULE = "torma.vex.vex";
inline constexpr const char* GENERATE_PIPELINE_SYMBOL = "torma_vex_generate_pipeline";

// Features per feature recipe at most: recipes follow the joined table of their features, and a
// table with more features is split, so no single sampled query grows without bound.
inline constexpr std::size_t MAX_FEATURES_PER_RECIPE = 200;
// The size of the full derived dataset (bytes) above which features are cut, unless the caller
// gives another limit.
inline constexpr double PROJECT_SIZE_LIMIT = 10.0 * 1024 * 1024 * 1024;

// Which rows of the primary table the sampled evaluation may see.
struct SamplingParameters {
  std::optional<std::string> partition_column;
  // Present even when empty: an empty list is a given (and refused) filter.
  std::optional<common::Json> feature_selection_rows;
  std::optional<common::Json> exclude_rows;
  std::optional<engine::Timestamp> exclude_rows_after;  // rows at or after it go
  // The order the caller gave the keys in, for the recorded parameters only.
  std::vector<std::string> key_order;
};

// The generator's keywords, in their canonical order.
struct GeneratePipelineArgs {
  const engine::SQLContext* sqlContext = nullptr;  // required, with the next two
  common::Json relationships;
  std::string primary_table;
  std::optional<std::string> target;
  common::ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_end = 100;
  std::optional<std::string> cutoff_date_col;  // "" counts as none
  FdwDefinitions* fdw_definitions = nullptr;   // the caller's, converted in place
  const common::Json* eda_metadata = nullptr;
  std::optional<std::string> row_idx_col;  // "" counts as none
  std::optional<std::string> pid;
  common::Json skip_columns = common::Json::array();  // [[table, column], ...]
  CutoffRounding* cutoff_rounding = nullptr;          // the caller's, converted in place
  // Absent and given apart, for the recorded form; absent reads as false.
  std::optional<bool> is_relationship_quality_assessment;
  std::optional<bool> search_additional_fdws;
  std::optional<bool> pushdown_enabled;
  std::optional<bool> do_pushdown_join_filter;
  std::shared_ptr<const QuarnSettings> quarn_settings;
  std::vector<std::string> feature_complexity{std::string(common::FeatureComplexity::BASIC)};
  SamplingParameters sampling;
  std::optional<bool> return_structured_result;
  std::optional<common::Json> secondary_sources;  // absent or a mapping
  std::optional<common::Json> cutoff_format;      // absent, null or a Java pattern
  // No caller passes these yet.
  std::optional<double> project_size_limit;  // bytes; PROJECT_SIZE_LIMIT when absent
  const common::Json* feature_importance = nullptr;
};

struct PipelineGenerationResult {
  pipeline::Pipeline pipeline{std::nullopt, std::nullopt, nullptr, {}, std::nullopt, std::nullopt};
  engine::Frame sampled_dataframe;  // empty in relationship-assessment mode
  std::shared_ptr<common::QuarnJournal> quarn_journal;
};

// The keywords that are present, in canonical order: the SQL context and progress object as
// placeholder texts, the settings as their {"name", "value"} list, windows and roundings as
// given or, once converted, as Duration dict forms, the sampling keys in the caller's order.
common::Json serialize_generate_pipeline_parameters(const GeneratePipelineArgs& args);

// The windows, gaps and roundings as input validation reads them: values still as given stay
// so, converted ones become their signed pairs (windows and gaps negative). A missing gap is
// written as null; a missing window list is left out, which validation refuses.
common::Json fdw_definitions_as_given(const FdwDefinitions& fdw_definitions);
common::Json cutoff_rounding_as_given(const CutoffRounding& cutoff_rounding);

// The feature recipes of an assembled pipeline: its output columns grouped by the table they are
// joined from (unjoined columns together), groups in order of first appearance, each cut into
// pieces of at most `max_features`. Every recipe shares the pipeline's schema.
std::vector<pipeline::Pipeline> feature_recipes(const pipeline::Pipeline& pipeline,
                                                std::size_t max_features = MAX_FEATURES_PER_RECIPE);

struct VEX {
  // See the file comment. InvalidArgumentError when the primary table is not registered as
  // QV_PRIMARY_TABLE or when no feature could be derived; the input checks' errors otherwise.
  // Every table that the run registers is dropped again, also after an error.
  static PipelineGenerationResult generate_pipeline(const GeneratePipelineArgs& args);
  // The time-index filter of the job's SQL context.
  static void push_down_time_index_filter(const common::TimeIndexFilterInput& input);
};

}  // namespace torma::vex

extern "C" {
// Runs VEX::generate_pipeline(*args) into *result; errors propagate as exceptions.
void torma_vex_generate_pipeline(const torma::vex::GeneratePipelineArgs* args,
                                 torma::vex::PipelineGenerationResult* result);
}
