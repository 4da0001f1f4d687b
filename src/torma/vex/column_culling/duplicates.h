#pragma once
// Columns of a sampled feature frame that hold the same values as another column, or that copy
// the target: the decision which column stays in place of each, and the resolution of chains
// of such decisions to the column that finally stays.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/frame.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// Decisions of one pruning run: discarded name -> the name that stays in its place. If A is a
// duplicate of B and B of C, both A and B are removed in favour of C.
class DuplicateFeatures {
 public:
  // A name registered again keeps its first position and takes the new name that stays.
  void register_duplicate(const std::string& keep, const std::string& discard);
  bool is_duplicate(const std::string& feature) const { return _duplicates.contains(feature); }
  // The discarded names in order of first registration.
  std::vector<std::string> get_duplicated_columns() const { return _duplicates.keys(); }
  // Every discarded name -> the end of its chain. ValueError "Cycle detected: <name>" when a
  // chain comes back to a name whose resolution has not finished (the walk always ends).
  OrderedMap<std::string> get_retained_features() const;

 private:
  OrderedMap<std::string> _duplicates;
};

// Groups (two or more names, in frame order) of columns with equal contents (one digest per
// column: the raw cells of numeric columns, per-value hashes of object columns), in order of
// the first appearance of their digests. No normalisation: int64 1 and float64 1.0 differ.
std::vector<std::vector<std::string>> find_duplicate_feature_groups(const engine::Frame& df);

// The duplicate decisions for `df` (not changed): columns are compared after conversion to
// float64 (text when that fails). In each group a member of `keep_columns` stays (the first by
// name; other members to keep stay too) and, without one, the member of least depth, then
// first name. A column equal to the target on every row where both are present is registered
// as a copy of the target. The target always stays in its group, so the two rules never form
// a cycle. TypeError when a group mixes names with and without a depth.
DuplicateFeatures detect_duplicated_columns(const engine::Frame& df, const std::set<std::string>& keep_columns,
                                            const common::Json* feature_depths = nullptr,
                                            const std::optional<std::string>& target = std::nullopt);
// The same over the named columns of `df` only (in the given order), without copying them.
DuplicateFeatures detect_duplicated_columns(const engine::Frame& df, const std::vector<std::string>& columns,
                                            const std::set<std::string>& keep_columns,
                                            const common::Json* feature_depths = nullptr,
                                            const std::optional<std::string>& target = std::nullopt);

}  // namespace torma::vex
