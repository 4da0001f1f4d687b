#include "torma/engine/categorical_stats.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torma/engine/errors.h"
#include "torma/engine/exact_sum.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

// The statistics of one category. `count` counts the non-NULL numbers; the others are
// meaningful only when it is not zero. The sum is exact, so that partial states merged in any
// order (DuckDB's threads) give the same sum and average.
struct Stats {
  ExactSum sum;
  double min = 0;
  double max = 0;
  std::int64_t count = 0;

  void add(double sum_part, double min_part, double max_part, std::int64_t count_part) {
    if (count_part == 0) return;
    extremes(min_part, max_part);
    sum.add(sum_part);
    count += count_part;
  }
  void add(const Stats& other) {
    if (other.count == 0) return;
    extremes(other.min, other.max);
    sum.add(other.sum);
    count += other.count;
  }

 private:
  void extremes(double min_part, double max_part) {
    if (count == 0) {
      min = min_part;
      max = max_part;
    } else {
      min = std::min(min, min_part);
      max = std::max(max, max_part);
    }
  }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StatsMap = std::unordered_map<std::string, Stats, TextHash, std::equal_to<>>;

// No map until the group meets a category (or a non-NULL map), which makes the result NULL.
struct State {
  StatsMap* entries;
};

State& state_of(duckdb_aggregate_state state) { return *reinterpret_cast<State*>(state); }

StatsMap& entries_of(duckdb_aggregate_state state) {
  State& s = state_of(state);
  if (!s.entries) s.entries = new StatsMap();
  return *s.entries;
}

Stats& entry(StatsMap& map, std::string_view key) {
  if (const auto it = map.find(key); it != map.end()) return it->second;
  return map.emplace(std::string(key), Stats{}).first->second;
}

// Runs a callback body; an exception becomes the function's error instead of crossing into
// DuckDB.
template <class F>
void guarded(duckdb_function_info info, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    duckdb_aggregate_function_set_error(info, e.what());
  }
}

idx_t state_size(duckdb_function_info) { return sizeof(State); }

void state_init(duckdb_function_info, duckdb_aggregate_state state) { state_of(state).entries = nullptr; }

void state_destroy(duckdb_aggregate_state* states, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    delete state_of(states[i]).entries;
    state_of(states[i]).entries = nullptr;
  }
}

// The sources stay intact: window segment trees combine one source into many targets.
void state_combine(duckdb_function_info info, duckdb_aggregate_state* source,
                   duckdb_aggregate_state* target, idx_t count) {
  guarded(info, [&] {
    for (idx_t i = 0; i < count; ++i) {
      const StatsMap* from = state_of(source[i]).entries;
      if (!from) continue;
      StatsMap& into = entries_of(target[i]);
      for (const auto& [key, stats] : *from) entry(into, key).add(stats);
    }
  });
}

// Writes rows offset .. offset + count of the map result, keys sorted.
void state_finalize(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_vector result,
                    idx_t count, idx_t offset) {
  guarded(info, [&] {
    idx_t added = 0;
    for (idx_t i = 0; i < count; ++i) {
      if (const StatsMap* m = state_of(source[i]).entries) added += m->size();
    }
    const idx_t base = grow_list(result, added);
    auto* list_entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(result));
    duckdb_vector child = duckdb_list_vector_get_child(result);
    duckdb_vector keys = duckdb_struct_vector_get_child(child, 0);
    duckdb_vector record = duckdb_struct_vector_get_child(child, 1);
    duckdb_vector fields[5];
    for (idx_t f = 0; f < 5; ++f) fields[f] = duckdb_struct_vector_get_child(record, f);
    auto* sums = static_cast<double*>(duckdb_vector_get_data(fields[0]));
    auto* mins = static_cast<double*>(duckdb_vector_get_data(fields[1]));
    auto* maxs = static_cast<double*>(duckdb_vector_get_data(fields[2]));
    auto* counts = static_cast<std::int64_t*>(duckdb_vector_get_data(fields[3]));
    auto* avgs = static_cast<double*>(duckdb_vector_get_data(fields[4]));

    idx_t position = base;
    std::vector<const StatsMap::value_type*> sorted;
    for (idx_t i = 0; i < count; ++i) {
      const StatsMap* m = state_of(source[i]).entries;
      if (!m) {
        list_entries[offset + i] = {position, 0};
        set_null(result, offset + i);
        continue;
      }
      list_entries[offset + i] = {position, m->size()};
      sorted.clear();
      for (const auto& kv : *m) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : sorted) {
        const Stats& s = kv->second;
        duckdb_vector_assign_string_element_len(keys, position, kv->first.data(), kv->first.size());
        counts[position] = s.count;
        if (s.count == 0) {
          for (idx_t f : {0, 1, 2, 4}) set_null(fields[f], position);
        } else {
          const double sum = s.sum.value();
          sums[position] = sum;
          mins[position] = s.min;
          maxs[position] = s.max;
          avgs[position] = sum / static_cast<double>(s.count);
        }
        ++position;
      }
    }
  });
}

