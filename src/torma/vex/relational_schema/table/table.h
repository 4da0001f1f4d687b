#pragma once
// Table: one table of the relational schema (the primary table, a secondary table, or an
// aggregation table that groups a child table per key), its dict form, its queries, and the
// composition of the lazy Spark SQL plan that materialises it with all of its derived columns.
//
// A table is held by std::shared_ptr and has identity semantics (no value equality). The
// constructor keeps the mappings it is given (columns, foreign keys, metadata): a caller that
// passes one shares it with the table. Memoised queries keep their results inside the object.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/common/utils.h"
#include "torma/pipeline/sql/sql_table.h"
#include "torma/common/strings.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/relationship.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::vex {

// A mapping from text keys that keeps insertion order (as a Python dict does). Replacing the
// value of a present key keeps its place; a new key goes last.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert_or_assign(e.first, e.second);
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  const_iterator find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + it->second;
  }
  iterator find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + it->second;
  }
  // The value; KeyError naming the key when absent.
  const V& at(const std::string& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw common::KeyError(key_error_text(key));
    return entries_[it->second].second;
  }
  V& at(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw common::KeyError(key_error_text(key));
    return entries_[it->second].second;
  }
  // The value under `key`, created (default value, placed last) when absent.
  V& operator[](const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  void insert_or_assign(const std::string& key, V value) { (*this)[key] = std::move(value); }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + it->second);
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    folded_.clear();
    folded_count_ = 0;
    return true;
  }
  // The first entry whose key equals `key` but for the case of ASCII letters, as the engine and
  // Spark compare column names. Its index of folded keys is made on the first call and kept up
  // with the keys added since, so maps that are never asked cost nothing.
  const_iterator find_ignoring_case(const std::string& key) const {
    for (; folded_count_ < entries_.size(); ++folded_count_) {
      folded_.emplace(common::ascii_lower(entries_[folded_count_].first), folded_count_);
    }
    auto it = folded_.find(common::ascii_lower(key));
    return it == folded_.end() ? entries_.end() : entries_.begin() + it->second;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  // Keys in lower case, for the first `folded_count_` entries (see find_ignoring_case).
  mutable std::unordered_map<std::string, std::size_t> folded_;
  mutable std::size_t folded_count_ = 0;
};

// A set of relationships in insertion order; equal records (left keys, right keys and kind)
// are held once, the first one inserted staying.
class RelationshipSet {
 public:
  RelationshipSet() = default;
  RelationshipSet(std::initializer_list<RelationshipPtr> items) {
    for (const auto& r : items) insert(r);
  }
  // False (and nothing stored) when an equal record is present.
  bool insert(RelationshipPtr relationship);
  bool contains(const Relationship& relationship) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<RelationshipPtr> items_;
};

class Table;
using TablePtr = std::shared_ptr<Table>;
using ColumnMap = OrderedMap<ColumnPtr>;
using ForeignKeys = OrderedMap<RelationshipSet>;
// The tables mapping: table name to Table.
using Tables = OrderedMap<TablePtr>;

// One [child table name, key column name] pair of an aggregation table.
using GroupByPair = std::pair<std::string, std::string>;
using GroupBy = std::vector<GroupByPair>;

// The blind history gap of a table: none, one Duration, or a list whose elements are each a
// Duration or none.
using GapList = std::vector<std::optional<Duration>>;
using TableGap = std::variant<std::monostate, Duration, GapList>;

// Constructor arguments, by name.
struct TableArgs {
  std::string name;
  std::optional<GroupBy> group_by = std::nullopt;
  std::shared_ptr<ColumnMap> columns = nullptr;  // null: a new empty mapping
  std::shared_ptr<ForeignKeys> foreign_keys = nullptr;
  std::optional<std::vector<std::string>> time_index = std::nullopt;
  std::optional<Duration> cutoff_rounding = std::nullopt;
  std::shared_ptr<common::Json> metadata = nullptr;
  std::optional<std::vector<Duration>> fdw_windows = std::nullopt;
  TableGap bhg = std::monostate{};
  std::optional<std::string> raw_table_name = std::nullopt;
  std::optional<std::vector<std::string>> join_by = std::nullopt;
  std::optional<bool> is_user_defined_table = false;
};

