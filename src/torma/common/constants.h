#pragma once
// Limits and switches shared by candidate generation, pruning and pipeline execution. Callers
// that need other values in tests take them as parameters defaulting to these.
#include <cstddef>
#include <cstdint>

namespace torma::common {

// Estimated rows per group within a window above which an aggregation is too costly (strict <).
inline constexpr std::int64_t MAX_AGGREGATED_ROWS_PER_GROUP = 100000;
// Prediction points times rows per group above which a windowed join is too costly (strict <).
inline constexpr double MAX_JOIN_COMPLEXITY = 1.0e11;
// Average number of map keys per group below which value counts are offered (strict <).
inline constexpr double MAX_AVERAGE_VALUE_COUNTS_NUM_KEYS = 50;
// A window whose record-count quantile lies below this count is too small.
inline constexpr double MIN_VALID_FDW_ROW_COUNT = 1;
// The quantile level of that test.
inline constexpr double ROW_COUNT_QUANTILE_LEVEL = 0.5;
// Factor applied to every measured CSV size.
inline constexpr double SIZE_ESTIMATION_MULTIPLIER = 1.2;
// A derived column whose name clashes with a different resident one gets a suffix (true) rather
// than being refused.
inline constexpr bool RESOLVE_DUPLICATE_FEATURE_NAMES = true;

// Categories a summarized categorical may have at most to be unrolled into columns.
inline constexpr std::size_t MAX_LOW_CARD_SUMMARIZED_CATEGORIES = 20;

// Sampling of the primary table while candidates are pruned.
struct ColumnCullingSamplingParameters {
  static constexpr double SAMPLING_FRACTION = 0.1;
  static constexpr std::int64_t ABSOLUTE_MIN = 10000;
  static constexpr std::int64_t MIN_MULTIPLIER = 10;
  static constexpr std::int64_t ABSOLUTE_MAX = 100000;
  // Share of all rows below which the minority class counts as rare.
  static constexpr double MINORITY_IMBALANCE_THRESHOLD = 0.1;
  // Minority rows that class-aware sampling keeps at most.
  static constexpr std::int64_t MIN_MINORITY_COUNT = 500;
};

}  // namespace torma::common
