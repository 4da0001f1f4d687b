#include "torma/engine/frame.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"
#include "torma/common/pynum.h"
#include "torma/common/pyrepr.h"
#include "torma/common/strings.h"
#include "torma/engine/frame_text.h"
#include "torma/engine/memory_ledger.h"

namespace torma::engine {

using common::IndexError;
using common::KeyError;
using common::TypeError;
using common::ValueError;

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::INT64: return "int64";
    case DType::FLOAT64: return "float64";
    case DType::BOOL: return "bool";
    case DType::DATETIME64: return "datetime64[ns]";
    case DType::OBJECT: return "object";
  }
  return "object";
}

// ---------------------------------------------------------------------------------------
// Value

namespace {

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::NONE: return "NoneType";
    case Value::Kind::BOOL: return "bool";
    case Value::Kind::INT: return "int";
    case Value::Kind::FLOAT: return "float";
    case Value::Kind::STRING: return "str";
    case Value::Kind::BYTES: return "bytes";
    case Value::Kind::DECIMAL: return "Decimal";
    case Value::Kind::TIMESTAMP: return "Timestamp";
    case Value::Kind::DATE: return "date";
    case Value::Kind::LIST: return "list";
    case Value::Kind::MAP: return "dict";
  }
  return "object";
}

[[noreturn]] void wrong_kind(Value::Kind have, const char* want) {
  throw TypeError(fmt::format("expected a value of type {}, got {}", want, kind_name(have)));
}

bool is_number(Value::Kind k) {
  return k == Value::Kind::BOOL || k == Value::Kind::INT || k == Value::Kind::FLOAT ||
         k == Value::Kind::DECIMAL;
}

// A number as an exact integer when it is one, else as a double.
struct Number {
  bool integral;
  int64_t i;
  double d;
};

Number from_double(double d) {
  // Integral doubles inside int64's range compare and hash as the integer they hold.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return {true, static_cast<int64_t>(d), d};
  }
  return {false, 0, d};
}

Number number_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::BOOL: return {true, v.as_bool() ? 1 : 0, v.as_bool() ? 1.0 : 0.0};
    case Value::Kind::INT: return {true, v.as_int(), static_cast<double>(v.as_int())};
    case Value::Kind::FLOAT: return from_double(v.as_float());
    default: return from_double(std::strtod(v.as_decimal().text.c_str(), nullptr));
  }
}

size_t mix(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

constexpr size_t MISSING_HASH = 0x6d697373696e67ULL;

}  // namespace

bool Value::is_missing() const {
  switch (kind()) {
    case Kind::NONE: return true;
    case Kind::FLOAT: return std::isnan(std::get<double>(v_));
    case Kind::TIMESTAMP: return std::get<Timestamp>(v_).is_nat();
    default: return false;
  }
}

bool Value::as_bool() const {
  if (kind() != Kind::BOOL) wrong_kind(kind(), "bool");
  return std::get<bool>(v_);
}
int64_t Value::as_int() const {
  if (kind() != Kind::INT) wrong_kind(kind(), "int");
  return std::get<int64_t>(v_);
}
double Value::as_float() const {
  if (kind() != Kind::FLOAT) wrong_kind(kind(), "float");
  return std::get<double>(v_);
}
const std::string& Value::as_string() const {
  if (kind() != Kind::STRING) wrong_kind(kind(), "str");
  return std::get<std::string>(v_);
}
const Bytes& Value::as_bytes() const {
  if (kind() != Kind::BYTES) wrong_kind(kind(), "bytes");
  return std::get<Bytes>(v_);
}
const Decimal& Value::as_decimal() const {
  if (kind() != Kind::DECIMAL) wrong_kind(kind(), "Decimal");
  return std::get<Decimal>(v_);
}
Timestamp Value::as_timestamp() const {
  if (kind() != Kind::TIMESTAMP) wrong_kind(kind(), "Timestamp");
  return std::get<Timestamp>(v_);
}
Date Value::as_date() const {
  if (kind() != Kind::DATE) wrong_kind(kind(), "date");
  return std::get<Date>(v_);
}
const Value::List& Value::as_list() const {
  if (kind() != Kind::LIST) wrong_kind(kind(), "list");
  return *std::get<std::shared_ptr<const List>>(v_);
}
const Value::Map& Value::as_map() const {
  if (kind() != Kind::MAP) wrong_kind(kind(), "dict");
  return *std::get<std::shared_ptr<const Map>>(v_);
}

