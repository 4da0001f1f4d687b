#pragma once
// Spark's monotonically_increasing_id() for DuckDB: torma_row_id(), a scalar function giving
// each row of one evaluation of the call a distinct BIGINT, 0, 1, 2, ... in the order the rows
// reach it (the scan order on one thread). Unlike row_number() OVER (...), DuckDB drops the call
// where no later step reads its column, and it needs no sort of the whole input.
#include "duckdb.h"

namespace torma::engine {

void register_row_ids(duckdb_connection connection);

}  // namespace torma::engine
