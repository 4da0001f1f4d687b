#pragma once
// The C API callbacks of an aggregate whose state is a C++ object `T` held in DuckDB's state
// memory: made in place, destroyed, and merged by `T::add(const T&)`, which must leave its
// source intact (window segment trees combine one source into many targets).
#include <exception>
#include <new>

#include "duckdb.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {

template <class T>
struct AggregateState {
  static T& of(duckdb_aggregate_state state) { return *reinterpret_cast<T*>(state); }
  static idx_t size(duckdb_function_info) { return sizeof(T); }
  static void init(duckdb_function_info, duckdb_aggregate_state state) { new (state) T(); }
  static void destroy(duckdb_aggregate_state* states, idx_t count) {
    for (idx_t i = 0; i < count; ++i) of(states[i]).~T();
  }
  static void combine(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                      idx_t count) {
    try {
      for (idx_t i = 0; i < count; ++i) of(target[i]).add(of(source[i]));
    } catch (const std::exception& e) {
      duckdb_aggregate_function_set_error(info, e.what());
    }
  }
  // The update of an aggregate of one number: each value of the first column that is not NULL,
  // read as `V`, goes to its row's state by T::add(double).
  template <class V>
  static void add_values(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
    try {
      const idx_t rows = duckdb_data_chunk_get_size(input);
      duckdb_vector numbers = duckdb_data_chunk_get_vector(input, 0);
      const auto* values = static_cast<const V*>(duckdb_vector_get_data(numbers));
      const std::uint64_t* validity = duckdb_vector_get_validity(numbers);
      for (idx_t row = 0; row < rows; ++row) {
        if (is_valid(validity, row)) of(states[row]).add(static_cast<double>(values[row]));
      }
    } catch (const std::exception& e) {
      duckdb_aggregate_function_set_error(info, e.what());
    }
  }
  // The callbacks given to `f`, with `update` and `finalize`.
  static void set_functions(duckdb_aggregate_function f, duckdb_aggregate_update_t update,
                            duckdb_aggregate_finalize_t finalize) {
    duckdb_aggregate_function_set_functions(f, size, init, update, combine, finalize);
    duckdb_aggregate_function_set_destructor(f, destroy);
  }
};

// The state of each row's list of doubles (the first column of `input`): a fresh T given every
// value that is not NULL by T::add(double), then handed to `write(row, state)`. A NULL list
// gives the empty state. For an aggregate over a window's frame, as a scalar of its list.
template <class T, class Write>
void fold_double_lists(duckdb_data_chunk input, Write&& write) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector lists = duckdb_data_chunk_get_vector(input, 0);
  const std::uint64_t* list_validity = duckdb_vector_get_validity(lists);
  const auto* entries = static_cast<const duckdb_list_entry*>(duckdb_vector_get_data(lists));
  duckdb_vector child = duckdb_list_vector_get_child(lists);
  const auto* values = static_cast<const double*>(duckdb_vector_get_data(child));
  const std::uint64_t* validity = duckdb_vector_get_validity(child);
  for (idx_t row = 0; row < rows; ++row) {
    T state;
    if (is_valid(list_validity, row)) {
      for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; ++i) {
        if (is_valid(validity, i)) state.add(values[i]);
      }
    }
    write(row, state);
  }
}

}  // namespace torma::engine
