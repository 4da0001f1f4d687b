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

  // Count maps (MAP(VARCHAR, BIGINT), keys ascending; MISSING_KEY counts the NULL values).
  // Grouping aggregate over any value: the number of rows of each value, as text.
  static constexpr std::string_view VALUE_COUNTS = "torma_value_counts";
  // Grouping aggregate over maps: the per-key sum of their values.
  static constexpr std::string_view MERGE_COUNTS = "torma_merge_counts";
  // Scalars over a count map: the entropy of its shares, its most frequent key, its number of
  // keys (MISSING_KEY aside).
  static constexpr std::string_view COUNTS_ENTROPY = "torma_counts_entropy";
  static constexpr std::string_view COUNTS_MODE = "torma_counts_mode";
  static constexpr std::string_view COUNTS_NUM_UNIQUE = "torma_counts_num_unique";
  // Scalar over (text, n): the counts of the text's n-grams of lower-case word tokens.
  static constexpr std::string_view TOKEN_COUNTS = "torma_token_counts";
  // The key a count map holds the number of NULL values under.
  static constexpr std::string_view MISSING_KEY = "==Missing==";

  static constexpr std::array<std::string_view, 9> kValues{
      NUMERICROUNDING, CATEGORICAL_STATS, CATEGORICAL_STATS_MERGE_MAP,
      VALUE_COUNTS,    MERGE_COUNTS,      COUNTS_ENTROPY,
      COUNTS_MODE,     COUNTS_NUM_UNIQUE, TOKEN_COUNTS};
  static constexpr TextSet values() { return kValues; }
};

}  // namespace torma::common
