#pragma once
// Variances and standard deviations of doubles that do not depend on the order of the rows or
// on DuckDB's threads. Each is a function of three order-independent quantities: the count, the
// exact sum of the values and the exact sum of their squares (each square taken exactly as two
// doubles, x * x and its rounding error from fma). The numerator n * sum(x^2) - sum(x)^2 is then
// computed exactly in integers, so equal values give exactly 0, and divided once in extended
// precision: more accurate than a running (Welford) update in doubles.
//
//   torma_exact_var_samp(x), torma_exact_var_pop(x), torma_exact_stddev_samp(x),
//   torma_exact_stddev_pop(x)          aggregates of DOUBLE x
//   torma_exact_list_var_samp(l), ...  the same of the values of a DOUBLE[] list, for windows
//                                      (see exact_aggregates.h)
//
// NULLs are skipped; no values give NULL, one value NULL for the sample forms and 0 for the
// population forms. A NaN or an infinity among the values gives NaN; values whose squares
// overflow a double give infinity.
#include "duckdb.h"

namespace torma::engine {

// SQLError when DuckDB refuses.
void register_exact_moments(duckdb_connection connection);

}  // namespace torma::engine
