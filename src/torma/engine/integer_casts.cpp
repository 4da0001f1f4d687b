#include "torma/engine/integer_casts.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "torma/engine/errors.h"
#include "torma/engine/spark_casts.h"
#include "torma/engine/types.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace {

using Int128 = __int128;

// The result type of one of the functions: its DuckDB type and bounds.
struct Target {
  const char* name;  // lower case, as in the function's name
  duckdb_type type;
  int bits;
};

constexpr Target kTargets[] = {{"tinyint", DUCKDB_TYPE_TINYINT, 8},
                               {"smallint", DUCKDB_TYPE_SMALLINT, 16},
                               {"integer", DUCKDB_TYPE_INTEGER, 32},
                               {"bigint", DUCKDB_TYPE_BIGINT, 64}};

// Types whose cast to an integer is always NULL.
bool never_converts(duckdb_type type) {
  switch (type) {
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_NS:
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_UUID:
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_SQLNULL:
      return true;
    default:
      return false;
  }
}

bool converts(duckdb_type type) {
  if (is_integer_type(type)) return true;
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_STRING_LITERAL:
    case DUCKDB_TYPE_INTEGER_LITERAL:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return true;
    default:
      return never_converts(type);
  }
}

// An integer of any width into `bits` bits, or nothing when it does not fit.
std::optional<std::int64_t> fit(Int128 v, int bits) {
  const Int128 bound = Int128(1) << (bits - 1);
  if (v < -bound || v >= bound) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// An integral double (or NaN, an infinity) into `bits` bits.
std::optional<std::int64_t> fit(double d, int bits) {
  const double bound = std::ldexp(1.0, bits - 1);
  if (!(d >= -bound && d < bound)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A text of blanks, an optional sign and decimal digits, then blanks: its value, read exactly.
// Nothing when it is not of that form; `overflow` when it is but does not fit.
std::optional<Int128> whole_number(std::string_view s, bool& overflow) {
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  const bool minus = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t first = i;
  Int128 v = 0;
  overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v <= (Int128(1) << 64)) v = v * 10 + (s[i] - '0');
    else overflow = true;
  }
  if (i == first) return std::nullopt;
  while (i < s.size() && blank(s[i])) ++i;
  if (i != s.size()) return std::nullopt;
  return minus ? -v : v;
}

std::optional<std::int64_t> from_text(std::string_view s, int bits) {
  bool overflow = false;
  if (const auto whole = whole_number(s, overflow)) {
    if (overflow) return std::nullopt;
    return fit(*whole, bits);
  }
  const std::optional<double> d = spark_text_to_double(s);
  if (!d) return std::nullopt;
  return fit(std::trunc(*d), bits);
}

// Microseconds of a timestamp as a TIMESTAMP; nothing for the infinities and what overflows.
std::optional<std::int64_t> timestamp_micros(std::int64_t v, duckdb_type type) {
  constexpr std::int64_t infinity = std::numeric_limits<std::int64_t>::max();
  if (v == infinity || v == -infinity) return std::nullopt;
  switch (type) {
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS: {
      const std::int64_t factor = type == DUCKDB_TYPE_TIMESTAMP_S ? 1000000 : 1000;
      std::int64_t r;
      if (__builtin_mul_overflow(v, factor, &r) || r == infinity || r == -infinity) return std::nullopt;
      return r;
    }
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return v / 1000;
    default:
      return v;
  }
}

// A 128-bit integer as DuckDB converts it to a double: from its two halves, a negative number
// through its complement; not always the nearest double.
double hugeint_to_double(Int128 v) {
  const auto halves = [](Int128 n) {
    const auto lower = static_cast<std::uint64_t>(n);
    const auto upper = static_cast<std::int64_t>(n >> 64);
    return static_cast<double>(lower) + static_cast<double>(upper) * 18446744073709551616.0;
  };
  return v < 0 ? -(halves(~v) + 1.0) : halves(v);
}

double decimal_to_double(Int128 v, std::uint8_t scale, bool wide) {
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12,
                                  1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25,
                                  1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38};
  // As DuckDB converts: directly where the digits are exact in a double, else the whole part
  // and the fraction apart.
  constexpr Int128 exact = Int128(1) << 53;
  const auto to_double = [wide](Int128 n) { return wide ? hugeint_to_double(n) : static_cast<double>(n); };
  if (scale == 0 || (v > -exact && v < exact)) return to_double(v) / powers[scale];
  Int128 power = 1;
  for (std::uint8_t i = 0; i < scale; ++i) power *= 10;
  return to_double(v / power) + to_double(v % power) / powers[scale];
}

