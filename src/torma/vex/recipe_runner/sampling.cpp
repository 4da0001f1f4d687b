#include "torma/vex/recipe_runner/sampling.h"

#include <cmath>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/common/strings.h"
#include "torma/common/utils.h"
#include "torma/engine/frame_text.h"

namespace torma::vex {
namespace {

using engine::DataFrame;
using engine::Frame;
using engine::Series;
using engine::Value;
using common::Json;

const std::string ROW_NUMBER(common::QVTormaSpecial::TORMA_ROW_NUMBER);
const std::string ROW_HASH(common::QVTormaSpecial::TORMA_ROW_HASH);
const std::string RANK(common::QVTormaSpecial::TORMA_RANK);
const std::string WEIGHT(common::QVTormaSpecial::TORMA_WEIGHT);
// The columns of the per-class row counts (the only two columns of that query).
const std::string CLASS_VALUE("torma_class");
const std::string CLASS_ROWS("torma_class_rows");

common::Logger& logger() { return common::get_logger("torma.vex.recipe_runner"); }

std::string literal_for_column(const Value& value, const DataFrame& df, const std::string& column) {
  const bool text_column = df.schema()[column].data_type.name == "StringType";
  if (text_column && value.kind() != Value::Kind::STRING) {
    return common::spark_string_literal(engine::py_str(value));
  }
  return spark_literal(value);
}

}  // namespace

std::string spark_literal(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::NONE: return "NULL";
    case Value::Kind::BOOL: return value.as_bool() ? "true" : "false";
    case Value::Kind::INT: return std::to_string(value.as_int());
    case Value::Kind::FLOAT: {
      const double d = value.as_float();
      if (std::isnan(d)) return "CAST('NaN' AS DOUBLE)";
      if (std::isinf(d)) return d > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
      return "CAST(" + common::py_float_repr(d) + " AS DOUBLE)";
    }
    case Value::Kind::STRING: return common::spark_string_literal(value.as_string());
    case Value::Kind::DECIMAL: return "CAST(" + common::spark_string_literal(value.as_decimal().text) + " AS DECIMAL(38,18))";
    case Value::Kind::TIMESTAMP:
      return "CAST(" + common::spark_string_literal(engine::timestamp_text(value.as_timestamp().ns, 6)) + " AS TIMESTAMP)";
    case Value::Kind::DATE: return "CAST(" + common::spark_string_literal(engine::date_text(value.as_date().days)) + " AS DATE)";
    default: throw common::TypeError("no SQL literal for a value of this kind: " + engine::py_repr(value));
  }
}

SamplingResult::SamplingResult(DataFrame spark_df_, std::optional<std::string> target_,
                               std::optional<double> majority_weight_, std::optional<Value> majority_class_,
                               std::optional<double> minority_weight_)
    : spark_df(std::move(spark_df_)),
      target(std::move(target_)),
      majority_weight(majority_weight_),
      majority_class(std::move(majority_class_)),
      minority_weight(minority_weight_) {}

void SamplingResult::apply_weight(Frame& pandas_df) const {
  if (!majority_class) return;
  const Series& target_column = pandas_df[*target];
  const std::size_t n = pandas_df.num_rows();
  std::vector<double> weights(n, minority_weight.value_or(1.0));
  const bool by_text = majority_class->kind() == Value::Kind::STRING;
  const Series compared = by_text ? target_column.astype_str() : target_column;
  for (std::size_t r = 0; r < n; ++r) {
    const Value v = compared.at(r);
    const bool majority = by_text ? (v.kind() == Value::Kind::STRING && v.as_string() == majority_class->as_string())
                                  : (!v.is_missing() && v == *majority_class);
    if (majority) weights[r] = majority_weight.value_or(1.0);
  }
  pandas_df.set_column(WEIGHT, Series::float64(WEIGHT, std::move(weights)));
}

DataFrame sample_dataframe_reproducibly(const DataFrame& df, double fraction) {
  if (fraction >= 1.0) return df;
  std::vector<std::string> columns;
  for (const auto& name : df.columns()) {
    if (name != ROW_NUMBER) columns.push_back(common::sql_escape_string(name));
  }
  const std::string content = columns.empty() ? "0" : common::join_texts(columns, ", ");
  // Two 32-bit hashes of the content make one 64-bit key, so distinct rows practically never
  // share it; rows of equal content are told apart by their rank, which does not depend on
  // which of them comes first.
  const std::string row_hash = fmt::format(
      "CAST(hash({0}) AS BIGINT) * 4294967296 + (CAST(hash(1, {0}) AS BIGINT) + 2147483648)", content);
  const auto threshold = static_cast<std::int64_t>(std::floor(std::max(0.0, fraction) * 4294967296.0));
  const std::string hash_name = common::sql_escape_string(ROW_HASH);
  const std::string rank_name = common::sql_escape_string(RANK);
  return df.with_column(ROW_HASH, row_hash)
      .with_column(RANK, fmt::format("row_number() OVER (PARTITION BY {0} ORDER BY {0})", hash_name))
      .filter(fmt::format("CAST(hash({}, {}) AS BIGINT) + 2147483648 < {}", hash_name, rank_name, threshold))
      .drop({ROW_HASH, RANK});
}

