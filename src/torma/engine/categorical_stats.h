#pragma once
// The per-category statistics aggregates as DuckDB aggregate functions (C API, with combine,
// so DuckDB runs them in parallel). Their result is a
//   MAP(VARCHAR, STRUCT(sum DOUBLE, min DOUBLE, max DOUBLE, count BIGINT, avg DOUBLE))
// with the keys in ascending byte order. The SQL names are those of torma::common::SQLFunctions.
//
//   torma_categorical_stats(c, n)          per text of CAST(c AS VARCHAR) (the text profiling
//                                          records in "unique_list"), the statistics of
//                                          CAST(n AS DOUBLE) over the group's rows of that
//                                          category. NULL categories are skipped; NULL numbers
//                                          are not counted (a category seen only with NULL
//                                          numbers has count 0 and NULL statistics). NULL when
//                                          the group has no category at all.
//   torma_categorical_stats_merge_map(m)   the maps merged category by category: sums added,
//                                          least minimum, greatest maximum, counts added and
//                                          avg = merged sum / merged count (never a mean of
//                                          means). NULL maps are skipped; NULL when all are.
#include <string>

#include "duckdb.h"

namespace torma::engine {

// The map type both aggregates return, as DuckDB SQL.
const std::string& categorical_stats_type_sql();

// Each registers the aggregate that the installer's macro of the same family calls (see
// functions.cpp); SQLError when DuckDB refuses it.
void register_categorical_stats(duckdb_connection connection);
void register_categorical_stats_merge(duckdb_connection connection);

}  // namespace torma::engine