// The arguments of Table::materialize after `tables`, which its plan steps
// (_prepare_initial_table, _perform_joins, _perform_group_by) share too. The six from
// `join_from_table_meta` to `cutoff` are the join context that travels down the recursion
// through joined tables and the children of aggregation tables.
struct MaterializeArgs {
  std::optional<std::vector<std::string>> selected_features = std::nullopt;
  const Table* join_from_table_meta = nullptr;
  std::optional<pipeline::SQLTable> join_from_df = std::nullopt;
  JoinPtr join = nullptr;
  std::optional<Duration> join_fdw = std::nullopt;
  std::optional<Duration> join_bhg = std::nullopt;
  std::optional<std::string> cutoff = std::nullopt;
  bool is_lookup = false;
  bool lookups_only = false;
  std::optional<std::string> alias = std::nullopt;
  bool verbose = true;
  // The extra fields of every log record; null for none. Its "state" entry is set in place.
  common::Json* logging_extras = nullptr;
};

// The options of Table::_get_columns after `tables` and `logging_extras`.
struct GetColumnsOptions {
  std::optional<std::vector<std::string>> selected_features = std::nullopt;
  std::optional<std::vector<std::string>> existing_columns = std::nullopt;
  bool ignore_aggregates = false;
  bool verbose = true;
  std::optional<Duration> join_fdw = std::nullopt;
  bool rolling = false;
};

class Table final : public TableInterface, public std::enable_shared_from_this<Table> {
 public:
  // Stores every argument unchanged, except that absent or empty `foreign_keys` and
  // `metadata` become new empty mappings and absent `columns` a new empty mapping.
  explicit Table(TableArgs args);

  std::string name;
  std::optional<GroupBy> group_by;
  std::shared_ptr<ColumnMap> columns;           // never null
  std::shared_ptr<ForeignKeys> foreign_keys;    // never null
  std::optional<std::vector<std::string>> time_index;
  std::optional<Duration> cutoff_rounding;
  std::shared_ptr<common::Json> metadata;       // never null, an object
  std::optional<std::vector<Duration>> fdw_windows;
  TableGap bhg;
  std::optional<std::string> raw_table_name;
  std::optional<std::vector<std::string>> join_by;
  std::optional<bool> is_user_defined_table;

  // ---- The record -------------------------------------------------------------------------

  bool is_primary() const;
  const std::string& fullname() const { return name; }
  // raw_table_name when set and not empty, else name; for an aggregation table the table of
  // the first group-by pair (IndexError for an empty group-by list).
  std::string original_table_name() const;
  // "Table <name>".
  std::string repr() const;

  // Inserts `column` under its name, or replaces the column of that name in its place,
  // logging the warning "Overwriting existing column: <name>".
  void add_column(ColumnPtr column, const common::Json* logging_extras = nullptr);

  // Date-time columns (the prediction point aside) paired by their "median": each name maps
  // to the columns whose median is not earlier. Empty with more than 10 such columns.
  // Memoised: fixed at the first call.
  const OrderedMap<std::vector<ColumnPtr>>& get_duration_pairs() const;

  // Whether this table, or a table reached from it through foreign keys, holds a collection
  // relationship to `table`. `path` (shared with the recursion) holds the names searched.
  bool has_collection(const Tables& tables, const Table& table,
                      std::set<std::string>* path = nullptr) const;

  // Sets "state" of a non-empty mapping; nothing for null or an empty mapping.
  static void update_logging_extras(common::Json* logging_extras, std::string_view state);

  // ---- Dict form ----------------------------------------------------------------------------

  // The twelve entries "name", "group_by", "columns", "foreign_keys", "time_index",
  // "metadata", "fdw_windows", "bhg", "cutoff_rounding", "raw_table_name", "join_by",
  // "is_user_defined_table", in this order.
  common::Json to_dict() const;
  // With validate_schema, TableDict.check(data) first, which covers its columns and
  // relationships: those are then read without checking them again.
  static TablePtr from_dict(const common::Json& data, bool validate_schema = true);

