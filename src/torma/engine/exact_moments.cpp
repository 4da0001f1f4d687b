#include "torma/engine/exact_moments.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "torma/engine/aggregate_state.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/exact_sum.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

// Unsigned integers in 32-bit digits, lowest first.
using Digits = std::vector<std::uint32_t>;

void trim(Digits& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

Digits multiply(const Digits& a, const Digits& b) {
  Digits r(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == 0) continue;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::uint64_t t = static_cast<std::uint64_t>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    r[i + b.size()] = static_cast<std::uint32_t>(carry);
  }
  trim(r);
  return r;
}

Digits shift_left(const Digits& a, int bits) {
  const std::size_t words = static_cast<std::size_t>(bits / 32);
  const int rest = bits % 32;
  Digits r(a.size() + words + 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(a[i]) << rest;
    r[i + words] |= static_cast<std::uint32_t>(t);
    r[i + words + 1] |= static_cast<std::uint32_t>(t >> 32);
  }
  trim(r);
  return r;
}

bool less(const Digits& a, const Digits& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b for a >= b.
Digits subtract(const Digits& a, const Digits& b) {
  Digits r(a.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t t = static_cast<std::int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
    borrow = t < 0;
    if (t < 0) t += std::int64_t{1} << 32;
    r[i] = static_cast<std::uint32_t>(t);
  }
  trim(r);
  return r;
}

// a * 2^scale in extended precision (its top 96 bits, truncated below).
long double extended(const Digits& a, int scale) {
  if (a.empty()) return 0;
  const std::size_t t = a.size() - 1;
  unsigned __int128 top = a[t];
  for (int k = 1; k <= 2; ++k) top = top << 32 | (t >= static_cast<std::size_t>(k) ? a[t - k] : 0);
  return std::ldexp(static_cast<long double>(top), scale + 32 * (static_cast<int>(t) - 2));
}

struct MomentState {
  ExactSum sum;
  ExactSum squares;
  std::int64_t count = 0;
  bool overflow = false;

  void add(double x) {
    const double square = x * x;
    if (!std::isfinite(square) && std::isfinite(x)) overflow = true;
    sum.add(x);
    if (std::isfinite(square)) {
      squares.add(square);
      squares.add(std::fma(x, x, -square));
    }
    ++count;
  }
  void add(const MomentState& other) {
    sum.add(other.sum);
    squares.add(other.squares);
    count += other.count;
    overflow = overflow || other.overflow;
  }
};

enum class Kind { VAR_SAMP, VAR_POP, STDDEV_SAMP, STDDEV_POP };

std::optional<double> result(Kind kind, const MomentState& s) {
  const bool sample = kind == Kind::VAR_SAMP || kind == Kind::STDDEV_SAMP;
  if (s.count == 0 || (sample && s.count == 1)) return std::nullopt;
  if (!s.sum.finite()) return std::numeric_limits<double>::quiet_NaN();
  if (s.overflow) return std::numeric_limits<double>::infinity();
  // sum = A 2^-1074, squares = B 2^-1074: n squares - sum^2 = (n B 2^1074 - A^2) 2^-2148.
  bool negative = false;
  Digits a;
  Digits b;
  s.sum.exact(negative, a);
  s.squares.exact(negative, b);
  if (negative) return 0.0;  // only rounding errors of squares below the subnormal range
  const auto n = static_cast<std::uint64_t>(s.count);
  Digits nb = multiply(b, Digits{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32)});
  nb = shift_left(nb, 1074);
  const Digits a2 = multiply(a, a);
  if (!less(a2, nb)) return 0.0;
  const long double numerator = extended(subtract(nb, a2), -2148);
  const long double count = static_cast<long double>(n);
  const long double variance = numerator / (count * (sample ? count - 1 : count));
  if (kind == Kind::STDDEV_SAMP || kind == Kind::STDDEV_POP) return static_cast<double>(std::sqrt(variance));
  return static_cast<double>(variance);
}

using MomentStates = AggregateState<MomentState>;
MomentState& state_of(duckdb_aggregate_state state) { return MomentStates::of(state); }

void write(duckdb_vector output, idx_t row, std::optional<double> value) {
  if (value) {
    static_cast<double*>(duckdb_vector_get_data(output))[row] = *value;
  } else {
    set_null(output, row);
  }
}

template <Kind KIND>
void finalize(duckdb_function_info, duckdb_aggregate_state* source, duckdb_vector output, idx_t count,
              idx_t offset) {
  for (idx_t i = 0; i < count; ++i) write(output, offset + i, result(KIND, state_of(source[i])));
}

template <Kind KIND>
void of_list(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  fold_double_lists<MomentState>(input, [&](idx_t row, const MomentState& s) { write(output, row, result(KIND, s)); });
}

template <Kind KIND>
void register_kind(duckdb_connection connection, const std::string& name) {
  duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
  duckdb_logical_type list = duckdb_create_list_type(number);

  duckdb_aggregate_function f = duckdb_create_aggregate_function();
  const std::string aggregate = "torma_exact_" + name;
  duckdb_aggregate_function_set_name(f, aggregate.c_str());
  duckdb_aggregate_function_add_parameter(f, number);
  duckdb_aggregate_function_set_return_type(f, number);
  MomentStates::set_functions(f, MomentStates::add_values<double>, finalize<KIND>);
  duckdb_aggregate_function_set_special_handling(f);
  const bool aggregate_registered = duckdb_register_aggregate_function(connection, f) != DuckDBError;
  duckdb_destroy_aggregate_function(&f);

  if (!aggregate_registered) {
    duckdb_destroy_logical_type(&list);
    duckdb_destroy_logical_type(&number);
    throw SQLError("cannot register " + aggregate, aggregate);
  }
  register_scalar_function(connection, "torma_exact_list_" + name, {list}, number, of_list<KIND>);
}

}  // namespace

void register_exact_moments(duckdb_connection connection) {
  register_kind<Kind::VAR_SAMP>(connection, "var_samp");
  register_kind<Kind::VAR_POP>(connection, "var_pop");
  register_kind<Kind::STDDEV_SAMP>(connection, "stddev_samp");
  register_kind<Kind::STDDEV_POP>(connection, "stddev_pop");
}

}  // namespace torma::engine
