#include "torma/vex/recipe_runner/primary_sample.h"

#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/logging.h"
#include "torma/common/pyrepr.h"
#include "torma/common/strings.h"
#include "torma/common/utils.h"
#include "torma/engine/frame_text.h"
#include "torma/vex/recipe_runner/sampling.h"

namespace torma::vex {
namespace {

using common::InvalidArgumentError;
using common::Json;
using engine::DataFrame;
using engine::Frame;
using engine::Series;
using engine::Value;

common::Logger& logger() { return common::get_logger("torma.vex.recipe_runner"); }

Value value_of(const Json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<std::int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  throw common::TypeError("a partition value must be a number, a flag, a text or null, not " + common::pyrepr(j));
}

// How the partition values meet the column: numbers of any numeric type as doubles, flags as
// flags, dates and times in their own type (as Spark compares a literal with such a column);
// everything else as texts (Python's str()).
enum class Comparison { NUMBER, FLAG, INSTANT, TEXT };

Comparison comparison_for(const engine::DataType& type) {
  static const std::set<std::string> numeric{"ByteType", "ShortType", "IntegerType", "LongType",
                                             "FloatType", "DoubleType", "DecimalType"};
  const std::string name = type.type_name();
  if (numeric.count(name)) return Comparison::NUMBER;
  if (name == "BooleanType") return Comparison::FLAG;
  if (name == "DateType" || name == "TimestampType" || name == "TimestampNTZType") return Comparison::INSTANT;
  return Comparison::TEXT;
}

// One partition value as a Spark SQL expression of the type it is compared in. A text is read
// in the column's own type (Spark casts the text to the other side's type: "2.0" against a
// BIGINT column is 2, "true" against a flag is true); a number against a flag is true for 1
// and false for 0 and matches nothing else, as in Spark.
std::string typed_partition_value(const Json& value, Comparison comparison, const engine::DataType& type) {
  const Value v = value_of(value);
  const std::string text = v.kind() == Value::Kind::STRING ? v.as_string() : engine::py_str(v);
  switch (comparison) {
    case Comparison::NUMBER:
      if (v.is_missing()) return "CAST(NULL AS DOUBLE)";
      if (value.is_boolean()) return value.get<bool>() ? "CAST(1 AS DOUBLE)" : "CAST(0 AS DOUBLE)";
      if (value.is_number()) return spark_literal(Value(value.get<double>()));
      // A decimal column meets a text as a double, as in Spark.
      if (type.type_name() == "DecimalType") return "CAST(" + common::spark_string_literal(text) + " AS DOUBLE)";
      return "CAST(CAST(" + common::spark_string_literal(text) + " AS " + type.simple_string + ") AS DOUBLE)";
    case Comparison::FLAG:
      if (v.is_missing()) return "CAST(NULL AS BOOLEAN)";
      if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
      if (value.is_number()) {
        const double d = value.get<double>();
        return d == 1 ? "true" : d == 0 ? "false" : "CAST(NULL AS BOOLEAN)";
      }
      return "CAST(" + common::spark_string_literal(text) + " AS BOOLEAN)";
    case Comparison::INSTANT:
      if (v.is_missing()) return "CAST(NULL AS " + type.simple_string + ")";
      return "CAST(" + common::spark_string_literal(text) + " AS " + type.simple_string + ")";
    case Comparison::TEXT:
      break;
  }
  if (v.is_missing()) return "CAST(NULL AS STRING)";
  return common::spark_string_literal(text);
}

// The frame of the partition values, one column "filter_id" of the type they are compared in
// (duplicates kept), and the join condition.
std::pair<DataFrame, std::string> filter_frame(const engine::SQLContext& ctx, const Json& values,
                                               const engine::DataType& type, const std::string& column) {
  if (!values.is_array()) throw common::TypeError("the partition values must be a list");
  const Comparison comparison = comparison_for(type);
  std::vector<std::string> rows;
  for (const auto& v : values) rows.push_back("(" + typed_partition_value(v, comparison, type) + ")");
  const std::string compared_type = comparison == Comparison::NUMBER ? "DOUBLE"
                                    : comparison == Comparison::FLAG ? "BOOLEAN"
                                    : comparison == Comparison::INSTANT ? type.simple_string
                                                                        : "STRING";
  // An empty list still gives a typed column, of no row.
  const std::string sql =
      rows.empty() ? "SELECT CAST(NULL AS " + compared_type + ") AS filter_id WHERE false"
                   : "SELECT CAST(filter_id AS " + compared_type + ") AS filter_id FROM (VALUES " +
                         common::join_texts(rows, ", ") + ") AS torma_values(filter_id)";
  const std::string primary_value = comparison == Comparison::NUMBER   ? "CAST(torma_primary." + column + " AS DOUBLE)"
                                    : comparison == Comparison::TEXT ? "CAST(torma_primary." + column + " AS STRING)"
                                                                     : "torma_primary." + column;
  return {ctx.sql(sql), primary_value + " = torma_filter.`filter_id`"};
}

}  // namespace

DataFrame filter_dataframe_included_rows(const engine::SQLContext& sqlContext, const DataFrame& primary_table_df,
                                         const std::optional<std::string>& partition_column,
                                         const std::optional<Json>& feature_selection_rows,
                                         const std::optional<CutoffInstant>& exclude_rows_after,
                                         const Column* cutoff_date_column, const std::optional<Json>& exclude_rows,
                                         const std::optional<std::string>& cutoff_format) {
  DataFrame df = primary_table_df;
  if (feature_selection_rows || exclude_rows) {
    if (!partition_column || partition_column->empty()) {
      throw InvalidArgumentError("partition_column must be specified when excluding rows from primary table");
    }
    if (feature_selection_rows && exclude_rows) {
      throw InvalidArgumentError("Both feature_selection_rows and exclude_rows are specified");
    }
    const Json& values = feature_selection_rows ? *feature_selection_rows : *exclude_rows;
    const std::string column = common::sql_escape_string(*partition_column);
    const auto [filter, condition] =
        filter_frame(sqlContext, values, df.schema()[*partition_column].data_type, column);
    const DataFrame primary = df.alias("torma_primary");
    df = primary.join_expr(filter.alias("torma_filter"), condition, feature_selection_rows ? "inner" : "left_anti")
             .select({"torma_primary.*"});
    if (df.count() == 0) {
      throw InvalidArgumentError(fmt::format(
          "No row of the primary table is left after {} the rows whose {} is one of {}",
          feature_selection_rows ? "keeping only" : "excluding", *partition_column, common::pyrepr(values)));
    }
  }
  if (exclude_rows_after) {
    const auto* instant = std::get_if<engine::Timestamp>(&*exclude_rows_after);
    if (!instant || instant->is_nat()) {
      throw InvalidArgumentError("cutoff_date_col must be of type Timestamp or datetime");
    }
    if (!cutoff_date_column || !cutoff_format || cutoff_format->empty()) {
      throw InvalidArgumentError(
          "cutoff_date_column and cutoff format must be specified when excluding dated rows from primary table: "
          "set source_config.cutoff_date_col (the prediction-point column) and source_config.cutoff_format "
          "(its date format)");
    }
    const auto format_it = cutoff_date_column->metadata->find("date_format");
    if (format_it == cutoff_date_column->metadata->end()) throw common::KeyError("'date_format'");
    const std::string name = cutoff_date_column->name();
    const std::string column = common::sql_escape_string(name);
    const std::string cutoff_text = engine::timestamp_text(instant->ns, 6);
    const std::string kind = df.schema()[name].data_type.name;
    // A stored date or time is compared as it is (profiling gives such a column no format); a
    // text is read with the column's format, which it must then have.
    const bool stored_instant = kind == "TimestampType" || kind == "DateType";
    const std::string date_format = format_it->is_string() ? format_it->get<std::string>() : std::string();
    if (!stored_instant && date_format.empty()) {
      throw InvalidArgumentError(fmt::format(
          "The prediction-point column {} holds text but has no date format to read it with", name));
    }
    const std::string value = common::date_column_timestamp_sql(column, kind, date_format);
    df = df.filter(fmt::format("{} < CAST({} AS TIMESTAMP)", value, common::spark_string_literal(cutoff_text)));
    if (df.count() == 0) {
      throw InvalidArgumentError(fmt::format(
          "No row of the primary table is left before the cut-off {} in column {} read with the date format {}",
          engine::timestamp_text(instant->ns), name, date_format));
    }
  }
  return df;
}

std::optional<Duration> _convert_to_duration(const Json& duration_definition) {
  if (duration_definition.is_null() || duration_definition.empty()) return std::nullopt;
  return Duration::create(duration_definition);
}

void restore_original_primary_table(const engine::SQLContext& sqlContext, const std::string& primary_table_name,
                                    const DataFrame& primary_table_df) {
  sqlContext.create_or_replace_temp_view(common::sql_escape_string(primary_table_name), primary_table_df);
}

void subsampled_and_filtered_primary_table(const engine::SQLContext& sqlContext, const std::string& primary_table,
                                           const PrimaryTableSampling& options,
                                           const std::function<void(const std::optional<SamplingResult>&)>& body,
                                           const RestorePrimaryTable& restore) {
  const std::string view = common::sql_escape_string(primary_table);
  const DataFrame primary_table_df = sqlContext.table(view);
  if (!options.num_features) throw common::TypeError("num_features must be given");
  const SamplingLimits& limits = options.limits;
  const double sample_fraction = limits.sampling_fraction;
  const std::int64_t by_features = *options.num_features * limits.min_multiplier;
  const std::int64_t min_sample_size = limits.absolute_min > by_features ? limits.absolute_min : by_features;
  const std::int64_t max_sample_size = limits.absolute_max;

  const DataFrame filtered = filter_dataframe_included_rows(
      sqlContext, primary_table_df, options.partition_column, options.feature_selection_rows,
      options.exclude_rows_after, options.cutoff_date_column, options.exclude_rows, options.cutoff_format);
  const std::int64_t filtered_row_count = filtered.count();
  std::optional<SamplingResult> result;
  DataFrame replacement = filtered;
  if (filtered_row_count > max_sample_size) {
    result = subsample_dataframe_to_fraction(filtered, filtered_row_count, sample_fraction, min_sample_size,
                                             max_sample_size, options.target, limits);
    replacement = result->spark_df;
  }
  Json extras = options.logging_extras && options.logging_extras->is_object() ? *options.logging_extras : Json::object();
  extras["num_rows"] = replacement.count();
  extras["num_cols"] = *options.num_features;
  logger().info("TORMA candidate features shape", extras);
  sqlContext.create_or_replace_temp_view(view, replacement);

  const Json caller_extras =
      options.logging_extras && options.logging_extras->is_object() ? *options.logging_extras : Json();
  std::exception_ptr body_error;
  try {
    body(result);
  } catch (...) {
    body_error = std::current_exception();
  }
  try {
    restore(sqlContext, primary_table, primary_table_df);
  } catch (const std::exception& restore_error) {
    logger().exception("Error when restoring original primary table", caller_extras);
    if (!body_error) throw;
    std::string first = "unknown error";
    try {
      std::rethrow_exception(body_error);
    } catch (const std::exception& e) {
      first = e.what();
    } catch (...) {
    }
    throw common::RuntimeError(fmt::format("Error when restoring original primary table: {} (after the error: {})",
                                           restore_error.what(), first));
  }
  if (body_error) std::rethrow_exception(body_error);
}

}  // namespace torma::vex