bool operator==(const Value& a, const Value& b) {
  const bool am = a.is_missing(), bm = b.is_missing();
  if (am || bm) return am && bm;
  const Value::Kind ak = a.kind(), bk = b.kind();
  if (is_number(ak) && is_number(bk)) {
    const Number x = number_of(a), y = number_of(b);
    if (x.integral && y.integral) return x.i == y.i;
    if (x.integral != y.integral) return false;  // an integer never equals a fraction
    return x.d == y.d;
  }
  if (ak != bk) return false;
  switch (ak) {
    case Value::Kind::STRING: return a.as_string() == b.as_string();
    case Value::Kind::BYTES: return a.as_bytes().data == b.as_bytes().data;
    case Value::Kind::TIMESTAMP: return a.as_timestamp() == b.as_timestamp();
    case Value::Kind::DATE: return a.as_date() == b.as_date();
    case Value::Kind::LIST: return a.as_list() == b.as_list();
    case Value::Kind::MAP: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = std::find_if(y.begin(), y.end(), [&](const auto& e) { return e.first == key; });
        if (it == y.end() || !(it->second == value)) return false;
      }
      return true;
    }
    default: return false;
  }
}

size_t Value::hash() const {
  if (is_missing()) return MISSING_HASH;
  const Kind k = kind();
  if (is_number(k)) {
    const Number n = number_of(*this);
    if (n.integral) return std::hash<int64_t>{}(n.i);
    return std::hash<double>{}(n.d);
  }
  const size_t tag = static_cast<size_t>(k) * 0x100000001b3ULL;
  switch (k) {
    case Kind::STRING: return mix(tag, std::hash<std::string>{}(as_string()));
    case Kind::BYTES: return mix(tag, std::hash<std::string>{}(as_bytes().data));
    case Kind::TIMESTAMP: return mix(tag, std::hash<int64_t>{}(as_timestamp().ns));
    case Kind::DATE: return mix(tag, std::hash<int32_t>{}(as_date().days));
    case Kind::LIST: {
      size_t h = tag;
      for (const Value& e : as_list()) h = mix(h, e.hash());
      return h;
    }
    case Kind::MAP: {
      // Order-insensitive, as dict equality is.
      size_t h = 0;
      for (const auto& [key, value] : as_map()) h += mix(key.hash(), value.hash());
      return mix(tag, h);
    }
    default: return tag;
  }
}

// ---------------------------------------------------------------------------------------
// Text forms

