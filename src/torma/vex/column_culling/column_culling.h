#pragma once
// The pruning of a sampled frame of candidate features: features of too-small windows,
// latest values that repeat a time-aware lookup, single-key count columns, columns of at most
// one distinct value, duplicates and copies of the target, and redundant categoricals are
// dropped, each with one derivation-log event per reason; the special features always stay.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/engine/frame.h"
#include "torma/vex/column_culling/duplicates.h"
#include "torma/vex/column_culling/windows.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

struct ColumnCullingArgs {
  const common::Json* logging_extras = nullptr;  // extra fields of the debug record
  const common::Json* feature_depths = nullptr;  // name -> depth, for the duplicate stage
  common::QuarnJournal* quarn_journal = nullptr;  // null: a journal of the call's own
  std::optional<std::string> target = std::nullopt;
  const Table* primary_table_meta = nullptr;
  const Tables* tables = nullptr;
  // The pipeline class name of the value-counts-to-text tool; unset: resolved through the
  // tool library when there is a primary table.
  std::optional<std::string> summarizer_classname = std::nullopt;
};

// The columns of `sdf` to keep, in frame order. The summarized-categorical columns of `sdf`
// (but the single-key count columns) are rewritten in place with sorted JSON keys. Events go
// to the journal only after every stage has run.
std::vector<std::string> run_column_culling(engine::Frame& sdf, const std::set<std::string>& special_features,
                                            const ColumnCullingArgs& args = {});

// The object columns of `df` the redundant-categorical stage may compare: not free text by
// the table record, and fewer than 9 distinct values in 10 present ones.
engine::Frame filter_categorical_features(const engine::Frame& df, const Table* table_meta);

// Whether a value of the object column names two keys (a double quote followed by a colon,
// twice on one line, neither right after ==Missing==). False for other dtypes.
bool has_more_than_one_key(const engine::Series& json_col);

// The JSON text with the keys of every object sorted, written as json.dumps writes it; none,
// empty and missing values unchanged. ValueError for a text that is not JSON.
engine::Value sort_keys_json_dict(const engine::Value& json_dict);

}  // namespace torma::vex
