#include "torma/engine/frame_duckdb.h"
#include "torma/engine/types.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/pynum.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame_text.h"

namespace torma::engine {

using common::floor_div;
using common::RuntimeError;
using common::TypeError;
using common::ValueError;

namespace {

// The shape of an engine type, read once per column so that the value loops do not query
// the engine's type objects.
struct TypeTree {
  duckdb_type id = DUCKDB_TYPE_INVALID;
  uint8_t scale = 0;                           // DECIMAL
  duckdb_type internal = DUCKDB_TYPE_INVALID;  // storage of DECIMAL and ENUM
  idx_t array_size = 0;                        // ARRAY
  std::vector<std::string> names;              // STRUCT fields, ENUM dictionary
  std::vector<TypeTree> children;              // LIST/ARRAY element, MAP key and value, fields
};

std::string take_string(char* s) {
  std::string out = s ? s : "";
  duckdb_free(s);
  return out;
}

TypeTree describe(duckdb_logical_type type);

TypeTree describe_owned(duckdb_logical_type type) {
  TypeTree tree = describe(type);
  duckdb_destroy_logical_type(&type);
  return tree;
}

TypeTree describe(duckdb_logical_type type) {
  TypeTree t;
  t.id = duckdb_get_type_id(type);
  switch (t.id) {
    case DUCKDB_TYPE_DECIMAL:
      t.scale = duckdb_decimal_scale(type);
      t.internal = duckdb_decimal_internal_type(type);
      break;
    case DUCKDB_TYPE_ENUM: {
      t.internal = duckdb_enum_internal_type(type);
      const uint32_t n = duckdb_enum_dictionary_size(type);
      t.names.reserve(n);
      for (uint32_t i = 0; i < n; ++i) t.names.push_back(take_string(duckdb_enum_dictionary_value(type, i)));
      break;
    }
    case DUCKDB_TYPE_LIST:
      t.children.push_back(describe_owned(duckdb_list_type_child_type(type)));
      break;
    case DUCKDB_TYPE_ARRAY:
      t.array_size = duckdb_array_type_array_size(type);
      t.children.push_back(describe_owned(duckdb_array_type_child_type(type)));
      break;
    case DUCKDB_TYPE_MAP:
      t.children.push_back(describe_owned(duckdb_map_type_key_type(type)));
      t.children.push_back(describe_owned(duckdb_map_type_value_type(type)));
      break;
    case DUCKDB_TYPE_STRUCT: {
      const idx_t n = duckdb_struct_type_child_count(type);
      for (idx_t i = 0; i < n; ++i) {
        t.names.push_back(take_string(duckdb_struct_type_child_name(type, i)));
        t.children.push_back(describe_owned(duckdb_struct_type_child_type(type, i)));
      }
      break;
    }
    default: break;
  }
  return t;
}

const char* type_name(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIME_NS: return "TIME_NS";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_BIGNUM: return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL: return "NULL";
    default: return "UNKNOWN";
  }
}

bool is_timestamp(duckdb_type id) {
  return id == DUCKDB_TYPE_TIMESTAMP || id == DUCKDB_TYPE_TIMESTAMP_S ||
         id == DUCKDB_TYPE_TIMESTAMP_MS || id == DUCKDB_TYPE_TIMESTAMP_NS ||
         id == DUCKDB_TYPE_TIMESTAMP_TZ;
}

void check_supported(const TypeTree& t, const std::string& column) {
  switch (t.id) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_DECIMAL:
    case DUCKDB_TYPE_ENUM:
    case DUCKDB_TYPE_SQLNULL: return;
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_MAP:
    case DUCKDB_TYPE_STRUCT:
      for (const TypeTree& c : t.children) check_supported(c, column);
      return;
    default:
      if (is_integer_type(t.id) || is_timestamp(t.id)) return;
      throw TypeError(fmt::format("Unsupported engine type {} of column '{}'", type_name(t.id), column));
  }
}

// ---- reading single cells ----------------------------------------------------------------

struct Cells {
  void* data;
  uint64_t* validity;
  bool valid(idx_t row) const {
    return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1) != 0;
  }
};

Cells cells_of(duckdb_vector v) { return {duckdb_vector_get_data(v), duckdb_vector_get_validity(v)}; }

std::string_view string_at(const Cells& c, idx_t row) {
  auto& s = static_cast<duckdb_string_t*>(c.data)[row];
  const uint32_t len = s.value.inlined.length;
  const char* p = len <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
  return {p, len};
}

