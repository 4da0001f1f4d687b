#pragma once
// Samples of the primary table for candidate pruning: a reproducible sample (the same rows
// give the same sample whatever their order and the engine's thread count), and class-aware
// downsampling of a rare class with the two row weights that restore the class proportions.
#include <cstdint>
#include <optional>
#include <string>

#include "torma/common/constants.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"

namespace torma::vex {

// The sampling bounds; the defaults are ColumnCullingSamplingParameters.
struct SamplingLimits {
  using P = common::ColumnCullingSamplingParameters;
  double sampling_fraction = P::SAMPLING_FRACTION;
  std::int64_t absolute_min = P::ABSOLUTE_MIN;
  std::int64_t min_multiplier = P::MIN_MULTIPLIER;
  std::int64_t absolute_max = P::ABSOLUTE_MAX;
  double minority_imbalance_threshold = P::MINORITY_IMBALANCE_THRESHOLD;
  std::int64_t min_minority_count = P::MIN_MINORITY_COUNT;
};

// The sample, and after class-aware sampling the target, its majority class and the weights.
class SamplingResult {
 public:
  explicit SamplingResult(engine::DataFrame spark_df, std::optional<std::string> target = std::nullopt,
                          std::optional<double> majority_weight = std::nullopt,
                          std::optional<engine::Value> majority_class = std::nullopt,
                          std::optional<double> minority_weight = std::nullopt);

  engine::DataFrame spark_df;
  std::optional<std::string> target;
  std::optional<double> majority_weight;
  std::optional<engine::Value> majority_class;
  std::optional<double> minority_weight;
  // Rows that class-aware sampling left out because their target is missing.
  std::int64_t rows_without_target = 0;

  // With a majority class: TORMA_WEIGHT (float64) is the majority weight on rows whose target
  // equals the class (text forms compared for a text class) and the minority weight elsewhere.
  // KeyError when the frame lacks the target. Without one, nothing changes.
  void apply_weight(engine::Frame& pandas_df) const;
};

// Each row is kept when a hash of its content (TORMA_ROW_NUMBER left out) and of its rank
// among rows of equal content falls below `fraction`; `df` itself for a fraction of 1 or more.
engine::DataFrame sample_dataframe_reproducibly(const engine::DataFrame& df, double fraction);

// The bounded sample size int(rows * fraction), at least `min_sample_size`, at most
// `max_sample_size` (the maximum wins), as a fraction; 1 or more keeps `df` whole. With a
// target the sample is class-aware.
SamplingResult subsample_dataframe_to_fraction(const engine::DataFrame& df, std::int64_t original_row_count,
                                               double fraction, std::optional<std::int64_t> min_sample_size = std::nullopt,
                                               std::optional<std::int64_t> max_sample_size = std::nullopt,
                                               const std::optional<std::string>& target = std::nullopt,
                                               const SamplingLimits& limits = {});

// Plain reproducible sampling unless the minority class is rare (share below the threshold and
// fewer than the minimum minority rows in a proportional sample): then up to the minimum of
// minority rows are kept and both parts weighted. Rows whose target is missing take no part:
// the classes, their counts, the planned sample size (int(labelled rows * fraction)) and the
// weights are those of the other rows, and class-aware sampling leaves them out (logged with
// their number). Two target values: the larger class is the majority (ties: the smallest
// value); any other number: class 0. A target without a minority or a sample of fewer than 2
// rows gives plain sampling of every row and no weights.
SamplingResult smart_downsample_dataframe(const engine::DataFrame& df, std::int64_t original_row_count,
                                          double fraction, const std::string& target,
                                          const SamplingLimits& limits = {});

// The Spark SQL literal of a data value, escaped (texts quoted with escape_single_quote_string,
// NaN and infinities as casts). TypeError for lists, maps and bytes.
std::string spark_literal(const engine::Value& value);

}  // namespace torma::vex