  // The record's constructor arguments: a table made of them shares this one's column, key
  // and metadata mappings.
  TableArgs args() const;

  // Deep copy: columns, definitions, joins, relationships and metadata are new objects; what
  // the original shared inside the copied graph stays shared in the copy.
  TablePtr clone(CloneMemo& memo) const;
  TablePtr clone() const;

  // ---- Plan composition ------------------------------------------------------------------

  // The table's finished plan, with every derived column it carries.
  pipeline::SQLTable materialize(const Tables& tables, const MaterializeArgs& args = {}) const;

  // The select list of one step: one expression per selected column that is not left out.
  std::vector<std::string> _get_columns(const Tables& tables, common::Json* logging_extras,
                                        const GetColumnsOptions& options = {}) const;

  // The initial plan: row id and row hash, and with a parent the rows of this table that
  // belong to it, within the prediction-point time filters (latest row for a lookup).
  // Reads the join context, is_lookup and the logging of `args`.
  pipeline::SQLTable _prepare_initial_table(const pipeline::SQLTable& original_table_df,
                                            const MaterializeArgs& args) const;

  // LEFT joins of the tables that the derived columns read from, then the output select.
  // Reads selected_features, cutoff, lookups_only, join_from_table_meta, join_fdw and the
  // logging of `args`.
  pipeline::SQLTable _perform_joins(const Tables& tables, const pipeline::SQLTable& original_table_df,
                                    const MaterializeArgs& args) const;

  // The plan of an aggregation table: its child grouped by the keys, with rolling aggregates
  // taken on the last row of every group.
  // Reads the join context and the logging of `args`.
  pipeline::SQLTable _perform_group_by(const Tables& tables, const MaterializeArgs& args) const;

  // ---- Per-category statistics queries ------------------------------------------------------

  using ColumnPair = std::pair<ColumnPtr, ColumnPtr>;
  // (numeric, categorical) columns of the metadata entry "catstats_pairs". Memoised.
  const std::vector<ColumnPair>& columns_for_categorical_stats() const;
  // The categorical member of every pair, each once (by identity), in order of first
  // appearance. Memoised.
  const std::vector<ColumnPtr>& cat_columns_for_categorical_stats() const;
  // (summarized categorical column names, those not built on token counts). The pipeline
  // class name of the value-counts-to-text transformer is resolved through the tool library.
  std::pair<std::vector<std::string>, std::vector<std::string>> get_summarized_categorical_columns()
      const;
  // The same with that class name given.
  std::pair<std::vector<std::string>, std::vector<std::string>> get_summarized_categorical_columns(
      const std::string& summarizer_classname) const;

  // ---- TableInterface ------------------------------------------------------------------------
  const std::string& table_name() const override { return name; }
  ColumnPtr find_column(const std::string& column_name) const override;
  bool has_group_by() const override { return group_by.has_value(); }
  const std::optional<std::vector<std::string>>& table_time_index() const override {
    return time_index;
  }
  const std::optional<std::string>& table_raw_table_name() const override {
    return raw_table_name;
  }

 private:
  mutable common::Memo0<OrderedMap<std::vector<ColumnPtr>>> duration_pairs_memo_;
  mutable common::Memo0<std::vector<ColumnPair>> catstats_pairs_memo_;
  mutable common::Memo0<std::vector<ColumnPtr>> catstats_columns_memo_;
};

// The SQL text of a null-replacement value: numbers in Python's decimal form, NaN and the
// infinities as casts of their names to DOUBLE, flags as true/false, a text as a quoted string
// literal. ValueError for any other kind of value (lists, mappings).
std::string null_replacement_sql(const common::Json& value);

// Whether a table's "bhg" is a list (as opposed to none or one Duration).
inline bool is_gap_list(const TableGap& gap) { return std::holds_alternative<GapList>(gap); }

}  // namespace torma::vex