[[noreturn]] void out_of_range(const std::string& column, const std::string& value) {
  throw ValueError(fmt::format("Integer {} of column '{}' does not fit into int64", value, column));
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string i128_text(__int128 v) {
  if (v < 0) return "-" + u128_text(-static_cast<unsigned __int128>(v));
  return u128_text(static_cast<unsigned __int128>(v));
}

__int128 hugeint_of(const duckdb_hugeint& h) {
  return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

unsigned __int128 uhugeint_of(const duckdb_uhugeint& h) {
  return (static_cast<unsigned __int128>(h.upper) << 64) | h.lower;
}

int64_t integer_at(const Cells& c, duckdb_type id, idx_t row, const std::string& column) {
  switch (id) {
    case DUCKDB_TYPE_TINYINT: return static_cast<int8_t*>(c.data)[row];
    case DUCKDB_TYPE_SMALLINT: return static_cast<int16_t*>(c.data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<int32_t*>(c.data)[row];
    case DUCKDB_TYPE_BIGINT: return static_cast<int64_t*>(c.data)[row];
    case DUCKDB_TYPE_UTINYINT: return static_cast<uint8_t*>(c.data)[row];
    case DUCKDB_TYPE_USMALLINT: return static_cast<uint16_t*>(c.data)[row];
    case DUCKDB_TYPE_UINTEGER: return static_cast<uint32_t*>(c.data)[row];
    case DUCKDB_TYPE_UBIGINT: {
      const uint64_t v = static_cast<uint64_t*>(c.data)[row];
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out_of_range(column, std::to_string(v));
      return static_cast<int64_t>(v);
    }
    case DUCKDB_TYPE_HUGEINT: {
      const __int128 v = hugeint_of(static_cast<duckdb_hugeint*>(c.data)[row]);
      if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
        out_of_range(column, i128_text(v));
      }
      return static_cast<int64_t>(v);
    }
    case DUCKDB_TYPE_UHUGEINT: {
      const unsigned __int128 v = uhugeint_of(static_cast<duckdb_uhugeint*>(c.data)[row]);
      if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
        out_of_range(column, u128_text(v));
      }
      return static_cast<int64_t>(v);
    }
    default: throw TypeError("not an integer type");
  }
}

int64_t units_per_second(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_TIMESTAMP_S: return 1;
    case DUCKDB_TYPE_TIMESTAMP_MS: return 1'000;
    case DUCKDB_TYPE_TIMESTAMP_NS: return 1'000'000'000;
    default: return 1'000'000;  // TIMESTAMP, TIMESTAMP WITH TIME ZONE: microseconds
  }
}

