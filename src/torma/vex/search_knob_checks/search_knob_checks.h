#pragma once
// Checks of a generated pipeline against the exploration settings: which kind of feature a
// column is, judged by the tool classes along its lineage and the operation words of its
// encoded name; the features of the primary table that a switched-off kind removes; and the
// features that depend on several switch-carrying tools at once.
#include <set>
#include <string>
#include <vector>

#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/table_interface.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// ---- Lineage detectors (lookups strict: KeyError for a missing table or column) ----

// The bare class names of the tools along the column's lineage, the column's own included.
std::set<std::string> get_unique_tool_names(const Column& column, const TablesLookup& tables);
// Both ValueCountsAggregator and ValueCounts2TextTransformer, or ValueCountsAggregator and
// LevelDigestUnrollTransformer, lie on the lineage.
bool is_count_dict(const Column& column, const TablesLookup& tables);
// A token-counts transformer (plain, bigram or trigram) lies on the lineage.
bool has_text_tokenizer(const Column& column, const TablesLookup& tables);
// A count mapping not built on text tokens.
bool is_summarized_counts(const Column& column, const TablesLookup& tables);
// The safe name holds the missing-count word.
bool is_missing_count(const Column& column);
// RecordCountAggregator on the lineage, the row-count word in the safe name and neither the
// average nor the standard-deviation word.
bool is_record_count(const Column& column, const TablesLookup& tables);
// The safe name holds the sum word right before ")".
bool is_numeric_sum(const Column& column);

// ---- The pipeline's primary table ----

// The tables of the schema the pipeline was built from; TypeError for a pipeline without a
// relational schema of the table model.
const Tables& pipeline_tables(const pipeline::Pipeline& pipeline);

// The names of the primary table's columns that a switched-off summarized-counts, missing-count,
// record-count or numeric-sum setting deselects.
std::set<std::string> find_deselected_features(const pipeline::Pipeline& pipeline,
                                               const EffectiveSettings& quarn_settings);

// The output columns that stay: those not deselected, or among the pipeline's
// "special_features" (KeyError when its metadata lacks the entry), in their order.
std::vector<std::string> features_kept_by_settings(const pipeline::Pipeline& pipeline,
                                                   const EffectiveSettings& quarn_settings);

// Trims the pipeline to features_kept_by_settings, without updating its size estimates. Any
// pipeline type with trim(features, skip_size_estimation_update) will do.
template <class P>
void remove_deselected_features_from_initial_pipeline(P& pipeline, const EffectiveSettings& quarn_settings) {
  pipeline.trim(features_kept_by_settings(pipeline, quarn_settings), true);
}

// AssertionFailure naming every feature of the primary table (outside the whitelist) whose
// lineage holds two or more distinct tool classes whose settings begin with a Switch.
void validate_tool_settings(const pipeline::Pipeline& pipeline,
                            const std::vector<std::string>& whitelist_features = {});

}  // namespace torma::vex
