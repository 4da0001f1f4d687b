#pragma once
// The program's count-map functions as DuckDB functions (C API, vectorised). A count map is a
// MAP(VARCHAR, BIGINT) with its keys in ascending byte order; the key "==Missing==" counts the
// NULL values. The SQL names are those of torma::common::SQLFunctions.
//
//   torma_value_counts(x)        aggregate: rows per value of CAST(x AS VARCHAR), NULLs under
//                                "==Missing=="; NULL for no rows
//   torma_merge_counts(m)        aggregate: per-key sum over the non-NULL count maps; NULL when
//                                every map is NULL
//   torma_counts_entropy(m)      -sum p ln p over every key; NULL for a NULL or empty map or a
//                                zero total
//   torma_counts_mode(m)         the key of the largest count ("==Missing==" aside), the smallest
//                                such key on ties; NULL when no key is left
//   torma_counts_num_unique(m)   keys other than "==Missing=="; NULL for a NULL map
//   torma_token_counts(x, n)     counts of the n-grams (n tokens joined by one blank) of the
//                                lower-case letter-and-digit tokens of x; {} below n tokens
#include "duckdb.h"

namespace torma::engine {

// Each registers one function (with the macro of its installer, see functions.cpp) on the
// connection; SQLError when DuckDB refuses it.
void register_value_counts(duckdb_connection connection);
void register_merge_counts(duckdb_connection connection);
void register_counts_entropy(duckdb_connection connection);
void register_counts_mode(duckdb_connection connection);
void register_counts_num_unique(duckdb_connection connection);
void register_token_counts(duckdb_connection connection);

}  // namespace torma::engine