// A stored timestamp as nanoseconds, the range pandas' datetime64[ns] can hold.
int64_t timestamp_ns(int64_t raw, int64_t per_second, const std::string& column) {
  constexpr int64_t INF = std::numeric_limits<int64_t>::max();
  int64_t ns = 0;
  const bool infinite = raw == INF || raw == -INF;
  if (infinite || __builtin_mul_overflow(raw, 1'000'000'000 / per_second, &ns) ||
      ns == Timestamp::NAT) {
    std::string when = infinite ? (raw > 0 ? "infinity" : "-infinity") : "";
    if (!infinite) {
      const int64_t secs = floor_div(raw, per_second);
      const int64_t days = floor_div(secs, 86400);
      const int64_t in_day = secs - days * 86400;
      when = fmt::format("{} {:02d}:{:02d}:{:02d}", date_text(days), in_day / 3600,
                         in_day / 60 % 60, in_day % 60);
    }
    throw ValueError(fmt::format("Out of bounds nanosecond timestamp: {} (column '{}')", when, column));
  }
  return ns;
}

// A FLOAT as the double of its shortest decimal text (0.1f becomes 0.1), so that it prints as
// pandas prints a float32 cell rather than as 0.10000000149011612.
double widen_float(float f) {
  if (std::isnan(f)) return std::numeric_limits<double>::quiet_NaN();
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// Python's str(decimal.Decimal) of unscaled * 10**-scale.
std::string decimal_text(__int128 unscaled, int scale) {
  const bool negative = unscaled < 0;
  const std::string digits =
      u128_text(negative ? -static_cast<unsigned __int128>(unscaled) : static_cast<unsigned __int128>(unscaled));
  const int n = static_cast<int>(digits.size());
  const int left_digits = n - scale;
  std::string out = negative ? "-" : "";
  if (left_digits > -6) {
    if (left_digits <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-left_digits), '0');
      out += digits;
    } else if (left_digits >= n) {
      out += digits;
    } else {
      out.append(digits, 0, static_cast<size_t>(left_digits));
      out += '.';
      out.append(digits, static_cast<size_t>(left_digits));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = left_digits - 1;
    out += fmt::format("E{}{}", e < 0 ? '-' : '+', std::abs(e));
  }
  return out;
}

__int128 decimal_unscaled(const Cells& c, duckdb_type internal, idx_t row) {
  switch (internal) {
    case DUCKDB_TYPE_SMALLINT: return static_cast<int16_t*>(c.data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<int32_t*>(c.data)[row];
    case DUCKDB_TYPE_BIGINT: return static_cast<int64_t*>(c.data)[row];
    default: return hugeint_of(static_cast<duckdb_hugeint*>(c.data)[row]);
  }
}

// Python's str(datetime.time).
std::string time_text(int64_t micros) {
  const int64_t secs = micros / 1'000'000;
  const int64_t frac = micros % 1'000'000;
  std::string out = fmt::format("{:02d}:{:02d}:{:02d}", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) out += fmt::format(".{:06d}", frac);
  return out;
}

std::string enum_text(const Cells& c, const TypeTree& t, idx_t row) {
  uint32_t index = 0;
  switch (t.internal) {
    case DUCKDB_TYPE_UTINYINT: index = static_cast<uint8_t*>(c.data)[row]; break;
    case DUCKDB_TYPE_USMALLINT: index = static_cast<uint16_t*>(c.data)[row]; break;
    default: index = static_cast<uint32_t*>(c.data)[row]; break;
  }
  return index < t.names.size() ? t.names[index] : std::string();
}

Value read_value(duckdb_vector v, const TypeTree& t, idx_t row, const std::string& column) {
  const Cells c = cells_of(v);
  if (t.id == DUCKDB_TYPE_SQLNULL || !c.valid(row)) return Value();
  if (is_integer_type(t.id)) return Value(integer_at(c, t.id, row, column));
  if (is_timestamp(t.id)) {
    return Value(Timestamp{timestamp_ns(static_cast<int64_t*>(c.data)[row], units_per_second(t.id), column)});
  }
  switch (t.id) {
    case DUCKDB_TYPE_BOOLEAN: return Value(static_cast<bool*>(c.data)[row]);
    case DUCKDB_TYPE_FLOAT: return Value(widen_float(static_cast<float*>(c.data)[row]));
    case DUCKDB_TYPE_DOUBLE: return Value(static_cast<double*>(c.data)[row]);
    case DUCKDB_TYPE_DATE: return Value(Date{static_cast<int32_t*>(c.data)[row]});
    case DUCKDB_TYPE_TIME: return Value(time_text(static_cast<int64_t*>(c.data)[row]));
    case DUCKDB_TYPE_VARCHAR: return Value(string_at(c, row));
    case DUCKDB_TYPE_BLOB: return Value(Bytes{std::string(string_at(c, row))});
    case DUCKDB_TYPE_DECIMAL: return Value(Decimal{decimal_text(decimal_unscaled(c, t.internal, row), t.scale)});
    case DUCKDB_TYPE_ENUM: return Value(enum_text(c, t, row));
    case DUCKDB_TYPE_LIST: {
      const auto& entry = static_cast<duckdb_list_entry*>(c.data)[row];
      duckdb_vector child = duckdb_list_vector_get_child(v);
      Value::List items;
      items.reserve(entry.length);
      for (idx_t i = entry.offset; i < entry.offset + entry.length; ++i) {
        items.push_back(read_value(child, t.children[0], i, column));
      }
      return Value(std::move(items));
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_vector child = duckdb_array_vector_get_child(v);
      Value::List items;
      items.reserve(t.array_size);
      for (idx_t i = row * t.array_size; i < (row + 1) * t.array_size; ++i) {
        items.push_back(read_value(child, t.children[0], i, column));
      }
      return Value(std::move(items));
    }
    case DUCKDB_TYPE_MAP: {
      const auto& entry = static_cast<duckdb_list_entry*>(c.data)[row];
      duckdb_vector entries = duckdb_list_vector_get_child(v);
      duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(entries, 1);
      Value::Map map;
      map.reserve(entry.length);
      for (idx_t i = entry.offset; i < entry.offset + entry.length; ++i) {
        map.emplace_back(read_value(keys, t.children[0], i, column),
                         read_value(values, t.children[1], i, column));
      }
      return Value(std::move(map));
    }
    case DUCKDB_TYPE_STRUCT: {
      Value::Map fields;
      fields.reserve(t.children.size());
      for (idx_t k = 0; k < t.children.size(); ++k) {
        fields.emplace_back(Value(t.names[k]),
                            read_value(duckdb_struct_vector_get_child(v, k), t.children[k], row, column));
      }
      return Value(std::move(fields));
    }
    default:
      throw TypeError(fmt::format("Unsupported engine type {} of column '{}'", type_name(t.id), column));
  }
}

// ---- whole columns ---------------------------------------------------------------------------

// Collects one result column chunk by chunk; the dtype is settled at the end, when it is
// known whether NULLs occurred.
class ColumnReader {
 public:
  ColumnReader(std::string name, TypeTree type) : name_(std::move(name)), type_(std::move(type)) {}

  void reserve(size_t rows) {
    const duckdb_type id = type_.id;
    if (is_integer_type(id) || is_timestamp(id)) ints_.reserve(rows);
    else if (id == DUCKDB_TYPE_DOUBLE || id == DUCKDB_TYPE_FLOAT) floats_.reserve(rows);
    else if (id == DUCKDB_TYPE_BOOLEAN) bools_.reserve(rows);
    else objects_.reserve(rows);
  }

  void append(duckdb_vector v, idx_t count) {
    const Cells c = cells_of(v);
    const duckdb_type id = type_.id;
    if (is_integer_type(id)) {
      read_integers(c, count);
    } else if (is_timestamp(id)) {
      const int64_t per_second = units_per_second(id);
      const auto* data = static_cast<int64_t*>(c.data);
      for (idx_t row = 0; row < count; ++row) {
        ints_.push_back(c.valid(row) ? timestamp_ns(data[row], per_second, name_) : Timestamp::NAT);
      }
    } else if (id == DUCKDB_TYPE_DOUBLE) {
      const auto* data = static_cast<double*>(c.data);
      for (idx_t row = 0; row < count; ++row) {
        floats_.push_back(c.valid(row) ? data[row] : std::numeric_limits<double>::quiet_NaN());
      }
    } else if (id == DUCKDB_TYPE_FLOAT) {
      const auto* data = static_cast<float*>(c.data);
      for (idx_t row = 0; row < count; ++row) {
        floats_.push_back(c.valid(row) ? widen_float(data[row]) : std::numeric_limits<double>::quiet_NaN());
      }
    } else if (id == DUCKDB_TYPE_BOOLEAN) {
      const auto* data = static_cast<bool*>(c.data);
      for (idx_t row = 0; row < count; ++row) {
        if (c.valid(row)) {
          bools_.push_back(data[row] ? 1 : 0);
        } else {
          null_rows_.push_back(rows_ + row);
          bools_.push_back(0);
        }
      }
    } else if (id == DUCKDB_TYPE_VARCHAR) {
      for (idx_t row = 0; row < count; ++row) {
        if (c.valid(row)) objects_.emplace_back(string_at(c, row));
        else objects_.emplace_back();
      }
    } else {
      for (idx_t row = 0; row < count; ++row) objects_.push_back(read_value(v, type_, row, name_));
    }
    rows_ += count;
  }

  Series finish() {
    const duckdb_type id = type_.id;
    if (is_integer_type(id)) {
      if (null_rows_.empty()) return Series::int64(std::move(name_), std::move(ints_));
      // An integer column with NULLs becomes float64 with NaN, as pandas has no missing int.
      std::vector<double> values(ints_.begin(), ints_.end());
      for (const size_t row : null_rows_) values[row] = std::numeric_limits<double>::quiet_NaN();
      return Series::float64(std::move(name_), std::move(values));
    }
    if (is_timestamp(id)) return Series::datetime64(std::move(name_), std::move(ints_));
    if (id == DUCKDB_TYPE_DOUBLE || id == DUCKDB_TYPE_FLOAT) {
      return Series::float64(std::move(name_), std::move(floats_));
    }
    if (id == DUCKDB_TYPE_BOOLEAN) {
      if (null_rows_.empty()) return Series::boolean(std::move(name_), std::move(bools_));
      // A boolean column with NULLs becomes object: True, False and None.
      std::vector<Value> values;
      values.reserve(bools_.size());
      for (const uint8_t b : bools_) values.emplace_back(b != 0);
      for (const size_t row : null_rows_) values[row] = Value();
      return Series::object(std::move(name_), std::move(values));
    }
    return Series::object(std::move(name_), std::move(objects_));
  }

 private:
  template <class T>
  void read_plain(const Cells& c, idx_t count) {
    const auto* data = static_cast<const T*>(c.data);
    if (c.validity == nullptr) {
      ints_.insert(ints_.end(), data, data + count);
      return;
    }
    const size_t base = ints_.size();
    ints_.resize(base + count);
    int64_t* out = ints_.data() + base;
    for (idx_t row = 0; row < count; ++row) {
      if (c.valid(row)) {
        out[row] = static_cast<int64_t>(data[row]);
      } else {
        null_rows_.push_back(rows_ + row);
        out[row] = 0;
      }
    }
  }

  void read_integers(const Cells& c, idx_t count) {
    switch (type_.id) {
      case DUCKDB_TYPE_TINYINT: return read_plain<int8_t>(c, count);
      case DUCKDB_TYPE_SMALLINT: return read_plain<int16_t>(c, count);
      case DUCKDB_TYPE_INTEGER: return read_plain<int32_t>(c, count);
      case DUCKDB_TYPE_BIGINT: return read_plain<int64_t>(c, count);
      case DUCKDB_TYPE_UTINYINT: return read_plain<uint8_t>(c, count);
      case DUCKDB_TYPE_USMALLINT: return read_plain<uint16_t>(c, count);
      case DUCKDB_TYPE_UINTEGER: return read_plain<uint32_t>(c, count);
      default:
        // Wider than int64: checked value by value.
        for (idx_t row = 0; row < count; ++row) {
          if (c.valid(row)) {
            ints_.push_back(integer_at(c, type_.id, row, name_));
          } else {
            null_rows_.push_back(rows_ + row);
            ints_.push_back(0);
          }
        }
    }
  }

  std::string name_;
  TypeTree type_;
  size_t rows_ = 0;
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
  std::vector<uint8_t> bools_;
  std::vector<Value> objects_;
  std::vector<size_t> null_rows_;
};

}  // namespace

Frame frame_from_duckdb_result(duckdb_result* result) {
  if (const char* error = duckdb_result_error(result)) throw SQLError(error, {});
  const idx_t count = duckdb_column_count(result);
  std::vector<ColumnReader> readers;
  readers.reserve(count);
  for (idx_t c = 0; c < count; ++c) {
    const char* name = duckdb_column_name(result, c);
    std::string column = name ? name : "";
    TypeTree type = describe_owned(duckdb_column_logical_type(result, c));
    check_supported(type, column);
    readers.emplace_back(std::move(column), std::move(type));
  }
  if (!duckdb_result_is_streaming(*result)) {
    // A materialized result knows its size: fill each column without regrowing it.
    const idx_t rows = duckdb_row_count(result);
    for (ColumnReader& reader : readers) reader.reserve(rows);
  }
  while (const DataChunk chunk{duckdb_fetch_chunk(*result)}) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk.get());
    for (idx_t c = 0; c < count; ++c) readers[c].append(duckdb_data_chunk_get_vector(chunk.get(), c), rows);
  }
  // A streaming result that fails while it runs ends its chunks early and carries the error.
  if (const char* error = duckdb_result_error(result)) throw SQLError(error, {});
  std::vector<Series> columns;
  columns.reserve(count);
  for (ColumnReader& reader : readers) columns.push_back(reader.finish());
  return Frame(std::move(columns));
}