Int128 hugeint_at(const void* data, idx_t row) {
  const auto& h = static_cast<const duckdb_hugeint*>(data)[row];
  return (static_cast<Int128>(h.upper) << 64) | static_cast<Int128>(h.lower);
}

// The value of row `row` of a vector of type `type` (logical type `logical`) as `bits` bits.
std::optional<std::int64_t> convert(duckdb_vector input, duckdb_type type, duckdb_logical_type logical, idx_t row,
                                    int bits) {
  const void* data = duckdb_vector_get_data(input);
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN: return static_cast<const bool*>(data)[row] ? 1 : 0;
    case DUCKDB_TYPE_TINYINT: return fit(Int128(static_cast<const std::int8_t*>(data)[row]), bits);
    case DUCKDB_TYPE_SMALLINT: return fit(Int128(static_cast<const std::int16_t*>(data)[row]), bits);
    case DUCKDB_TYPE_INTEGER: return fit(Int128(static_cast<const std::int32_t*>(data)[row]), bits);
    case DUCKDB_TYPE_BIGINT: return fit(Int128(static_cast<const std::int64_t*>(data)[row]), bits);
    case DUCKDB_TYPE_UTINYINT: return fit(Int128(static_cast<const std::uint8_t*>(data)[row]), bits);
    case DUCKDB_TYPE_USMALLINT: return fit(Int128(static_cast<const std::uint16_t*>(data)[row]), bits);
    case DUCKDB_TYPE_UINTEGER: return fit(Int128(static_cast<const std::uint32_t*>(data)[row]), bits);
    case DUCKDB_TYPE_UBIGINT: return fit(Int128(static_cast<const std::uint64_t*>(data)[row]), bits);
    case DUCKDB_TYPE_HUGEINT: return fit(hugeint_at(data, row), bits);
    case DUCKDB_TYPE_UHUGEINT: {
      const auto& h = static_cast<const duckdb_uhugeint*>(data)[row];
      if (h.upper != 0) return std::nullopt;
      return fit(Int128(h.lower), bits);
    }
    case DUCKDB_TYPE_FLOAT: return fit(std::trunc(static_cast<double>(static_cast<const float*>(data)[row])), bits);
    case DUCKDB_TYPE_DOUBLE: return fit(std::trunc(static_cast<const double*>(data)[row]), bits);
    case DUCKDB_TYPE_DECIMAL: {
      const std::uint8_t scale = duckdb_decimal_scale(logical);
      Int128 v = 0;
      const duckdb_type storage = duckdb_decimal_internal_type(logical);
      switch (storage) {
        case DUCKDB_TYPE_SMALLINT: v = static_cast<const std::int16_t*>(data)[row]; break;
        case DUCKDB_TYPE_INTEGER: v = static_cast<const std::int32_t*>(data)[row]; break;
        case DUCKDB_TYPE_BIGINT: v = static_cast<const std::int64_t*>(data)[row]; break;
        default: v = hugeint_at(data, row); break;
      }
      return fit(std::trunc(decimal_to_double(v, scale, storage == DUCKDB_TYPE_HUGEINT)), bits);
    }
    case DUCKDB_TYPE_VARCHAR:
      return from_text(text_at(static_cast<duckdb_string_t*>(const_cast<void*>(data)), row), bits);
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      const auto micros = timestamp_micros(static_cast<const std::int64_t*>(data)[row], type);
      if (!micros) return std::nullopt;
      // As DuckDB's floor(epoch(t)): the seconds as a double first.
      return fit(std::floor(static_cast<double>(*micros) / 1000000.0), bits);
    }
    default:
      return std::nullopt;
  }
}

