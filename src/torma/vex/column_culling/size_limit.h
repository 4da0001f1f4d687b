#pragma once
// The cut of a sized recipe down to a limit on the size of its full derived dataset: special
// features first, then as many further features as fit, most valuable bytes first.
#include "torma/common/json.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// When "csv_output_bytes_per_row" x `primary_table_row_count` reaches `project_size_limit`
// (bytes), sorts the output columns in place by (window priority, -importance per byte,
// operator priority, depth, size, name), keeps the special output columns and then each
// feature that still fits, logs FEATURE_REMOVED_DATASET_SIZE for every other one (in name
// order) and trims the recipe to the kept names. InvalidArgumentError "Pipeline metadata must
// be populated, missing '<key>'" for the first of the four size and depth entries missing. A
// feature of size 0 costs nothing: it sorts first when it has an importance, else as one of
// importance 0.
void reduce_features_to_allowable_size(pipeline::Pipeline& pipeline, double primary_table_row_count,
                                       double project_size_limit, const common::Json* feature_importance = nullptr,
                                       common::QuarnJournal* quarn_journal = nullptr);

int _determine_feature_operator_priority(const std::string& feature_name);
// 1 for a feature without a window or of an original window, 2 for an added window.
int _determine_fdw_priority(const std::string& col, const ColumnMap& primary_table_columns);

}  // namespace torma::vex
