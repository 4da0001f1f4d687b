#pragma once
// What the benchmarks share: a steady clock reading, the process's peak memory and the check of
// a C API query.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "duckdb.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory so far, in MiB.
inline long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Exits with the engine's message when the query failed.
inline void check(duckdb_state state, duckdb_result* result, const char* what) {
  if (state == DuckDBError) {
    std::fprintf(stderr, "%s failed: %s\n", what, duckdb_result_error(result));
    std::exit(1);
  }
}

}  // namespace bench
