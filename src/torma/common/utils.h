#pragma once
// Helpers shared by the table model, the SQL builder, the tools and the jobs: identifier and
// literal quoting for Spark SQL, the hex-encoded name pieces, class ancestry tests for the tool
// registry, unique ids, the processor count, profiling-metadata readers, the engine session
// defaults and per-object memoisation.
//
// The window texts (`get_fdw_string`, `get_largest_fdw`) need `Duration` and therefore live
// with it in torma/vex/duration/duration.h.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torma/common/json.h"

namespace torma::common {

// ---- Spark SQL quoting ------------------------------------------------------------------

// `name` as one backtick-quoted Spark identifier, embedded backticks doubled: "a`b" gives
// "`a``b`". Text that already is a quoted identifier, or a dot-separated chain of them such as
// "`a`.`b`", is returned unchanged, so the function is idempotent; any other text, whatever it
// holds, becomes a single identifier that never closes its quotes early.
std::string sql_escape_string(std::string_view name);

// Whether `text` is one or more well-formed backtick-quoted identifiers joined by ".".
bool is_escaped_identifier(std::string_view text);

// The body of a Spark string literal: placed between single quotes it denotes `text`.
// Backslashes and single quotes are escaped with a backslash, and a NUL character is written
// \u0000 (a NUL in the statement text would end it early for the engine).
std::string escape_single_quote_string(std::string_view text);

// `text` as one Spark SQL string literal, quotes included: the one writer of literals that
// carry data values or formats into generated Spark SQL.
std::string spark_string_literal(std::string_view text);

// ---- Relationships and null markers -------------------------------------------------------

// Whether a relationship kind is the collection (one-to-many) kind; false for any other text,
// the empty text (no kind) included.
bool is_collection_relationship(std::string_view rel_type);

// Texts that stand for a missing value, as regular-expression alternatives (PCRE2 syntax, already
// escaped) to be joined with "|" into one pattern. The markers pandas reads as missing.
extern const std::vector<std::string> NULL_VALUES;

// ---- Hex-encoded name pieces ---------------------------------------------------------------
// A piece is a lower-case kind letter, "{", the UTF-8 bytes of the text as lower-case hex
// digits, and "}": the column name abc is c{616263}. The empty text encodes as the empty text
// (an empty piece would not be recognised as one).

std::string hex_encode_table_name(std::string_view text);   // t{...}
std::string hex_encode_column_name(std::string_view text);  // c{...}
std::string hex_encode_fdw_name(std::string_view text);     // f{...}
std::string hex_encode_value_name(std::string_view text);   // v{...}

// The bytes of `text` as lower-case hex digits, two per byte.
std::string hex_encode_text(std::string_view text);
// The text whose UTF-8 bytes the digits spell (either case). Raises ValueError for an odd
// number of digits, a character that is no hex digit, or bytes that are not strict UTF-8.
std::string hex_decode_text(std::string_view hex);
// The inverse of the encoders above: "" gives "", "c{616263}" gives "abc". Raises ValueError
// for text that is not one whole piece or whose inside does not decode.
std::string hex_decode_name(std::string_view piece);

// `safe_name` without its window piece: the first f{...} piece is removed together with the
// blank that follows it (or, at the end of the name, the blank before it), so "total (f{33} sum)"
// gives "total (sum)"; a piece alone in parentheses goes with them and the blank before them,
// so "c{61} (f{33}) (latest)" gives "c{61} (latest)". With `remove_trailing_space` trailing
// blanks are removed as well. A name without a window piece comes back unchanged.
std::string remove_fdw_component(std::string_view safe_name, bool remove_trailing_space = true);

// ---- Class ancestry (tool registry) --------------------------------------------------------

// A class known by name, with the names of all classes it derives from (directly or
// indirectly, in any order).
struct ClassAncestry {
  std::string name;
  std::vector<std::string> bases;

