#pragma once
// Names of the program's own SQL functions, registered in every engine session. Generated SQL
// calls them by these names.
#include <array>
#include <string_view>

#include "torma/common/enums.h"

namespace torma::common {

struct SQLFunctions {
  // One numeric argument; the value rounded for output.
  static constexpr std::string_view NUMERICROUNDING = "torma_numeric_rounding";
  // Grouping aggregate over (category, number): a map from category text to the record
  // {sum, min, max, count, avg}.
  static constexpr std::string_view CATEGORICAL_STATS = "torma_categorical_stats";
  // Grouping aggregate over maps of the form above: one merged map of the same form.
  static constexpr std::string_view CATEGORICAL_STATS_MERGE_MAP = "torma_categorical_stats_merge_map";

  static constexpr std::array<std::string_view, 3> kValues{NUMERICROUNDING, CATEGORICAL_STATS,
                                                           CATEGORICAL_STATS_MERGE_MAP};
  static constexpr TextSet values() { return kValues; }
};

}  // namespace torma::common