namespace {

void append_bytes_repr(std::string& out, const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = dq ? '"' : '\'';
  out += 'b';
  out += quote;
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) { out += '\\'; out += quote; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  out += quote;
}

void append_str(std::string& out, const Value& v, bool repr);

void append_repr(std::string& out, const Value& v) { append_str(out, v, true); }

void append_str(std::string& out, const Value& v, bool repr) {
  switch (v.kind()) {
    case Value::Kind::NONE: out += "None"; return;
    case Value::Kind::BOOL: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::INT: out += std::to_string(v.as_int()); return;
    case Value::Kind::FLOAT: out += common::py_float_repr(v.as_float()); return;
    case Value::Kind::STRING:
      if (repr) out += common::pyrepr_str(v.as_string());
      else out += v.as_string();
      return;
    case Value::Kind::BYTES: append_bytes_repr(out, v.as_bytes().data); return;
    case Value::Kind::DECIMAL:
      if (repr) out += "Decimal('" + v.as_decimal().text + "')";
      else out += v.as_decimal().text;
      return;
    case Value::Kind::TIMESTAMP: {
      const Timestamp t = v.as_timestamp();
      if (t.is_nat()) out += "NaT";
      else if (repr) out += "Timestamp('" + timestamp_text(t.ns) + "')";
      else out += timestamp_text(t.ns);
      return;
    }
    case Value::Kind::DATE: {
      const Civil c = civil_from_days(v.as_date().days);
      if (repr) out += fmt::format("datetime.date({}, {}, {})", c.year, c.month, c.day);
      else out += date_text(v.as_date().days);
      return;
    }
    case Value::Kind::LIST: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::MAP: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, key);
        out += ": ";
        append_repr(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Civil civil_from_days(int64_t z) {
  // Proleptic Gregorian calendar from days since 1970-01-01 (H. Hinnant's algorithm).
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d)};
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string date_text(int64_t days) {
  const Civil c = civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

namespace {
constexpr int64_t NS_PER_DAY = 86'400'000'000'000;

using torma::common::floor_div;
}  // namespace

std::string timestamp_text(int64_t ns, int fraction_digits) {
  const int64_t days = floor_div(ns, NS_PER_DAY);
  const int64_t in_day = ns - days * NS_PER_DAY;
  const int64_t secs = in_day / 1'000'000'000;
  const int64_t frac = in_day % 1'000'000'000;
  std::string out = date_text(days);
  out += fmt::format(" {:02d}:{:02d}:{:02d}", secs / 3600, secs / 60 % 60, secs % 60);
  int digits = fraction_digits;
  if (digits < 0) digits = frac == 0 ? 0 : (frac % 1000 == 0 ? 6 : 9);
  if (digits == 9) out += fmt::format(".{:09d}", frac);
  else if (digits == 6) out += fmt::format(".{:06d}", frac / 1000);
  else if (digits == 3) out += fmt::format(".{:03d}", frac / 1'000'000);
  return out;
}

std::string py_str(const Value& value) {
  std::string out;
  append_str(out, value, false);
  return out;
}

std::string py_repr(const Value& value) {
  std::string out;
  append_str(out, value, true);
  return out;
}

// ---------------------------------------------------------------------------------------
// Series

namespace {

template <class T>
const std::vector<T>& storage(const auto& data, DType have, const char* want) {
  if (const auto* p = std::get_if<std::vector<T>>(&data)) return *p;
  throw TypeError(fmt::format("a column of dtype {} holds no {} values", dtype_name(have), want));
}

// Distinct values of a column in order of first appearance: the first row and count of each,
// plus the count and first row of the missing cells.
struct Groups {
  std::vector<size_t> first_row;
  std::vector<int64_t> count;
  int64_t missing = 0;
  size_t first_missing = 0;
};

template <class Key, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>, class Data, class IsMissing,
          class KeyOf>
Groups group_by_key(const std::vector<Data>& data, IsMissing is_missing, KeyOf key_of) {
  Groups g;
  std::unordered_map<Key, size_t, Hash, Eq> index;
  for (size_t row = 0; row < data.size(); ++row) {
    if (is_missing(data[row])) {
      if (g.missing++ == 0) g.first_missing = row;
      continue;
    }
    auto [it, inserted] = index.try_emplace(key_of(data[row]), g.first_row.size());
    if (inserted) {
      g.first_row.push_back(row);
      g.count.push_back(1);
    } else {
      ++g.count[it->second];
    }
  }
  return g;
}

struct DerefHash {
  size_t operator()(const Value* v) const { return v->hash(); }
};
struct DerefEq {
  bool operator()(const Value* a, const Value* b) const { return *a == *b; }
};

// Object cells are keyed by their address, compared and hashed by value.
Groups group_objects(const std::vector<Value>& data) {
  return group_by_key<const Value*, DerefHash, DerefEq>(
      data, [](const Value& v) { return v.is_missing(); }, [](const Value& v) { return &v; });
}

uint64_t float_key(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one value
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

namespace {

// What a cell holds beyond its own bytes: a text's buffer when it is too long to be kept
// inside the string, a list's or map's entries.
std::int64_t heap_bytes(const std::string& text) {
  return text.capacity() > 15 ? static_cast<std::int64_t>(text.capacity() + 1) : 0;
}
std::int64_t heap_bytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::STRING: return heap_bytes(v.as_string());
    case Value::Kind::BYTES: return heap_bytes(v.as_bytes().data);
    case Value::Kind::DECIMAL: return heap_bytes(v.as_decimal().text);
    case Value::Kind::LIST: {
      std::int64_t n = static_cast<std::int64_t>(v.as_list().size() * sizeof(Value));
      for (const Value& item : v.as_list()) n += heap_bytes(item);
      return n;
    }
    case Value::Kind::MAP: {
      std::int64_t n = static_cast<std::int64_t>(v.as_map().size() * 2 * sizeof(Value));
      for (const auto& [key, item] : v.as_map()) n += heap_bytes(key) + heap_bytes(item);
      return n;
    }
    default: return 0;
  }
}

}  // namespace

void Series::set_data(Storage values) {
  const std::int64_t bytes = std::visit(
      [](const auto& v) {
        std::int64_t n = static_cast<std::int64_t>(v.capacity() * sizeof(v[0]));
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::vector<Value>>) {
          for (const Value& cell : v) n += heap_bytes(cell);
        }
        return n;
      },
      values);
  memory_ledger::add(bytes);
  data_ = std::shared_ptr<const Storage>(new Storage(std::move(values)), [bytes](const Storage* storage) {
    delete storage;
    memory_ledger::add(-bytes);
  });
}

Series Series::int64(std::string name, std::vector<int64_t> values) {
  Series s(std::move(name), DType::INT64);
  s.set_data(std::move(values));
  return s;
}
Series Series::float64(std::string name, std::vector<double> values) {
  Series s(std::move(name), DType::FLOAT64);
  s.set_data(std::move(values));
  return s;
}
Series Series::boolean(std::string name, std::vector<uint8_t> values) {
  for (uint8_t& b : values) b = b ? 1 : 0;
  Series s(std::move(name), DType::BOOL);
  s.set_data(std::move(values));
  return s;
}
Series Series::datetime64(std::string name, std::vector<int64_t> ns) {
  Series s(std::move(name), DType::DATETIME64);
  s.set_data(std::move(ns));
  return s;
}
Series Series::object(std::string name, std::vector<Value> values) {
  Series s(std::move(name), DType::OBJECT);
  s.set_data(std::move(values));
  return s;
}

size_t Series::size() const {
  return std::visit([](const auto& v) { return v.size(); }, *data_);
}

const std::vector<int64_t>& Series::int64_values() const {
  return storage<int64_t>(*data_, dtype_, "int64");
}
const std::vector<double>& Series::float64_values() const {
  return storage<double>(*data_, dtype_, "float64");
}
const std::vector<uint8_t>& Series::bool_values() const {
  return storage<uint8_t>(*data_, dtype_, "bool");
}
const std::vector<Value>& Series::object_values() const {
  return storage<Value>(*data_, dtype_, "object");
}

Value Series::at(size_t row) const {
  if (row >= size()) {
    throw IndexError(
        fmt::format("index {} is out of bounds for axis 0 with size {}", row, size()));
  }
  switch (dtype_) {
    case DType::INT64: return Value(std::get<0>(*data_)[row]);
    case DType::DATETIME64: return Value(Timestamp{std::get<0>(*data_)[row]});
    case DType::FLOAT64: return Value(std::get<1>(*data_)[row]);
    case DType::BOOL: return Value(std::get<2>(*data_)[row] != 0);
    case DType::OBJECT: return std::get<3>(*data_)[row];
  }
  return Value();
}

bool Series::is_missing(size_t row) const {
  switch (dtype_) {
    case DType::INT64:
    case DType::BOOL: return false;
    case DType::DATETIME64: return std::get<0>(*data_)[row] == Timestamp::NAT;
    case DType::FLOAT64: return std::isnan(std::get<1>(*data_)[row]);
    case DType::OBJECT: return std::get<3>(*data_)[row].is_missing();
  }
  return false;
}

Series Series::isnull() const {
  std::vector<uint8_t> mask(size());
  for (size_t row = 0; row < mask.size(); ++row) mask[row] = is_missing(row) ? 1 : 0;
  return boolean(name_, std::move(mask));
}

Series Series::notnull() const {
  std::vector<uint8_t> mask(size());
  for (size_t row = 0; row < mask.size(); ++row) mask[row] = is_missing(row) ? 0 : 1;
  return boolean(name_, std::move(mask));
}

namespace {
Groups groups_of(const Series& s) {
  switch (s.dtype()) {
    case DType::INT64:
      return group_by_key<int64_t>(
          s.int64_values(), [](int64_t) { return false; }, [](int64_t v) { return v; });
    case DType::DATETIME64:
      return group_by_key<int64_t>(
          s.int64_values(), [](int64_t v) { return v == Timestamp::NAT; },
          [](int64_t v) { return v; });
    case DType::FLOAT64:
      return group_by_key<uint64_t>(
          s.float64_values(), [](double v) { return std::isnan(v); }, float_key);
    case DType::BOOL:
      return group_by_key<uint8_t>(
          s.bool_values(), [](uint8_t) { return false; }, [](uint8_t v) { return v; });
    case DType::OBJECT: return group_objects(s.object_values());
  }
  return {};
}
}  // namespace

int64_t Series::nunique(bool dropna) const {
  const Groups g = groups_of(*this);
  return static_cast<int64_t>(g.first_row.size()) + (!dropna && g.missing > 0 ? 1 : 0);
}

std::vector<ValueCount> Series::value_counts(bool dropna) const {
  const Groups g = groups_of(*this);
  std::vector<ValueCount> out;
  out.reserve(g.first_row.size() + 1);
  const bool with_missing = !dropna && g.missing > 0;
  bool missing_placed = false;
  for (size_t i = 0; i < g.first_row.size(); ++i) {
    if (with_missing && !missing_placed && g.first_missing < g.first_row[i]) {
      out.push_back({at(g.first_missing), g.missing});
      missing_placed = true;
    }
    out.push_back({at(g.first_row[i]), g.count[i]});
  }
  if (with_missing && !missing_placed) out.push_back({at(g.first_missing), g.missing});
  std::stable_sort(out.begin(), out.end(),
                   [](const ValueCount& a, const ValueCount& b) { return a.count > b.count; });
  return out;
}

std::vector<Value> Series::unique() const {
  const Groups g = groups_of(*this);
  std::vector<Value> out;
  out.reserve(g.first_row.size() + 1);
  bool missing_placed = g.missing == 0;
  for (const size_t row : g.first_row) {
    if (!missing_placed && g.first_missing < row) {
      out.push_back(at(g.first_missing));
      missing_placed = true;
    }
    out.push_back(at(row));
  }
  if (!missing_placed) out.push_back(at(g.first_missing));
  return out;
}

double Series::median() const {
  std::vector<double> v;
  switch (dtype_) {
    case DType::INT64:
      v.assign(std::get<0>(*data_).begin(), std::get<0>(*data_).end());
      break;
    case DType::BOOL:
      v.assign(std::get<2>(*data_).begin(), std::get<2>(*data_).end());
      break;
    case DType::FLOAT64:
      v.reserve(size());
      for (const double d : std::get<1>(*data_)) {
        if (!std::isnan(d)) v.push_back(d);
      }
      break;
    default:
      throw TypeError(fmt::format("median of a column of dtype {}", dtype_name(dtype_)));
  }
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

namespace {
// Copy of the rows for which keep(row) holds, same name and dtype.
template <class Keep>
Series filter_rows(const Series& s, Keep keep, DType dtype, const auto& data) {
  return std::visit(
      [&](const auto& v) {
        std::remove_cvref_t<decltype(v)> out;
        for (size_t row = 0; row < v.size(); ++row) {
          if (keep(row)) out.push_back(v[row]);
        }
        switch (dtype) {
          case DType::INT64:
            if constexpr (std::is_same_v<decltype(out), std::vector<int64_t>>)
              return Series::int64(s.name(), std::move(out));
            break;
          case DType::DATETIME64:
            if constexpr (std::is_same_v<decltype(out), std::vector<int64_t>>)
              return Series::datetime64(s.name(), std::move(out));
            break;
          case DType::FLOAT64:
            if constexpr (std::is_same_v<decltype(out), std::vector<double>>)
              return Series::float64(s.name(), std::move(out));
            break;
          case DType::BOOL:
            if constexpr (std::is_same_v<decltype(out), std::vector<uint8_t>>)
              return Series::boolean(s.name(), std::move(out));
            break;
          case DType::OBJECT:
            if constexpr (std::is_same_v<decltype(out), std::vector<Value>>)
              return Series::object(s.name(), std::move(out));
            break;
        }
        throw TypeError("column storage does not match its dtype");
      },
      data);
}
}  // namespace

Series Series::dropna() const {
  return filter_rows(*this, [this](size_t row) { return !is_missing(row); }, dtype_, *data_);
}

Series Series::head(size_t n) const {
  return filter_rows(*this, [n](size_t row) { return row < n; }, dtype_, *data_);
}

namespace {

[[noreturn]] void overflow(const std::string& message) { throw common::Error(message, "OverflowError"); }

// A double truncated toward zero into int64, as int(float) does.
int64_t truncate_to_int(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) overflow("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    overflow("Python int too large to convert to C long");
  }
  return static_cast<int64_t>(t);
}

// Python's float(cell).
double py_float_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::NONE: return std::numeric_limits<double>::quiet_NaN();
    case Value::Kind::BOOL: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::INT: return static_cast<double>(v.as_int());
    case Value::Kind::FLOAT: return v.as_float();
    case Value::Kind::DECIMAL: return std::strtod(v.as_decimal().text.c_str(), nullptr);
    case Value::Kind::STRING:
    case Value::Kind::BYTES: {
      const std::string& text =
          v.kind() == Value::Kind::STRING ? v.as_string() : v.as_bytes().data;
      if (const auto d = common::try_py_float(text)) return *d;
      throw ValueError("could not convert string to float: " + py_repr(v));
    }
    default:
      throw TypeError(fmt::format("float() argument must be a string or a real number, not '{}'",
                                  kind_name(v.kind())));
  }
}

// Python's int(cell), limited to int64.
int64_t py_int_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::BOOL: return v.as_bool() ? 1 : 0;
    case Value::Kind::INT: return v.as_int();
    case Value::Kind::FLOAT: return truncate_to_int(v.as_float());
    case Value::Kind::DECIMAL:
      return truncate_to_int(std::strtod(v.as_decimal().text.c_str(), nullptr));
    case Value::Kind::STRING:
    case Value::Kind::BYTES: {
      const std::string& text =
          v.kind() == Value::Kind::STRING ? v.as_string() : v.as_bytes().data;
      const common::PyIntParse parsed = common::parse_py_int(text);
      if (parsed.status == common::PyIntStatus::Ok) return parsed.value;
      if (parsed.status == common::PyIntStatus::Overflow) {
        overflow("Python int too large to convert to C long");
      }
      throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
    }
    default:
      throw TypeError(fmt::format(
          "int() argument must be a string, a bytes-like object or a real number, not '{}'",
          kind_name(v.kind())));
  }
}

