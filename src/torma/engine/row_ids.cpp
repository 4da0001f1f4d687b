#include "torma/engine/row_ids.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "torma/engine/errors.h"

namespace torma::engine {
namespace {

// One counter per bound call, shared by the threads that run it and by every copy DuckDB makes
// of the bound expression, so no two rows of one evaluation get the same id.
struct Counter {
  std::shared_ptr<std::atomic<std::int64_t>> next = std::make_shared<std::atomic<std::int64_t>>(0);
};

void destroy_counter(void* data) { delete static_cast<Counter*>(data); }

void* copy_counter(void* data) { return new Counter(*static_cast<Counter*>(data)); }

void bind_row_id(duckdb_bind_info info) {
  duckdb_scalar_function_set_bind_data(info, new Counter(), destroy_counter);
  duckdb_scalar_function_set_bind_data_copy(info, copy_counter);
}

void row_id(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto* counter = static_cast<const Counter*>(duckdb_scalar_function_get_bind_data(info));
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const std::int64_t first = counter->next->fetch_add(static_cast<std::int64_t>(rows));
  auto* ids = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
  for (idx_t i = 0; i < rows; ++i) ids[i] = first + static_cast<std::int64_t>(i);
}

}  // namespace

void register_row_ids(duckdb_connection connection) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, "torma_row_id");
  duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
  duckdb_scalar_function_set_return_type(f, bigint);
  duckdb_destroy_logical_type(&bigint);
  duckdb_scalar_function_set_volatile(f);
  duckdb_scalar_function_set_bind(f, bind_row_id);
  duckdb_scalar_function_set_function(f, row_id);
  const duckdb_state state = duckdb_register_scalar_function(connection, f);
  duckdb_destroy_scalar_function(&f);
  if (state == DuckDBError) throw SQLError("cannot register the function torma_row_id", "");
}

}  // namespace torma::engine
