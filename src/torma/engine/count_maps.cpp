#include "torma/engine/count_maps.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/functions_enum.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

using torma::common::SQLFunctions;

constexpr std::string_view kMissing = SQLFunctions::MISSING_KEY;

template <class V>
using CountMap = std::map<std::string, V, std::less<>>;

template <class V>
void add(CountMap<V>& counts, std::string_view key, V value) {
  const auto it = counts.find(key);
  if (it == counts.end()) {
    counts.emplace(std::string(key), value);
  } else {
    it->second += value;
  }
}

template <class V>
void add_all(CountMap<V>& into, const CountMap<V>& from) {
  if (into.empty()) {
    into = from;
    return;
  }
  for (const auto& [key, value] : from) add(into, key, value);
}

// Read access to a MAP(VARCHAR, V) vector (a list of {key, value} structs).
template <class V>
struct MapReader {
  explicit MapReader(duckdb_vector vector)
      : entries(static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vector))),
        validity(duckdb_vector_get_validity(vector)) {
    duckdb_vector child = duckdb_list_vector_get_child(vector);
    duckdb_vector key_vector = duckdb_struct_vector_get_child(child, 0);
    duckdb_vector value_vector = duckdb_struct_vector_get_child(child, 1);
    keys = static_cast<duckdb_string_t*>(duckdb_vector_get_data(key_vector));
    values = static_cast<V*>(duckdb_vector_get_data(value_vector));
    value_validity = duckdb_vector_get_validity(value_vector);
  }
  bool is_null(idx_t row) const { return !is_valid(validity, row); }
  // Calls f(key, value) for each entry of the row's map, NULL values skipped.
  template <class F>
  void for_each(idx_t row, F&& f) const {
    const duckdb_list_entry& e = entries[row];
    for (idx_t i = e.offset; i < e.offset + e.length; ++i) {
      if (is_valid(value_validity, i)) f(text_at(keys, i), values[i]);
    }
  }

  duckdb_list_entry* entries;
  uint64_t* validity;
  duckdb_string_t* keys;
  V* values;
  uint64_t* value_validity;
};

// Writes rows offset .. offset + count of a MAP(VARCHAR, V) result; `map_of(i)` gives the i-th
// map or null for NULL.
template <class V, class F>
void write_maps(duckdb_vector result, idx_t offset, idx_t count, F&& map_of) {
  idx_t added = 0;
  for (idx_t i = 0; i < count; ++i) {
    if (const CountMap<V>* m = map_of(i)) added += m->size();
  }
  const idx_t base = grow_list(result, added);
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(result));
  duckdb_vector child = duckdb_list_vector_get_child(result);
  duckdb_vector key_vector = duckdb_struct_vector_get_child(child, 0);
  auto* values = static_cast<V*>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 1)));
  idx_t position = base;
  for (idx_t i = 0; i < count; ++i) {
    const CountMap<V>* m = map_of(i);
    if (!m) {
      entries[offset + i] = {position, 0};
      set_null(result, offset + i);
      continue;
    }
    entries[offset + i] = {position, m->size()};
    for (const auto& [key, value] : *m) {
      duckdb_vector_assign_string_element_len(key_vector, position, key.data(), key.size());
      values[position] = value;
      ++position;
    }
  }
}

duckdb_logical_type map_type(duckdb_type value_type) {
  duckdb_logical_type key = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type value = duckdb_create_logical_type(value_type);
  duckdb_logical_type map = duckdb_create_map_type(key, value);
  duckdb_destroy_logical_type(&key);
  duckdb_destroy_logical_type(&value);
  return map;
}

// ---- aggregates ---------------------------------------------------------------------------

// An aggregate's state: no map until the group has seen a row (value counts) or a non-NULL map
// (merging), which is what makes the result NULL.
template <class V>
struct CountState {
  CountMap<V>* counts;
};

template <class V>
CountState<V>& state_of(duckdb_aggregate_state state) {
  return *reinterpret_cast<CountState<V>*>(state);
}

template <class V>
idx_t state_size(duckdb_function_info) {
  return sizeof(CountState<V>);
}

template <class V>
void state_init(duckdb_function_info, duckdb_aggregate_state state) {
  state_of<V>(state).counts = nullptr;
}

template <class V>
void state_destroy(duckdb_aggregate_state* states, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    delete state_of<V>(states[i]).counts;
    state_of<V>(states[i]).counts = nullptr;
  }
}

