#pragma once
// Features pruned from the schema's definitions: those derived through an added derivation
// window that proved too small (its record count stays below a minimum on the sample), and
// latest-value features over a window that repeat a time-aware lookup of the same input.
#include <string>
#include <vector>

#include "torma/common/constants.h"
#include "torma/engine/frame.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// The derived primary columns (in column order, each once) whose lineage key is that of a
// record-count column of an added window whose quantile at `quantile_level` over `df` is
// below `min_row_count`. Empty when either record is null.
std::vector<std::string> detect_too_small_fdw_features(
    const engine::Frame& df, const Table* primary_table_meta, const Tables* tables,
    double min_row_count = common::MIN_VALID_FDW_ROW_COUNT,
    double quantile_level = common::ROW_COUNT_QUANTILE_LEVEL);

// Each latest-value primary feature whose window-free safe name is the safe name of a column
// with time-aware lookup input -> that column's name (the later one for equal safe names).
OrderedMap<std::string> detect_redundant_latest_features(const Table* primary_table_meta, const Tables* tables);

// Whether the column, or one of the input columns it derives from, is a time-aware lookup.
bool has_time_aware_lookup_input(const Column& col, const Tables& tables);
// Whether the arguments hold "add_latest_suffix" as the flag true itself.
bool _has_add_latest_suffix(const Column& col);
// The aggregation tables (nearest first, joined by "|") of the first column reached along the
// first inputs whose own first input lies outside the primary table. A chain that stays in
// the primary table (a transformation of its own input column, or a loop) ends at the column
// where it would repeat, which gets a key of its own ("\x1f" and its name), so the walk always
// ends and such columns share no key with an aggregation lineage.
std::string _get_lineage_key(const Column& col, const ColumnMap& primary_cols, const Tables& tables);

}  // namespace torma::vex
