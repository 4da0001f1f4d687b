#pragma once
// SQL texts that the plan composition asks of the common utilities: type casts of columns,
// the type conversions of a source plan and the rounded prediction point.
#include <optional>
#include <string>
#include <utility>

#include "torma/pipeline/sql/sql_table.h"
#include "torma/vex/relational_schema/records/column.h"

namespace torma::vex {

class Table;

// The column's "date_format" metadata when it is a non-empty text.
std::optional<std::string> date_format_of(const Column& column);

// The expression to use for `column_meta` read as `original_name`, and whether it applies a
// cast: a date-time column becomes a timestamp (parsed with its "date_format" when it has one);
// any other column stays as it is. With `transfomed_name` the expression is a select item named
// by it (an escaped name), cast or not.
std::pair<std::string, bool> get_type_casted_column_expr(
    const Column& column_meta, const std::string& original_name,
    const std::optional<std::string>& transfomed_name = std::nullopt);

// The source plan with the conversions its columns need before use: the date columns of a
// table other than the primary that are not stored as dates (text, integers) are read with
// their date format (get_type_casted_column_expr), so that windows and time filters compare
// timestamps. The primary table's columns are cast where they are read; its plan, and any plan
// with nothing to convert, comes back unchanged.
pipeline::SQLTable prepare_dataset(const Table& table, const pipeline::SQLTable& sqltable);

// A select item: the timestamp column `colname` (a raw name) rounded down to a multiple of
// `cutoff_duration` seconds since the epoch, named `alias` (a raw name).
std::string get_rounded_timestamp_expr(const std::string& colname, double cutoff_duration,
                                       const std::string& alias);

// The mark that tells apart the cache names of one table materialised in different join
// contexts: " [", eight hex digits of a fixed hash of the plan's SQL, "]". Equal plans give
// equal marks, in every process.
std::string context_cache_mark(const pipeline::SQLTable& plan);

// The body of a Spark double-quoted string literal denoting `text`.
std::string escape_double_quote_string(const std::string& text);

}  // namespace torma::vex