template <class V>
CountMap<V>& counts_of(duckdb_aggregate_state state) {
  CountState<V>& s = state_of<V>(state);
  if (!s.counts) s.counts = new CountMap<V>();
  return *s.counts;
}

// Sources stay intact: window segment trees combine the same source into many targets.
template <class V>
void state_combine(duckdb_function_info, duckdb_aggregate_state* source, duckdb_aggregate_state* target,
                   idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    const CountMap<V>* from = state_of<V>(source[i]).counts;
    if (from) add_all(counts_of<V>(target[i]), *from);
  }
}

template <class V>
void state_finalize(duckdb_function_info, duckdb_aggregate_state* source, duckdb_vector result, idx_t count,
                    idx_t offset) {
  write_maps<V>(result, offset, count, [&](idx_t i) -> const CountMap<V>* { return state_of<V>(source[i]).counts; });
}

void value_counts_update(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector vector = duckdb_data_chunk_get_vector(input, 0);
  auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
  const uint64_t* validity = duckdb_vector_get_validity(vector);
  for (idx_t row = 0; row < rows; ++row) {
    add<int64_t>(counts_of<int64_t>(states[row]), is_valid(validity, row) ? text_at(data, row) : kMissing, 1);
  }
}

template <class V>
void merge_counts_update(duckdb_function_info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const MapReader<V> maps(duckdb_data_chunk_get_vector(input, 0));
  for (idx_t row = 0; row < rows; ++row) {
    if (maps.is_null(row)) continue;
    CountMap<V>& counts = counts_of<V>(states[row]);
    maps.for_each(row, [&](std::string_view key, V value) { add(counts, key, value); });
  }
}

template <class V>
duckdb_aggregate_function make_aggregate(const char* name, duckdb_logical_type input,
                                         duckdb_aggregate_update_t update) {
  duckdb_aggregate_function f = duckdb_create_aggregate_function();
  duckdb_aggregate_function_set_name(f, name);
  duckdb_aggregate_function_add_parameter(f, input);
  duckdb_logical_type result = map_type(std::is_same_v<V, double> ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_BIGINT);
  duckdb_aggregate_function_set_return_type(f, result);
  duckdb_destroy_logical_type(&result);
  duckdb_aggregate_function_set_functions(f, state_size<V>, state_init<V>, update, state_combine<V>,
                                          state_finalize<V>);
  duckdb_aggregate_function_set_destructor(f, state_destroy<V>);
  // NULL inputs reach the update: value counts count them.
  duckdb_aggregate_function_set_special_handling(f);
  return f;
}

void check(duckdb_state state, const std::string& name) {
  if (state == DuckDBError) throw SQLError("cannot register the function " + name, "");
}

// ---- scalars ------------------------------------------------------------------------------

void counts_entropy(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const MapReader<int64_t> maps(duckdb_data_chunk_get_vector(input, 0));
  auto* out = static_cast<double*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    double total = 0;
    if (!maps.is_null(row)) maps.for_each(row, [&](std::string_view, int64_t v) { total += static_cast<double>(v); });
    if (maps.is_null(row) || total <= 0) {
      set_null(output, row);
      continue;
    }
    double entropy = 0;
    maps.for_each(row, [&](std::string_view, int64_t v) {
      if (v > 0) {
        const double p = static_cast<double>(v) / total;
        entropy -= p * std::log(p);
      }
    });
    out[row] = entropy == 0 ? 0.0 : entropy;  // no "-0.0" for a single key
  }
}

void counts_mode(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const MapReader<int64_t> maps(duckdb_data_chunk_get_vector(input, 0));
  for (idx_t row = 0; row < rows; ++row) {
    bool found = false;
    std::string_view best;
    int64_t best_count = 0;
    if (!maps.is_null(row)) {
      maps.for_each(row, [&](std::string_view key, int64_t v) {
        if (key == kMissing) return;
        if (!found || v > best_count || (v == best_count && key < best)) {
          found = true;
          best = key;
          best_count = v;
        }
      });
    }
    if (found) {
      duckdb_vector_assign_string_element_len(output, row, best.data(), best.size());
    } else {
      set_null(output, row);
    }
  }
}

void counts_num_unique(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const MapReader<int64_t> maps(duckdb_data_chunk_get_vector(input, 0));
  auto* out = static_cast<int64_t*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    if (maps.is_null(row)) {
      set_null(output, row);
      continue;
    }
    const duckdb_list_entry& e = maps.entries[row];
    int64_t n = 0;
    for (idx_t i = e.offset; i < e.offset + e.length; ++i) n += text_at(maps.keys, i) != kMissing;
    out[row] = n;
  }
}

