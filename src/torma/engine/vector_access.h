#pragma once
// Reading and writing single rows of DuckDB vectors in the C API callbacks of the program's
// own functions.
#include <cstdint>
#include <string_view>

#include "duckdb.h"
#include "torma/engine/errors.h"

namespace torma::engine {

// The text of row `row` of a VARCHAR vector's data.
inline std::string_view text_at(duckdb_string_t* data, idx_t row) {
  return {duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row])};
}

// Whether row `row` is valid under a validity mask (none: every row is).
inline bool is_valid(const std::uint64_t* validity, idx_t row) {
  return !validity || duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(validity), row);
}

// Marks row `row` of the vector NULL.
inline void set_null(duckdb_vector vector, idx_t row) {
  duckdb_vector_ensure_validity_writable(vector);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// Makes room for `added` more entries in the child of a LIST (or MAP) result vector; the
// index of the first new entry. SQLError when DuckDB refuses.
inline idx_t grow_list(duckdb_vector list, idx_t added) {
  const idx_t base = duckdb_list_vector_get_size(list);
  if (duckdb_list_vector_reserve(list, base + added) == DuckDBError ||
      duckdb_list_vector_set_size(list, base + added) == DuckDBError) {
    throw SQLError("cannot grow a list result", "");
  }
  return base;
}

}  // namespace torma::engine