std::size_t frames_from_duckdb_result(duckdb_result* result, std::size_t rows_per_frame,
                                      const std::function<void(const Frame&)>& use) {
  if (const char* error = duckdb_result_error(result)) throw SQLError(error, {});
  const idx_t count = duckdb_column_count(result);
  std::vector<std::string> names;
  std::vector<TypeTree> types;
  for (idx_t c = 0; c < count; ++c) {
    const char* name = duckdb_column_name(result, c);
    names.emplace_back(name ? name : "");
    types.push_back(describe_owned(duckdb_column_logical_type(result, c)));
    check_supported(types.back(), names.back());
  }
  std::vector<ColumnReader> readers;
  std::size_t pending = 0;
  std::size_t total = 0;
  const auto start = [&] {
    readers.clear();
    for (idx_t c = 0; c < count; ++c) readers.emplace_back(names[c], types[c]);
    pending = 0;
  };
  const auto hand_on = [&] {
    std::vector<Series> columns;
    columns.reserve(count);
    for (ColumnReader& reader : readers) columns.push_back(reader.finish());
    use(Frame(std::move(columns)));
    start();
  };
  start();
  while (const DataChunk chunk{duckdb_fetch_chunk(*result)}) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk.get());
    for (idx_t c = 0; c < count; ++c) readers[c].append(duckdb_data_chunk_get_vector(chunk.get(), c), rows);
    pending += rows;
    total += rows;
    if (pending >= rows_per_frame) hand_on();
  }
  if (const char* error = duckdb_result_error(result)) throw SQLError(error, {});
  if (pending > 0) hand_on();
  return total;
}

Frame frame_from_duckdb_query(duckdb_connection connection, const std::string& sql) {
  QueryResult result = run_statement(connection, sql);
  return frame_from_duckdb_result(result.get());
}

}  // namespace torma::engine