SamplingResult subsample_dataframe_to_fraction(const DataFrame& df, std::int64_t original_row_count, double fraction,
                                               std::optional<std::int64_t> min_sample_size,
                                               std::optional<std::int64_t> max_sample_size,
                                               const std::optional<std::string>& target, const SamplingLimits& limits) {
  if (original_row_count <= 0) return SamplingResult(df);
  auto estimate = static_cast<std::int64_t>(static_cast<double>(original_row_count) * fraction);
  if (min_sample_size && estimate < *min_sample_size) estimate = *min_sample_size;
  if (max_sample_size && estimate > *max_sample_size) estimate = *max_sample_size;
  const double bounded = static_cast<double>(estimate) / static_cast<double>(original_row_count);
  if (bounded >= 1.0) return SamplingResult(df);
  if (target) return smart_downsample_dataframe(df, original_row_count, bounded, *target, limits);
  return SamplingResult(sample_dataframe_reproducibly(df, bounded));
}

SamplingResult smart_downsample_dataframe(const DataFrame& df, std::int64_t original_row_count, double fraction,
                                          const std::string& target, const SamplingLimits& limits) {
  // The rows per target value, counted by the engine: one row per value comes back, not the
  // whole column (which grows with the table and lies outside the engine's memory limit).
  const std::string target_column = common::sql_escape_string(target);
  const Frame class_rows =
      df.select_expr({target_column + " AS " + common::sql_escape_string(CLASS_VALUE),
                      "count(1) OVER (PARTITION BY " + target_column + ") AS " + common::sql_escape_string(CLASS_ROWS)})
          .distinct()
          .collect();
  const Series& class_values = class_rows[CLASS_VALUE];
  const std::vector<std::int64_t>& class_counts = class_rows[CLASS_ROWS].int64_values();
  // Rows without a target cannot be told to either class: they take no part in the counts, the
  // sampling fractions or the weights, and class-aware sampling leaves them out of the sample.
  std::int64_t missing = 0;
  std::vector<engine::ValueCount> counts;
  for (std::size_t r = 0; r < class_rows.num_rows(); ++r) {
    const std::int64_t n = class_counts[r];
    if (class_values.is_missing(r)) {
      missing += n;
    } else {
      counts.push_back({class_values.at(r), n});
    }
  }
  const std::int64_t labelled_row_count = std::max<std::int64_t>(0, original_row_count - missing);
  const std::size_t groups = counts.size();

  Value majority_class;
  std::int64_t majority_count = 0;
  if (groups == 2) {
    // The largest group; among equal counts the smallest value, so the choice does not depend
    // on the order of the rows.
    bool found = false;
    for (const auto& c : counts) {
      const bool better = !found || c.count > majority_count ||
                          (c.count == majority_count && engine::py_repr(c.value) < engine::py_repr(majority_class));
      if (better) {
        majority_class = c.value;
        majority_count = c.count;
        found = true;
      }
    }
  } else {
    majority_class = Value(0);
    for (const auto& c : counts) {
      if (c.value == Value(0)) majority_count = c.count;
    }
  }
  if (labelled_row_count <= 0) return SamplingResult(sample_dataframe_reproducibly(df, fraction));
  const auto total_count = static_cast<double>(labelled_row_count);
  const std::int64_t minority_count = labelled_row_count - majority_count;
  const double minority_fraction = static_cast<double>(minority_count) / total_count;
  const auto n_minority_proportional = static_cast<std::int64_t>(fraction * static_cast<double>(minority_count));
  const bool is_imbalanced = minority_fraction < limits.minority_imbalance_threshold &&
                             n_minority_proportional < limits.min_minority_count && majority_count > 0;
  const auto after_row_count_estimate = static_cast<std::int64_t>(total_count * fraction);
  // A target without a minority (one class) or a sample too small to hold both classes has
  // nothing to rebalance: plain sampling, no weights.
  if (!is_imbalanced || minority_count <= 0 || after_row_count_estimate < 2) {
    return SamplingResult(sample_dataframe_reproducibly(df, fraction));
  }
  std::int64_t n_minority_sampled = std::min(limits.min_minority_count, minority_count);
  std::int64_t n_majority_sampled = after_row_count_estimate - n_minority_sampled;
  if (n_majority_sampled < n_minority_sampled) {
    n_minority_sampled = n_majority_sampled = after_row_count_estimate / 2;
  }
  const double minority_sampling = static_cast<double>(n_minority_sampled) / static_cast<double>(minority_count);
  const double majority_sampling = static_cast<double>(n_majority_sampled) / static_cast<double>(majority_count);
  const std::string column = common::sql_escape_string(target);
  const std::string literal = literal_for_column(majority_class, df, target);
  const DataFrame df_minority = df.filter(column + " <> " + literal);
  const DataFrame df_majority = df.filter(column + " = " + literal);
  const DataFrame res = sample_dataframe_reproducibly(df_majority, majority_sampling)
                            .union_all(sample_dataframe_reproducibly(df_minority, minority_sampling));
  const auto planned = static_cast<double>(after_row_count_estimate);
  const double majority_weight =
      (static_cast<double>(majority_count) / total_count) / (static_cast<double>(n_majority_sampled) / planned);
  const double minority_weight =
      (static_cast<double>(minority_count) / total_count) / (static_cast<double>(n_minority_sampled) / planned);
  if (missing > 0) {
    logger().warning(fmt::format("Class-aware sampling left out {} of {} rows: their target {} is missing", missing,
                                 original_row_count, target),
                     Json{{"rows_without_target", missing}});
  }
  SamplingResult result(res, target, majority_weight, majority_class, minority_weight);
  result.rows_without_target = missing;
  return result;
}

}  // namespace torma::vex