struct DatetimeFormat {
  bool dates_only = true;
  int digits = 0;
};

// How pandas writes a datetime64[ns] column as text: dates only when every value is at
// midnight, otherwise with as many fraction digits as the finest value needs.
DatetimeFormat datetime_format_of(const std::vector<int64_t>& ns) {
  DatetimeFormat f;
  for (const int64_t v : ns) {
    if (v == Timestamp::NAT) continue;
    const int64_t in_day = v - floor_div(v, NS_PER_DAY) * NS_PER_DAY;
    if (in_day != 0) f.dates_only = false;
    const int64_t frac = in_day % 1'000'000'000;
    if (frac % 1000 != 0) f.digits = 9;
    else if (frac % 1'000'000 != 0) f.digits = std::max(f.digits, 6);
    else if (frac != 0) f.digits = std::max(f.digits, 3);
  }
  return f;
}

std::string datetime_text(int64_t ns, const DatetimeFormat& f) {
  return f.dates_only ? date_text(floor_div(ns, NS_PER_DAY)) : timestamp_text(ns, f.digits);
}

}  // namespace

Series Series::astype(DType dtype) const {
  if (dtype == dtype_) return *this;
  const size_t n = size();
  if (dtype == DType::OBJECT) {
    std::vector<Value> out;
    out.reserve(n);
    for (size_t row = 0; row < n; ++row) out.push_back(at(row));
    return object(name_, std::move(out));
  }
  if (dtype == DType::FLOAT64 && dtype_ != DType::DATETIME64) {
    std::vector<double> out;
    out.reserve(n);
    if (dtype_ == DType::OBJECT) {
      for (const Value& v : std::get<3>(*data_)) out.push_back(py_float_of(v));
    } else if (dtype_ == DType::INT64) {
      for (const int64_t v : std::get<0>(*data_)) out.push_back(static_cast<double>(v));
    } else {
      for (const uint8_t v : std::get<2>(*data_)) out.push_back(v);
    }
    return float64(name_, std::move(out));
  }
  if (dtype == DType::INT64 && dtype_ != DType::DATETIME64) {
    std::vector<int64_t> out;
    out.reserve(n);
    if (dtype_ == DType::OBJECT) {
      for (const Value& v : std::get<3>(*data_)) out.push_back(py_int_of(v));
    } else if (dtype_ == DType::FLOAT64) {
      for (const double v : std::get<1>(*data_)) {
        if (!std::isfinite(v)) {
          throw ValueError("Cannot convert non-finite values (NA or inf) to integer");
        }
        out.push_back(truncate_to_int(v));
      }
    } else {
      for (const uint8_t v : std::get<2>(*data_)) out.push_back(v);
    }
    return int64(name_, std::move(out));
  }
  throw TypeError(fmt::format("Cannot convert a column of dtype {} to dtype {}",
                              dtype_name(dtype_), dtype_name(dtype)));
}

