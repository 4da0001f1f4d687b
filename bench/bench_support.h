#pragma once
// What the benchmarks share: a steady clock reading and the check of a C API query.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "duckdb.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exits with the engine's message when the query failed.
inline void check(duckdb_state state, duckdb_result* result, const char* what) {
  if (state == DuckDBError) {
    std::fprintf(stderr, "%s failed: %s\n", what, duckdb_result_error(result));
    std::exit(1);
  }
}

}  // namespace bench
