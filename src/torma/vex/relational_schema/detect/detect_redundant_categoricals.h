#pragma once
// Categorical columns that only re-encode another column of the same frame: two columns are
// redundant with each other when they split the rows into the same classes of equal values
// (with their missing values in the same rows). Of each group of such columns one is kept and
// the others are reported, each with the column it duplicates.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/enums.h"
#include "torma/engine/frame.h"

namespace torma::vex {

struct RedundantCategoricals {
  // The redundant columns.
  std::set<std::string> redundant;
  // Each redundant column -> the column retained in its group.
  std::map<std::string, std::string> retained;
};

// The codes of a column by order of appearance: per row, the position of the first row holding
// the same value; missing values stay missing (-1 here). Equal code sequences mean the columns
// split the rows alike.
std::vector<std::int64_t> _ordinal_encoding_by_order_of_appearance(const engine::Series& s);

// Examines every column of the frame, whatever its type.
RedundantCategoricals detect_redundant_categorical_features(
    const engine::Frame& df, const std::set<std::string>& keep_columns = {});

// Examines the named candidates, in order. More than
// REDUNDANT_FEATURES_DETECTION_MAX_NUM_FEATURES candidates give an empty result. Columns of
// `keep_columns` are never reported; a group holding some keeps the first of them by name.
// Otherwise the member with the longest mean text length is kept (ties: the smallest name).
// A candidate the frame lacks raises KeyError.
// `signature` hashes a column's codes (by distinct index, -1 for missing) for grouping;
// members of one signature are still compared value by value.
using CodeSignature = std::uint64_t (*)(const std::vector<std::int32_t>& codes);
std::uint64_t code_signature(const std::vector<std::int32_t>& codes);
RedundantCategoricals detect_redundant_among(const engine::Frame& df,
                                             const std::vector<std::string>& candidates,
                                             const std::set<std::string>& keep_columns = {},
                                             CodeSignature signature = &code_signature);

// The table's categorical and low-cardinality integer columns: `columns` is any ordered range
// of (name, column) entries whose column (a pointer or a record) has a `dtype` text.
template <class Columns>
  requires requires(const Columns& c) { c.begin()->second; }
RedundantCategoricals detect_redundant_categorical_features(
    const engine::Frame& df, const Columns& columns,
    const std::set<std::string>& keep_columns = {}) {
  std::vector<std::string> candidates;
  for (const auto& [name, column] : columns) {
    const auto& dtype = (*column).dtype;
    if (dtype == common::QVTormaType::CATEGORICAL ||
        dtype == common::QVTormaType::LOW_CARD_INTEGER)
      candidates.emplace_back(name);
  }
  return detect_redundant_among(df, candidates, keep_columns);
}

}  // namespace torma::vex