Series Series::astype_str() const {
  std::vector<Value> out;
  out.reserve(size());
  if (dtype_ == DType::DATETIME64) {
    const auto& ns = std::get<0>(*data_);
    const DatetimeFormat f = datetime_format_of(ns);
    for (const int64_t v : ns) out.emplace_back(v == Timestamp::NAT ? "NaT" : datetime_text(v, f));
  } else {
    for (size_t row = 0; row < size(); ++row) out.emplace_back(py_str(at(row)));
  }
  return object(name_, std::move(out));
}

// ---------------------------------------------------------------------------------------
// Frame

Frame::Frame(std::vector<Series> columns) : columns_(std::move(columns)) {
  rows_ = columns_.empty() ? 0 : columns_.front().size();
  for (const Series& s : columns_) {
    if (s.size() != rows_) {
      throw ValueError(fmt::format("Length of values ({}) does not match length of index ({})",
                                   s.size(), rows_));
    }
  }
  index_names();
}

void Frame::index_names() {
  if (columns_.size() < kIndexedColumns) {
    index_.reset();
    return;
  }
  auto index = std::make_shared<NameIndex>();
  index->reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) index->try_emplace(columns_[i].name(), i);
  index_ = std::move(index);
}

const Series* Frame::find(std::string_view name) const {
  if (index_) {
    const auto it = index_->find(name);
    return it == index_->end() ? nullptr : &columns_[it->second];
  }
  for (const Series& s : columns_) {
    if (s.name() == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> Frame::columns() const {
  std::vector<std::string> names;
  names.reserve(columns_.size());
  for (const Series& s : columns_) names.push_back(s.name());
  return names;
}

bool Frame::has_column(std::string_view name) const { return find(name) != nullptr; }

const Series& Frame::operator[](std::string_view name) const {
  if (const Series* s = find(name)) return *s;
  throw KeyError(std::string(name));
}

const Series& Frame::column(size_t index) const {
  if (index >= columns_.size()) {
    throw IndexError(fmt::format("column index {} is out of bounds for {} columns", index,
                                 columns_.size()));
  }
  return columns_[index];
}

void Frame::set_column(std::string_view name, Series series) {
  if (!columns_.empty() && series.size() != rows_) {
    throw ValueError(fmt::format("Length of values ({}) does not match length of index ({})",
                                 series.size(), rows_));
  }
  series.set_name(std::string(name));
  if (columns_.empty()) rows_ = series.size();
  if (const Series* s = find(name)) {
    columns_[static_cast<size_t>(s - columns_.data())] = std::move(series);
    return;
  }
  columns_.push_back(std::move(series));
  if (!index_) {
    if (columns_.size() >= kIndexedColumns) index_names();
    return;
  }
  auto index = index_.use_count() == 1 ? std::const_pointer_cast<NameIndex>(index_) : std::make_shared<NameIndex>(*index_);
  index->try_emplace(columns_.back().name(), columns_.size() - 1);
  index_ = std::move(index);
}

Frame Frame::head(size_t n) const {
  std::vector<Series> out;
  out.reserve(columns_.size());
  for (const Series& s : columns_) out.push_back(s.head(n));
  return Frame(std::move(out));
}

Frame Frame::dropna() const {
  std::vector<uint8_t> keep(rows_, 1);
  for (const Series& s : columns_) {
    for (size_t row = 0; row < rows_; ++row) {
      if (keep[row] && s.is_missing(row)) keep[row] = 0;
    }
  }
  std::vector<Series> out;
  out.reserve(columns_.size());
  for (const Series& s : columns_) {
    out.push_back(filter_rows(s, [&](size_t row) { return keep[row] != 0; }, s.dtype_, *s.data_));
  }
  return Frame(std::move(out));
}

namespace {

void write_field(std::string& line, std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
    line += field;
  } else {
    line += common::quote_doubling(field, '"');
  }
}

// A record of a single empty field is written as "" so that it is not an empty line.
void end_record(std::string& line, size_t fields) {
  if (fields == 1 && line.empty()) line = "\"\"";
  line += '\n';
}

}  // namespace

template <typename Sink>
void Frame::csv_records(Sink&& sink) const {
  std::string line;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (c > 0) line += ',';
    write_field(line, columns_[c].name());
  }
  end_record(line, columns_.size());
  sink(line);
  line.clear();

  std::vector<DatetimeFormat> formats(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].dtype() == DType::DATETIME64) {
      formats[c] = datetime_format_of(columns_[c].int64_values());
    }
  }
  std::string text;
  char digits[24];
  for (size_t row = 0; row < rows_; ++row) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c > 0) line += ',';
      const Series& s = columns_[c];
      if (s.is_missing(row)) continue;
      switch (s.dtype()) {
        case DType::INT64: {
          const auto end = std::to_chars(digits, digits + sizeof digits, s.int64_values()[row]).ptr;
          line.append(digits, end);
          break;
        }
        case DType::FLOAT64: common::append_py_float_repr(line, s.float64_values()[row]); break;
        case DType::BOOL: line += s.bool_values()[row] ? "True" : "False"; break;
        case DType::DATETIME64: line += datetime_text(s.int64_values()[row], formats[c]); break;
        case DType::OBJECT:
          text = py_str(s.object_values()[row]);
          write_field(line, text);
          break;
      }
    }
    end_record(line, columns_.size());
    sink(line);
    line.clear();
  }
}

void Frame::to_csv(std::ostream& out) const {
  csv_records([&](const std::string& record) { out << record; });
}

std::size_t Frame::csv_size() const {
  std::size_t size = 0;
  csv_records([&](const std::string& record) { size += record.size(); });
  return size;
}

std::string Frame::to_csv() const {
  std::ostringstream out;
  to_csv(out);
  return out.str();
}

}  // namespace torma::engine
