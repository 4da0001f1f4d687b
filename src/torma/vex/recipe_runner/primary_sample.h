#pragma once
// The filtered and subsampled primary table, in place of the primary table's view for the
// length of one run: rows chosen by partition values and a cut-off instant, a sample when the
// table is large, and the original frame registered again afterwards.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "torma/common/json.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/recipe_runner/sampling.h"
#include "torma/vex/relational_schema/records/column.h"

namespace torma::vex {

// The cut-off instant as given: a Timestamp, or any other value (refused when used).
using CutoffInstant = std::variant<engine::Timestamp, common::Json>;

struct PrimaryTableSampling {
  std::optional<std::string> partition_column = std::nullopt;
  std::optional<common::Json> feature_selection_rows = std::nullopt;  // values whose rows stay
  const Column* cutoff_date_column = nullptr;  // the prediction-point column of the primary table
  std::optional<CutoffInstant> exclude_rows_after = std::nullopt;  // rows at or after it go
  std::optional<common::Json> exclude_rows = std::nullopt;  // values whose rows go
  std::optional<std::int64_t> num_features = std::nullopt;  // required
  std::optional<std::string> target = std::nullopt;
  std::optional<std::string> cutoff_format = std::nullopt;
  const common::Json* logging_extras = nullptr;
  SamplingLimits limits = {};
};

// The rows of `primary_table_df` chosen by the list of partition values (inner or anti join
// on a frame of the values, compared in the partition column's type) and the cut-off (rows
// whose prediction point, read with the column's "date_format", lies before it). Values reach
// the engine as data and literals, never as SQL text. InvalidArgumentError as for the Python
// interface, and when a filter leaves no row: the message names the column, the value and the
// format.
engine::DataFrame filter_dataframe_included_rows(
    const engine::SQLContext& sqlContext, const engine::DataFrame& primary_table_df,
    const std::optional<std::string>& partition_column = std::nullopt,
    const std::optional<common::Json>& feature_selection_rows = std::nullopt,
    const std::optional<CutoffInstant>& exclude_rows_after = std::nullopt, const Column* cutoff_date_column = nullptr,
    const std::optional<common::Json>& exclude_rows = std::nullopt,
    const std::optional<std::string>& cutoff_format = std::nullopt);

// Duration::create of a [quantity, unit] pair (or a Duration dict form); none for a null or
// empty definition.
std::optional<Duration> _convert_to_duration(const common::Json& duration_definition);

// Registers `primary_table_df` as the view of the primary table again.
void restore_original_primary_table(const engine::SQLContext& sqlContext, const std::string& primary_table_name,
                                    const engine::DataFrame& primary_table_df);

// Puts the filtered (and, above the maximum sample size, subsampled) primary table in place of
// its view, runs `body` with the sampling result (none without subsampling), and registers the
// original frame again whatever happens. A failed restore is logged and raised (after a body
// error too, with both messages), so no later step works on the sample unknowingly.
// `restore` registers the original frame (restore_original_primary_table unless given).
using RestorePrimaryTable =
    std::function<void(const engine::SQLContext&, const std::string&, const engine::DataFrame&)>;
void subsampled_and_filtered_primary_table(
    const engine::SQLContext& sqlContext, const std::string& primary_table, const PrimaryTableSampling& options,
    const std::function<void(const std::optional<SamplingResult>&)>& body,
    const RestorePrimaryTable& restore = restore_original_primary_table);

}  // namespace torma::vex
