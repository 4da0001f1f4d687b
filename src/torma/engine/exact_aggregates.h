#pragma once
// Sums and averages of doubles that do not depend on the order of the rows or on how DuckDB
// splits them among threads: DuckDB adds doubles in the order its threads meet them and merges
// partial states in the order they finish, so its own sum can differ in the last bits from run
// to run. These aggregates add exactly (exact_sum.h) and round once.
//
//   torma_exact_sum(x)   DOUBLE or FLOAT x: the correctly rounded sum of the non-NULL values,
//                        NULL when there are none (NaN and infinities as exact_sum.h says).
//   torma_exact_avg(x)   that sum divided by the count of non-NULL values.
//
//   torma_exact_list_sum(l), torma_exact_list_avg(l)
//                        the same over the values of a DOUBLE[] list (NULL list: NULL). For
//                        windows: DuckDB's aggregate over a whole partition (OVER (), OVER
//                        (PARTITION BY ...)) hands a C API aggregate a wrong count of states, so
//                        a window sum is written as this of the frame's list.
//
// Both aggregates also take any other type, for which they do nothing and give NULL: the translator writes
// Spark's sum and avg so that DuckDB picks, by the argument's type, these results for floating
// point and its own (exact) sums of integers and decimals otherwise (see functions.cpp).
#include "duckdb.h"

namespace torma::engine {

// SQLError when DuckDB refuses.
void register_exact_sums(duckdb_connection connection);

}  // namespace torma::engine
