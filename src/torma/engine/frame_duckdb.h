#pragma once
// Conversion of engine query results into in-memory frames, with the dtype rules pandas
// applies when a Spark frame is collected (toPandas without Arrow):
//
//   engine type                          frame dtype      missing value
//   TINYINT .. BIGINT, unsigned, HUGEINT int64 (no NULL)  -
//                                        float64 (NULLs)  NaN
//   FLOAT, DOUBLE                        float64          NaN (NaN stays NaN); a FLOAT
//                                                         holds its shortest decimal value
//   BOOLEAN                              bool (no NULL)   -
//                                        object (NULLs)   None; cells True/False
//   TIMESTAMP (any unit, also WITH TIME  datetime64[ns]   NaT
//   ZONE, read in UTC)
//   DATE                                 object           None; cells Date (datetime.date)
//   VARCHAR, ENUM                        object           None; cells text
//   TIME                                 object           None; cells text "HH:MM:SS[.ffffff]"
//   DECIMAL                              object           None; cells Decimal (decimal.Decimal)
//   BLOB                                 object           None; cells Bytes
//   LIST, ARRAY                          object           None; cells List
//   MAP                                  object           None; cells Map
//   STRUCT                               object           None; cells Map of field name to value
//   NULL (untyped)                       object           None
//
// Every integer width becomes int64 (pandas would keep int8/int16/int32 for the narrower
// Spark types; no caller depends on the width). Integers wider than 64 bits must fit in
// int64 and timestamps must lie in pandas' nanosecond range (1677-09-21 to 2262-04-11);
// otherwise the conversion fails with a ValueError naming the column, as pandas refuses an
// out-of-bounds timestamp. Other engine types (INTERVAL, UUID, BIT, UNION, ...) fail with a TypeError
// naming the column and the type.
#include <cstddef>
#include <functional>
#include <string>

#include <duckdb.h>

#include "torma/engine/frame.h"

namespace torma::engine {

// Reads every chunk left in `result` (materialized or streaming) into a frame whose columns
// carry the result's column names in order. The result is consumed but not destroyed: the
// caller still calls duckdb_destroy_result. A result that carries an error (also one that
// fails while streaming) raises a SQLError with DuckDB's message; nothing is returned on
// failure.
Frame frame_from_duckdb_result(duckdb_result* result);

// As frame_from_duckdb_result, in frames of about `rows_per_frame` rows each (whole chunks; at
// least one chunk a frame), handed to `use` in the result's order as they are read, so that a
// streaming result is never held whole. Each frame takes the dtypes of its own rows (an
// integer column is float64 in a frame whose rows hold a NULL of it). Gives the row count.
std::size_t frames_from_duckdb_result(duckdb_result* result, std::size_t rows_per_frame,
                                      const std::function<void(const Frame&)>& use);

// Runs `sql` (DuckDB SQL) on `connection` and converts its result. A failing statement raises
// a SQLError carrying DuckDB's message.
Frame frame_from_duckdb_query(duckdb_connection connection, const std::string& sql);

}  // namespace torma::engine