template <class T>
void cast_rows(duckdb_data_chunk input, duckdb_vector output, int bits) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const duckdb_vector values = duckdb_data_chunk_get_vector(input, 0);
  duckdb_logical_type logical = duckdb_vector_get_column_type(values);
  const duckdb_type type = duckdb_get_type_id(logical);
  const std::uint64_t* validity = duckdb_vector_get_validity(values);
  auto* out = static_cast<T*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    const std::optional<std::int64_t> v =
        is_valid(validity, row) && !never_converts(type) ? convert(values, type, logical, row, bits) : std::nullopt;
    if (v) out[row] = static_cast<T>(*v);
    else set_null(output, row);
  }
  duckdb_destroy_logical_type(&logical);
}

template <class T, int Bits>
void cast_function(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  cast_rows<T>(input, output, Bits);
}

// Refuses, when the call is bound, an argument type whose conversion is not the engine's.
void check_argument(duckdb_bind_info info) {
  duckdb_expression argument = duckdb_scalar_function_bind_get_argument(info, 0);
  duckdb_logical_type logical = duckdb_expression_return_type(argument);
  const duckdb_type type = duckdb_get_type_id(logical);
  if (!converts(type)) {
    const auto* target = static_cast<const Target*>(duckdb_scalar_function_bind_get_extra_info(info));
    const char* name = type == DUCKDB_TYPE_ENUM     ? "ENUM"
                       : type == DUCKDB_TYPE_BIT    ? "BIT"
                       : type == DUCKDB_TYPE_UNION  ? "UNION"
                       : type == DUCKDB_TYPE_BIGNUM ? "BIGNUM"
                                                    : nullptr;
    const std::string message = fmt::format("torma_cast_{}: values of type {} are not converted to integers",
                                            target->name, name ? name : fmt::format("#{}", static_cast<int>(type)));
    duckdb_scalar_function_bind_set_error(info, message.c_str());
  }
  duckdb_destroy_logical_type(&logical);
  duckdb_destroy_expression(&argument);
}

void register_one(duckdb_connection connection, const Target& target, duckdb_scalar_function_t function) {
  const std::string name = std::string("torma_cast_") + target.name;
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, name.c_str());
  duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
  duckdb_scalar_function_add_parameter(f, any);
  duckdb_destroy_logical_type(&any);
  duckdb_logical_type result = duckdb_create_logical_type(target.type);
  duckdb_scalar_function_set_return_type(f, result);
  duckdb_destroy_logical_type(&result);
  duckdb_scalar_function_set_extra_info(f, const_cast<Target*>(&target), nullptr);
  duckdb_scalar_function_set_bind(f, check_argument);
  // NULLs are the function's own business: otherwise DuckDB replaces a call whose argument has
  // the NULL type by NULL without evaluating the argument (error(...) would not raise).
  duckdb_scalar_function_set_special_handling(f);
  duckdb_scalar_function_set_function(f, function);
  const duckdb_state state = duckdb_register_scalar_function(connection, f);
  duckdb_destroy_scalar_function(&f);
  if (state == DuckDBError) throw SQLError("cannot register the function " + name, "");
}

}  // namespace

void register_integer_casts(duckdb_connection connection) {
  register_one(connection, kTargets[0], cast_function<std::int8_t, 8>);
  register_one(connection, kTargets[1], cast_function<std::int16_t, 16>);
  register_one(connection, kTargets[2], cast_function<std::int32_t, 32>);
  register_one(connection, kTargets[3], cast_function<std::int64_t, 64>);
}

}  // namespace torma::engine