// The n-gram counts of lists of tokens (the tokenising is the installer's macro); empty and
// NULL tokens are dropped.
void ngram_counts(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector lists = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector sizes = duckdb_data_chunk_get_vector(input, 1);
  const auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(lists));
  const uint64_t* list_validity = duckdb_vector_get_validity(lists);
  duckdb_vector tokens_vector = duckdb_list_vector_get_child(lists);
  auto* tokens = static_cast<duckdb_string_t*>(duckdb_vector_get_data(tokens_vector));
  const uint64_t* token_validity = duckdb_vector_get_validity(tokens_vector);
  const auto* n_data = static_cast<int32_t*>(duckdb_vector_get_data(sizes));
  const uint64_t* n_validity = duckdb_vector_get_validity(sizes);

  std::vector<CountMap<int64_t>> maps(rows);
  std::vector<bool> is_null(rows, false);
  std::vector<std::string_view> words;
  std::string gram;
  for (idx_t row = 0; row < rows; ++row) {
    if (!is_valid(list_validity, row) || !is_valid(n_validity, row)) {
      is_null[row] = true;
      continue;
    }
    const int32_t n = n_data[row];
    if (n < 1) {
      duckdb_scalar_function_set_error(info, "torma_token_counts: n must be at least 1");
      return;
    }
    words.clear();
    for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; ++i) {
      if (is_valid(token_validity, i) && duckdb_string_t_length(tokens[i]) > 0) words.push_back(text_at(tokens, i));
    }
    for (std::size_t start = 0; start + n <= words.size(); ++start) {
      gram.assign(words[start]);
      for (int32_t k = 1; k < n; ++k) {
        gram += ' ';
        gram.append(words[start + k]);
      }
      add<int64_t>(maps[row], gram, 1);
    }
  }
  write_maps<int64_t>(output, 0, rows, [&](idx_t i) -> const CountMap<int64_t>* { return is_null[i] ? nullptr : &maps[i]; });
}

}  // namespace

// Registered under an inner name; the installer's macro casts the value to text first, since
// DuckDB casts nothing to VARCHAR implicitly.
void register_value_counts(duckdb_connection connection) {
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_aggregate_function f = make_aggregate<int64_t>("torma_value_counts_of_text", text, value_counts_update);
  duckdb_destroy_logical_type(&text);
  const duckdb_state state = duckdb_register_aggregate_function(connection, f);
  duckdb_destroy_aggregate_function(&f);
  check(state, "torma_value_counts_of_text");
}

// One overload only: DuckDB cannot choose between MAP parameter types of a function set, even
// for an exact match.
void register_merge_counts(duckdb_connection connection) {
  const std::string name(SQLFunctions::MERGE_COUNTS);
  duckdb_logical_type counts = map_type(DUCKDB_TYPE_BIGINT);
  duckdb_aggregate_function f = make_aggregate<int64_t>(name.c_str(), counts, merge_counts_update<int64_t>);
  duckdb_destroy_logical_type(&counts);
  const duckdb_state state = duckdb_register_aggregate_function(connection, f);
  duckdb_destroy_aggregate_function(&f);
  check(state, name);
}

void register_counts_entropy(duckdb_connection connection) {
  register_scalar_function(connection, std::string(SQLFunctions::COUNTS_ENTROPY), {map_type(DUCKDB_TYPE_BIGINT)},
                  duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE), counts_entropy);
}

void register_counts_mode(duckdb_connection connection) {
  register_scalar_function(connection, std::string(SQLFunctions::COUNTS_MODE), {map_type(DUCKDB_TYPE_BIGINT)},
                  duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR), counts_mode);
}

void register_counts_num_unique(duckdb_connection connection) {
  register_scalar_function(connection, std::string(SQLFunctions::COUNTS_NUM_UNIQUE), {map_type(DUCKDB_TYPE_BIGINT)},
                  duckdb_create_logical_type(DUCKDB_TYPE_BIGINT), counts_num_unique);
}

void register_token_counts(duckdb_connection connection) {
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type list = duckdb_create_list_type(text);
  duckdb_destroy_logical_type(&text);
  register_scalar_function(connection, "torma_ngram_counts", {list, duckdb_create_logical_type(DUCKDB_TYPE_INTEGER)},
                  map_type(DUCKDB_TYPE_BIGINT), ngram_counts);
}

}  // namespace torma::engine
