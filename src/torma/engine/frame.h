#pragma once
// The in-memory table of sampled rows: columnar, with pandas' dtypes and pandas' rules for
// missing values, so that type detection, pruning and CSV output see what pandas would.
//
// dtypes and what each column stores:
//   int64           std::vector<int64_t>, never missing
//   float64         std::vector<double>, NaN is missing
//   bool            std::vector<uint8_t> (0/1), never missing
//   datetime64[ns]  std::vector<int64_t> nanoseconds since the epoch, NaT (INT64_MIN) is missing
//   object          std::vector<Value>, None, NaN and NaT values are missing
//
// Everywhere below "missing" means None, NaN or NaT, and all missing values count as one and
// the same value (pandas groups them together: nunique(dropna=false) counts them once).
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace torma::engine {

enum class DType : uint8_t { INT64, FLOAT64, BOOL, DATETIME64, OBJECT };

// pandas' name of the dtype: "int64", "float64", "bool", "datetime64[ns]", "object".
std::string_view dtype_name(DType dtype);

// A point in time without zone (pandas Timestamp / Python datetime), in nanoseconds since
// 1970-01-01 00:00:00. NaT is the missing timestamp.
struct Timestamp {
  static constexpr int64_t NAT = std::numeric_limits<int64_t>::min();
  int64_t ns = NAT;
  bool is_nat() const { return ns == NAT; }
  friend bool operator==(Timestamp, Timestamp) = default;
};

// A calendar date (Python datetime.date), in days since 1970-01-01.
struct Date {
  int32_t days = 0;
  friend bool operator==(Date, Date) = default;
};

// An exact decimal number (Python decimal.Decimal) held as its text, e.g. "1.50" or "1E-7",
// as Python's str() writes it.
struct Decimal {
  std::string text;
};

// A byte string (Python bytes).
struct Bytes {
  std::string data;
};

// One cell of an object column, or a value taken out of any column.
//
// Equality and hashing follow what pandas does when it groups values: numbers compare by
// value across kinds (True == 1 == 1.0 == Decimal("1")), texts by their bytes, lists element
// by element, maps as Python dicts (order-insensitive); all missing values are equal to each
// other. Unlike pandas, lists and maps are hashable, so nunique and friends work on them.
class Value {
 public:
  using List = std::vector<Value>;
  // Entries in the engine's order, as a Python dict keeps them.
  using Map = std::vector<std::pair<Value, Value>>;

  enum class Kind : uint8_t {
    NONE, BOOL, INT, FLOAT, STRING, BYTES, DECIMAL, TIMESTAMP, DATE, LIST, MAP
  };

  Value() = default;  // None
  Value(std::nullptr_t) {}  // None
  Value(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Decimal v) : v_(std::move(v)) {}
  Value(Timestamp v) : v_(v) {}
  Value(Date v) : v_(v) {}
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // None, a NaN float or a NaT timestamp.
  bool is_missing() const;

  // Typed access; TypeError when the value is of another kind.
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  const std::string& as_string() const;
  const Bytes& as_bytes() const;
  const Decimal& as_decimal() const;
  Timestamp as_timestamp() const;
  Date as_date() const;
  const List& as_list() const;
  const Map& as_map() const;

  friend bool operator==(const Value& a, const Value& b);
  size_t hash() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Decimal, Timestamp,
               Date, std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

struct ValueHash {
  size_t operator()(const Value& v) const { return v.hash(); }
};

// Python's str() of the value: None -> "None", 1.0 -> "1.0", 1e16 -> "1e+16", NaN -> "nan",
// True -> "True", a timestamp -> "2020-01-01 00:00:00" (pandas Timestamp), NaT -> "NaT",
// a date -> "2020-01-01", a list -> "[1, 'a', None]", a map -> "{'a': 1}", bytes -> "b'ab'".
std::string py_str(const Value& value);
// Python's repr(): as py_str, except texts are quoted ("'a'") and bytes, decimals, dates and
// timestamps show their constructor form (Decimal('1.50'), datetime.date(2020, 1, 1)).
std::string py_repr(const Value& value);

// One count of Series::value_counts.
struct ValueCount {
  Value value;
  int64_t count = 0;
  friend bool operator==(const ValueCount&, const ValueCount&) = default;
};

// One named column (a pandas Series).
class Series {
 public:
  Series() : Series("", DType::OBJECT) { set_data(std::vector<Value>{}); }  // empty object column without a name
  static Series int64(std::string name, std::vector<int64_t> values);
  static Series float64(std::string name, std::vector<double> values);
  static Series boolean(std::string name, std::vector<uint8_t> values);
  // Nanoseconds since the epoch; Timestamp::NAT for missing.
  static Series datetime64(std::string name, std::vector<int64_t> ns);
  static Series object(std::string name, std::vector<Value> values);

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  DType dtype() const { return dtype_; }
  size_t size() const;

  // Raw storage of the column's dtype; TypeError for another dtype.
  const std::vector<int64_t>& int64_values() const;       // int64 and datetime64[ns]
  const std::vector<double>& float64_values() const;
  const std::vector<uint8_t>& bool_values() const;
  const std::vector<Value>& object_values() const;

  // The cell at `row` as a value (int64 -> INT, float64 -> FLOAT, bool -> BOOL,
  // datetime64 -> TIMESTAMP); IndexError past the end.
  Value at(size_t row) const;
  bool is_missing(size_t row) const;  // row < size(), unchecked

  // bool Series of the same name: true where missing (isnull) / not missing (notnull).
  Series isnull() const;
  Series notnull() const;

  // Number of distinct values; with dropna false the missing values add one.
  int64_t nunique(bool dropna = true) const;
  // Distinct values with their counts, most frequent first; equal counts keep the order in
  // which their values first appear. With dropna false the missing values are one entry.
  std::vector<ValueCount> value_counts(bool dropna = true) const;
  // Distinct values in order of first appearance, missing included once (as pandas does);
  // use dropna().unique() for the non-missing ones.
  std::vector<Value> unique() const;

  // Median of the non-missing values as a double; NaN when there is none. int64, float64
  // and bool columns only (TypeError otherwise).
  double median() const;

  // A copy without the missing cells (same dtype, same name).
  Series dropna() const;
  // The first n cells (all when fewer).
  Series head(size_t n) const;
  // Conversion to another dtype, cell by cell as numpy's astype does it:
  //   to object: every dtype, cells as at() gives them;
  //   to float64: int64, bool, and object cells by Python's float(): None -> NaN, numbers,
  //     texts and bytes as float(text) reads them (ValueError "could not convert string to
  //     float: '<text>'"), other kinds TypeError;
  //   to int64: bool, float64 truncated (ValueError for NaN or inf), and object cells by
  //     Python's int(): numbers truncated, texts as int(text) reads them (ValueError
  //     "invalid literal for int() with base 10: '<text>'"), None and other kinds TypeError,
  //     values beyond int64 an error of kind "OverflowError";
  //   to its own dtype: a copy.
  // Other conversions raise TypeError.
  Series astype(DType dtype) const;
  // astype(str): an object column of every cell's text, missing ones included ("None",
  // "nan", "NaT"); a datetime64[ns] column is written as to_csv writes it.
  Series astype_str() const;

  // ---- Operations of feature pruning (series_ops.cpp) ----
  // The cells at the given rows, in that order (rows may repeat); IndexError past the end.
  Series take(const std::vector<size_t>& rows) const;
  // pandas' quantile(q): linear interpolation between the sorted non-missing values at
  // (n - 1) * q; NaN when no value is left. int64, float64 and bool columns only (TypeError).
  double quantile(double q) const;
  // pandas' equals: the same dtype and the same cells in the same rows, missing equal to
  // missing (the names are not compared).
  bool equals(const Series& other) const;
  // astype(float64), or astype_str() when that conversion raises ValueError or TypeError:
  // equal numbers held as integers, floats, flags or numeric texts become equal columns.
  Series as_float64_or_text() const;
  // One stable 64-bit hash per cell (the same cell value gives the same hash in every run and
  // process): object cells by kind and content, NaN and -0.0 canonicalised, missing cells one
  // code of their own.
  std::vector<uint64_t> hash_values() const;
  // A 128-bit digest of the column's contents in row order: of the raw 8-byte cells for
  // numeric dtypes (NaN and -0.0 canonicalised), of hash_values() for object columns. Equal
  // columns of one dtype have equal digests; the row order, the name and the dtype's bytes
  // count (int64 1 and float64 1.0 differ).
  std::pair<uint64_t, uint64_t> content_digest() const;
  // The column with list and map cells written as Python's json.dumps writes them (keys as
  // their text form), so they compare and hash as texts; other cells unchanged. Columns of
  // other dtypes come back as they are.
  Series nested_as_json() const;

 private:
  using Storage = std::variant<std::vector<int64_t>, std::vector<double>, std::vector<uint8_t>, std::vector<Value>>;
  Series(std::string name, DType dtype) : name_(std::move(name)), dtype_(dtype) {}
  // Takes the cells; what they hold is counted in the memory ledger (memory_ledger.h) while
  // any series shares them.
  void set_data(Storage values);
  friend class Frame;
  std::string name_;
  DType dtype_ = DType::OBJECT;
  // The cells, never changed once set: copies of a series (renamed, selected into another
  // frame, kept as they are by a conversion) share them, so a frame's copy costs its column
  // names, not its rows. Never null.
  std::shared_ptr<const Storage> data_;
};

// A table of equally long named columns (a pandas DataFrame with its default index).
// Duplicate column names are allowed, as a query may return them; access by name then gives
// the first column of that name.
class Frame {
 public:
  Frame() = default;
  // ValueError when the columns differ in length.
  explicit Frame(std::vector<Series> columns);

  // Column names in order.
  std::vector<std::string> columns() const;
  size_t num_columns() const { return columns_.size(); }
  size_t num_rows() const { return rows_; }
  // (rows, columns), as pandas' shape.
  std::pair<size_t, size_t> shape() const { return {rows_, columns_.size()}; }
  // Number of cells (rows * columns), as pandas' size; len(df) is num_rows().
  size_t size() const { return rows_ * columns_.size(); }
  bool empty() const { return size() == 0; }

  bool has_column(std::string_view name) const;
  // KeyError naming the column when it is absent.
  const Series& operator[](std::string_view name) const;
  const Series& column(size_t index) const;  // IndexError past the end
  const std::vector<Series>& series() const { return columns_; }

  // df[name] = series: replaces the column of that name in place or appends it at the end.
  // ValueError when its length differs from the frame's rows (unless the frame has no
  // columns yet).
  void set_column(std::string_view name, Series series);

  // The first n rows.
  Frame head(size_t n) const;
  // The named columns in the given order (KeyError naming an absent one).
  Frame select(const std::vector<std::string>& names) const;
  // The given rows of every column, in that order.
  Frame take(const std::vector<size_t>& rows) const;
  // Removes the column of that name (the first, when names repeat); false when absent.
  bool drop(std::string_view name);
  // The rows in which no column is missing.
  Frame dropna() const;

  // pandas' to_csv(index=False) with its defaults: header line, "," separator, "\n" line
  // ends, missing as empty fields, cells as Python's str() writes them (floats in repr form,
  // True/False), datetime64[ns] columns as "YYYY-MM-DD" when every value is at midnight and
  // else as "YYYY-MM-DD HH:MM:SS" with the fraction digits the column needs (3, 6 or 9);
  // minimal quoting with doubled quotes: a field holding ",", a quote, "\n" or "\r" is
  // quoted, and so is a lone empty field of a one-column frame.
  void to_csv(std::ostream& out) const;
  std::string to_csv() const;
  // The bytes to_csv writes, without writing them.
  std::size_t csv_size() const;

 private:
  // Hands each record of to_csv (header first), with its line end, to `sink`.
  template <typename Sink>
  void csv_records(Sink&& sink) const;
  // Where the first column of each name is. Kept for frames of many columns only, whose names
  // would otherwise be searched from the start for each column a caller looks up; shared by
  // copies until one of them adds a column.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using NameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;
  static constexpr size_t kIndexedColumns = 32;
  const Series* find(std::string_view name) const;
  void index_names();

  std::vector<Series> columns_;
  size_t rows_ = 0;
  std::shared_ptr<const NameIndex> index_;
};

}  // namespace torma::engine