  // True when `ancestor` is this class or one of its bases.
  bool is_a(std::string_view ancestor) const;
};

// The names of the classes of `classes` that derive, directly or indirectly, from `base`
// (not `base` itself), leaving out every class of `excluding` and every class derived from
// one of them. Sorted by name, each once.
std::vector<std::string> subclasses(const std::vector<ClassAncestry>& classes,
                                    std::string_view base,
                                    const std::vector<std::string>& excluding = {});

// ---- Unique ids and machine facts ----------------------------------------------------------

// A new unique id of 24 lower-case hex digits, made like a BSON ObjectId: 4 bytes of seconds
// since the epoch, 5 random bytes fixed per process and a 3-byte counter.
std::string object_id();
// `text` as an id: 24 hex digits in either case, given back in lower case. Raises ValueError
// otherwise.
std::string object_id_from_text(std::string_view text);

// The number of processors this process may run on (at least 1).
int cpu_count();

// How many parts `work` units are split into to be done side by side: one per `grain` units,
// at least one and at most cpu_count().
std::size_t parallel_parts(std::size_t work, std::size_t grain);
// Runs part(0), ..., part(parts - 1), each on a thread of its own when there are several, and
// returns when all have ended; the error of the first part (in part order) that failed is
// raised then.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

// ---- Profiling metadata and date formats -------------------------------------------------
// A table's profiling (EDA) metadata is a mapping holding "columns" (column descriptions, each
// with its name under "name"), "var_types" (the variable type of the column at the same
// position) and "typeConvert" (column name to type-conversion entry).

// Whether a type-conversion entry denotes a date column: a text that begins with the date code
// `QVVarTypes::V_DATE`, or with "v2" followed by it. Null and every other value give false.
bool is_feature_a_date(const Json& entry);

// The profiling metadata of `table` in `eda_metadata` (table name to metadata), unchanged, or
// null when `eda_metadata` is null or holds no entry for the table. TypeError when
// `eda_metadata` is neither null nor a mapping.
Json get_table_metadata(const Json& eda_metadata, std::string_view table);

// The variable types of one table's columns, date columns left out: a mapping from column name
// to its "var_types" entry, in column order. A column is a date column when
// `is_feature_a_date` accepts its "typeConvert" entry; a missing "typeConvert" mapping or entry
// means no date. KeyError when "columns", "var_types" or a column's "name" is missing,
// IndexError when "var_types" is shorter than "columns", TypeError when the metadata is not a
// mapping.
Json get_eda_types_from_metadata_exclude_dates(const Json& table_metadata);

// The kind each column of a table is declared as (column name to its "var_types" code: "N"
// number, "C" category, "T" text, ...), date columns left out as above. Lenient where the
// function above is strict: entries without a name or a text code are passed over, and
// metadata that is null or malformed declares nothing. It decides how a column is read.
std::map<std::string, std::string> declared_column_kinds(const Json& table_metadata);

// The names of the columns the table's metadata lists in "columns", in its order, date
// columns included; as lenient as declared_column_kinds.
std::vector<std::string> declared_column_names(const Json& table_metadata);

// The date columns a table's metadata declares, with their formats as written (percent
// directives): each "typeConvert" entry that `is_feature_a_date` accepts, in the mapping's
// order. Metadata that is null or malformed declares none.
std::vector<std::pair<std::string, std::string>> declared_date_formats(const Json& table_metadata);

// The strftime-style format that writes an instant so that the date pattern derived from the
// stored format `cutoff_format` reads it back: a format led by the version mark "v2" followed
// by "%" loses the mark and keeps its fractional seconds; any other format loses a trailing
// ".%f" and then a trailing ".%fZ", as the derived pattern does.
std::string convert_date_format(std::string_view cutoff_format);

// ---- Engine session defaults ----------------------------------------------------------------

// A new, changeable mapping of the default engine settings (Spark setting keys, text values)
// for a session of the master `master`; callers merge their own settings into it.
Json get_spark_config(std::string_view master);

// ---- Per-object memoisation ---------------------------------------------------------------

// A cache kept inside the object whose results it stores, one per memoised method:
//
//   class Table { ... mutable Memo<std::string, Result> columns_memo_; };
//   const Result& Table::lookup(const std::string& k) const {
//     return columns_memo_.get(k, [&] { return compute(k); });
//   }
//
// The first call for a key computes and stores; later calls with an equal key return the stored
// value. A failed computation stores nothing. Copying or moving the owner gives the copy an
// empty cache, since stored results may refer to the original object's parts.
template <class Key, class Value, class Hash = std::hash<Key>>
class Memo {
 public:
  Memo() = default;
  Memo(const Memo&) {}
  Memo(Memo&&) noexcept {}
  Memo& operator=(const Memo&) {
    values_.clear();
    return *this;
  }
  Memo& operator=(Memo&&) noexcept {
    values_.clear();
    return *this;
  }

  template <class Compute>
  const Value& get(const Key& key, Compute&& compute) {
    auto found = values_.find(key);
    if (found != values_.end()) return found->second;
    Value value = std::forward<Compute>(compute)();
    return values_.emplace(key, std::move(value)).first->second;
  }
  bool contains(const Key& key) const { return values_.count(key) != 0; }
  void clear() { values_.clear(); }

 private:
  std::unordered_map<Key, Value, Hash> values_;
};

// The same for a method without arguments.
template <class Value>
class Memo0 {
 public:
  Memo0() = default;
  Memo0(const Memo0&) {}
  Memo0(Memo0&&) noexcept {}
  Memo0& operator=(const Memo0&) {
    value_.reset();
    return *this;
  }
  Memo0& operator=(Memo0&&) noexcept {
    value_.reset();
    return *this;
  }

  template <class Compute>
  const Value& get(Compute&& compute) {
    if (!value_) value_.emplace(std::forward<Compute>(compute)());
    return *value_;
  }
  bool has_value() const { return value_.has_value(); }
  void clear() { value_.reset(); }

 private:
  std::optional<Value> value_;
};

}  // namespace torma::common