void stats_update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
  guarded(info, [&] {
    const idx_t rows = duckdb_data_chunk_get_size(input);
    duckdb_vector categories = duckdb_data_chunk_get_vector(input, 0);
    duckdb_vector numbers = duckdb_data_chunk_get_vector(input, 1);
    auto* texts = static_cast<duckdb_string_t*>(duckdb_vector_get_data(categories));
    const std::uint64_t* text_validity = duckdb_vector_get_validity(categories);
    const auto* values = static_cast<const double*>(duckdb_vector_get_data(numbers));
    const std::uint64_t* value_validity = duckdb_vector_get_validity(numbers);
    // Rows of one group tend to come together: the last group's map and entry are reused.
    duckdb_aggregate_state last_state = nullptr;
    std::string_view last_key;
    Stats* last = nullptr;
    for (idx_t row = 0; row < rows; ++row) {
      if (!is_valid(text_validity, row)) continue;
      const std::string_view key = text_at(texts, row);
      if (!last || states[row] != last_state || key != last_key) {
        last_state = states[row];
        last_key = key;
        last = &entry(entries_of(last_state), key);
      }
      if (is_valid(value_validity, row)) {
        const double v = values[row];
        last->add(v, v, v, 1);
      }
    }
  });
}

void merge_update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
  guarded(info, [&] {
    const idx_t rows = duckdb_data_chunk_get_size(input);
    duckdb_vector maps = duckdb_data_chunk_get_vector(input, 0);
    const std::uint64_t* map_validity = duckdb_vector_get_validity(maps);
    const auto* list_entries = static_cast<const duckdb_list_entry*>(duckdb_vector_get_data(maps));
    duckdb_vector child = duckdb_list_vector_get_child(maps);
    auto* keys = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_struct_vector_get_child(child, 0)));
    duckdb_vector record = duckdb_struct_vector_get_child(child, 1);
    const std::uint64_t* record_validity = duckdb_vector_get_validity(record);
    const double* field_data[5];
    const std::uint64_t* field_validity[5];
    for (idx_t f = 0; f < 5; ++f) {
      duckdb_vector v = duckdb_struct_vector_get_child(record, f);
      field_data[f] = static_cast<const double*>(duckdb_vector_get_data(v));
      field_validity[f] = duckdb_vector_get_validity(v);
    }
    const auto* counts = reinterpret_cast<const std::int64_t*>(field_data[3]);
    for (idx_t row = 0; row < rows; ++row) {
      if (!is_valid(map_validity, row)) continue;
      StatsMap& into = entries_of(states[row]);
      const duckdb_list_entry& e = list_entries[row];
      for (idx_t i = e.offset; i < e.offset + e.length; ++i) {
        Stats& s = entry(into, text_at(keys, i));
        if (!is_valid(record_validity, i) || !is_valid(field_validity[3], i)) continue;
        const std::int64_t n = counts[i];
        if (n == 0) continue;
        // A record with a count has its statistics; a NULL one among them counts as absent.
        if (!is_valid(field_validity[0], i) || !is_valid(field_validity[1], i) ||
            !is_valid(field_validity[2], i)) {
          continue;
        }
        s.add(field_data[0][i], field_data[1][i], field_data[2][i], n);
      }
    }
  });
}

duckdb_logical_type stats_map_type() {
  duckdb_logical_type dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
  duckdb_logical_type big = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
  duckdb_logical_type members[5] = {dbl, dbl, dbl, big, dbl};
  const char* names[5] = {"sum", "min", "max", "count", "avg"};
  duckdb_logical_type record = duckdb_create_struct_type(members, names, 5);
  duckdb_logical_type key = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type map = duckdb_create_map_type(key, record);
  for (auto* t : {&dbl, &big, &record, &key}) duckdb_destroy_logical_type(t);
  return map;
}

void register_aggregate(duckdb_connection connection, const char* name,
                        const std::vector<duckdb_logical_type>& parameters,
                        duckdb_aggregate_update_t update) {
  duckdb_aggregate_function f = duckdb_create_aggregate_function();
  duckdb_aggregate_function_set_name(f, name);
  for (duckdb_logical_type p : parameters) duckdb_aggregate_function_add_parameter(f, p);
  duckdb_logical_type result = stats_map_type();
  duckdb_aggregate_function_set_return_type(f, result);
  duckdb_destroy_logical_type(&result);
  duckdb_aggregate_function_set_functions(f, state_size, state_init, update, state_combine, state_finalize);
  duckdb_aggregate_function_set_destructor(f, state_destroy);
  // NULL inputs reach the update, which decides what they mean.
  duckdb_aggregate_function_set_special_handling(f);
  const duckdb_state registered = duckdb_register_aggregate_function(connection, f);
  duckdb_destroy_aggregate_function(&f);
  if (registered == DuckDBError) throw SQLError(std::string("cannot register ") + name, name);
}

}  // namespace

const std::string& categorical_stats_type_sql() {
  static const std::string type =
      "MAP(VARCHAR, STRUCT(\"sum\" DOUBLE, \"min\" DOUBLE, \"max\" DOUBLE, \"count\" BIGINT, \"avg\" DOUBLE))";
  return type;
}

void register_categorical_stats(duckdb_connection connection) {
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
  register_aggregate(connection, "torma_categorical_stats_of", {text, number}, stats_update);
  duckdb_destroy_logical_type(&text);
  duckdb_destroy_logical_type(&number);
}

void register_categorical_stats_merge(duckdb_connection connection) {
  duckdb_logical_type map = stats_map_type();
  register_aggregate(connection, "torma_categorical_stats_merge_of", {map}, merge_update);
  duckdb_destroy_logical_type(&map);
}

}  // namespace torma::engine
