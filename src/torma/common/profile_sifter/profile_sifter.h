#pragma once
// Per-column reading of a table's profiling (EDA) metadata, and (date_pattern.h) the conversion
// of percent-directive date formats into Spark SQL datetime patterns.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "torma/common/json.h"
#include "torma/common/profile_sifter/date_pattern.h"

namespace torma::common {

// Reads one table's metadata: "columns" (entries naming their column under
// FeatureListColumnEnum::name), "typeConvert" (column name to entry) and "var_types" (parallel
// to "columns").
class EDAMetadataFilter {
 public:
  // The keys copied for every column found.
  static const std::vector<std::string> valuable_column;

  explicit EDAMetadataFilter(Json table_metadata) : table_metadata(std::move(table_metadata)) {}

  // {"typeConvert": entry or null, "var_types": type, ["date_format": pattern]} for the first
  // column of that name, {} when "columns" does not list it. "date_format" is present only for
  // a text entry led by the date code (or "v2" and the date code). A missing key raises
  // KeyError, a "var_types" too short for the column's position IndexError.
  Json filter_metadata(const std::string& colname) const;

  // Read at the first call to filter_metadata, which indexes its "columns" then.
  Json table_metadata;

 private:
  // Where each name first appears in "columns", over the entries before the first one without
  // a name (whose error a search reaching it raises); built once, so that a table of thousands
  // of columns is not searched from the start for each.
  struct ColumnIndex {
    std::unordered_map<std::string, std::size_t> positions;
    std::size_t readable = 0;  // the entries indexed
    bool complete = false;     // every entry was
  };
  mutable std::optional<ColumnIndex> index_;
};

}  // namespace torma::common
