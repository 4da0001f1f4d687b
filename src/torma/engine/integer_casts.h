#pragma once
// Spark's non-ANSI casts to integers for DuckDB: torma_cast_tinyint(v), torma_cast_smallint(v),
// torma_cast_integer(v) and torma_cast_bigint(v), which the translator writes for CAST(v AS
// TINYINT | SMALLINT | INT | BIGINT). Numbers and numeric text are truncated toward zero
// (DuckDB's own cast rounds), a text of digits is read exactly, timestamps give their epoch
// seconds (floor), booleans 0 and 1; NULL for what does not convert or does not fit, and for
// dates, times, intervals, binaries and nested values. Other DuckDB types (enums, bit strings,
// unions, big numbers) are refused when the call is bound.
//
// Functions of their own rather than SQL macros: a macro that dispatches on the argument's type
// repeats the argument in each branch, and a cast of a cast of ... multiplies into a plan that
// grows exponentially with the depth.
#include "duckdb.h"

namespace torma::engine {

void register_integer_casts(duckdb_connection connection);

}  // namespace torma::engine
