#pragma once
// The detection sample of a table and the metadata of its date columns: the sample is cut
// down to about the wanted number of rows, its date and time columns are turned into text for
// the in-memory frame, and each date column gets its median timestamp and the finest clock
// unit at which its values vary.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "torma/common/json.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/types.h"

namespace torma::vex {

// (frame, row count). When the frame has more than `sample_size` rows (as `df_row_count`
// says; the frame is not recounted), a sample without replacement of fraction
// sample_size / df_row_count with seed 0, held in the engine's cache, and its counted rows;
// otherwise the frame itself and the given count.
std::pair<engine::DataFrame, std::int64_t> subsample_df(const engine::DataFrame& full_df,
                                                        std::int64_t df_row_count,
                                                        std::int64_t sample_size);

// The frame with every date and time column cast to text under its own name, the other
// columns unchanged, in the same order.
engine::DataFrame cast_spark_datetime_columns_to_string(const engine::DataFrame& spark_df);

// {"median": the median timestamp of the column in seconds since the epoch (NaN when no value
// reads as a timestamp), "min_time_unit": "SECOND", "MINUTE", "HOUR" (the finest clock
// component with at least two distinct values, in UTC) or null}.
//
// With a date format and a column whose engine type is no date or time type, the values are
// parsed as text with that format. A column of a date or time type (`spark_type`), which may
// arrive cast to text, is read as timestamps; any other column is parsed with the default
// pattern "yyyy-MM-dd HH:mm:ss". Values that do not parse take no part.
// A TypeError while the values are read becomes TypeError "Can't parse date in column <name>
// with specified format <format or None>".
common::Json get_date_col_meta(const engine::DataFrame& spark_df, const std::string& column_name,
                               const std::optional<engine::DataType>& spark_type = std::nullopt,
                               const std::optional<std::string>& date_format = std::nullopt);

// The same metadata from the collected timestamps (seconds since the epoch, one per row,
// missing values left out), with the same TypeError for values that are no numbers.
common::Json date_metadata_of_timestamps(const engine::Series& seconds,
                                         const std::string& column_name,
                                         const std::optional<std::string>& date_format);

}  // namespace torma::vex
