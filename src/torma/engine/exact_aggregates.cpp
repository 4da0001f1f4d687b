#include "torma/engine/exact_aggregates.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "torma/engine/aggregate_state.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/exact_sum.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

struct SumState {
  ExactSum sum;
  std::int64_t count = 0;

  void add(double x) {
    sum.add(x);
    ++count;
  }
  void add(const SumState& other) {
    sum.add(other.sum);
    count += other.count;
  }
};

using SumStates = AggregateState<SumState>;
SumState& state_of(duckdb_aggregate_state state) { return SumStates::of(state); }

template <bool AVERAGE>
void finalize(duckdb_function_info, duckdb_aggregate_state* source, duckdb_vector result, idx_t count,
              idx_t offset) {
  auto* out = static_cast<double*>(duckdb_vector_get_data(result));
  for (idx_t i = 0; i < count; ++i) {
    const SumState& s = state_of(source[i]);
    if (s.count == 0) {
      set_null(result, offset + i);
    } else {
      const double sum = s.sum.value();
      out[offset + i] = AVERAGE ? sum / static_cast<double>(s.count) : sum;
    }
  }
}

// The overload for every other type: it reads nothing and gives NULL (its result is never
// used; see the header).
idx_t unused_size(duckdb_function_info) { return 1; }
void unused_init(duckdb_function_info, duckdb_aggregate_state) {}
void unused_update(duckdb_function_info, duckdb_data_chunk, duckdb_aggregate_state*) {}
void unused_combine(duckdb_function_info, duckdb_aggregate_state*, duckdb_aggregate_state*, idx_t) {}
void unused_finalize(duckdb_function_info, duckdb_aggregate_state*, duckdb_vector result, idx_t count,
                     idx_t offset) {
  for (idx_t i = 0; i < count; ++i) set_null(result, offset + i);
}

duckdb_aggregate_function make(const char* name, duckdb_type input, duckdb_aggregate_update_t update_fn,
                               duckdb_aggregate_finalize_t finalize_fn) {
  duckdb_aggregate_function f = duckdb_create_aggregate_function();
  duckdb_aggregate_function_set_name(f, name);
  duckdb_logical_type parameter = duckdb_create_logical_type(input);
  duckdb_logical_type result = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
  duckdb_aggregate_function_add_parameter(f, parameter);
  duckdb_aggregate_function_set_return_type(f, result);
  duckdb_destroy_logical_type(&parameter);
  duckdb_destroy_logical_type(&result);
  if (input == DUCKDB_TYPE_ANY) {
    duckdb_aggregate_function_set_functions(f, unused_size, unused_init, unused_update, unused_combine,
                                            unused_finalize);
  } else {
    SumStates::set_functions(f, update_fn, finalize_fn);
  }
  // NULL inputs reach the update, which skips them.
  duckdb_aggregate_function_set_special_handling(f);
  return f;
}

template <bool AVERAGE>
void register_one(duckdb_connection connection, const char* name) {
  duckdb_aggregate_function_set set = duckdb_create_aggregate_function_set(name);
  duckdb_aggregate_function overloads[] = {
      make(name, DUCKDB_TYPE_DOUBLE, SumStates::add_values<double>, finalize<AVERAGE>),
      make(name, DUCKDB_TYPE_FLOAT, SumStates::add_values<float>, finalize<AVERAGE>),
      make(name, DUCKDB_TYPE_ANY, nullptr, nullptr),
  };
  bool added = true;
  for (duckdb_aggregate_function& f : overloads) {
    added = duckdb_add_aggregate_function_to_set(set, f) != DuckDBError && added;
    duckdb_destroy_aggregate_function(&f);
  }
  const bool registered = added && duckdb_register_aggregate_function_set(connection, set) != DuckDBError;
  duckdb_destroy_aggregate_function_set(&set);
  if (!registered) throw SQLError(std::string("cannot register ") + name, name);
}

// The same over a list of doubles, for windows (see the header).
template <bool AVERAGE>
void list_sum(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  auto* out = static_cast<double*>(duckdb_vector_get_data(output));
  fold_double_lists<SumState>(input, [&](idx_t row, const SumState& s) {
    if (s.count == 0) {
      set_null(output, row);
    } else {
      const double sum = s.sum.value();
      out[row] = AVERAGE ? sum / static_cast<double>(s.count) : sum;
    }
  });
}

template <bool AVERAGE>
void register_list(duckdb_connection connection, const char* name) {
  duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
  duckdb_logical_type list = duckdb_create_list_type(number);
  register_scalar_function(connection, name, {list}, number, list_sum<AVERAGE>);
}

}  // namespace

void register_exact_sums(duckdb_connection connection) {
  register_one<false>(connection, "torma_exact_sum");
  register_one<true>(connection, "torma_exact_avg");
  register_list<false>(connection, "torma_exact_list_sum");
  register_list<true>(connection, "torma_exact_list_avg");
}

}  // namespace torma::engine
