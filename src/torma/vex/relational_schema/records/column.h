#pragma once
// Column: one column of a table of the relational schema, with its display and safe names,
// its definition, metadata, window and gap, and the lineage queries over the tables mapping.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::vex {

// Python's AttributeError, raised where a column has no definition.
TORMA_DECLARE_ERROR(AttributeError, common::Error, "AttributeError");

// Constructor arguments of Column, by name (designated initialisers).
struct ColumnArgs {
  std::string dtype;
  std::string table_name;
  std::string name;
  ColumnDefinitionPtr definition = nullptr;
  std::shared_ptr<common::Json> metadata = nullptr;  // kept, not copied
  std::optional<Duration> fdw = std::nullopt;
  std::optional<Duration> bhg = std::nullopt;
  bool from_dict = false;
  std::optional<std::string> raw_table_name = std::nullopt;
};

class Column : public std::enable_shared_from_this<Column> {
 public:
  // "Metadata about a Column". The display name is the decoded given name (localised first
  // for a derived column of the primary table) unless from_dict or the column is an original
  // one (read from data: its name is the user's, never decoded); the safe name is the given
  // name, or the encoding of the display name for a column without definition or an original
  // one. Metadata gains "feature_depth" 0 when it has none, in the given mapping itself.
  static std::shared_ptr<Column> create(ColumnArgs args);

  std::string dtype;
  std::string table_name;
  std::string safe_name;
  ColumnDefinitionPtr definition;
  std::shared_ptr<common::Json> metadata;  // never null
  std::optional<Duration> fdw;
  std::optional<Duration> bhg;
  std::optional<std::string> raw_table_name;

  // The display name.
  const std::string& name() const { return name_; }
  // Renames: the display name becomes the decoding of `value`, the safe name `value` itself.
  // When decoding fails nothing changes.
  void set_name(const std::string& value);

  // "Decode any encoded table, column or fdw names".
  std::string _decode(const std::string& name) const;

  std::string original_table_name() const;
  std::string fullname() const;
  std::string safe_table_name() const;
  std::string safe_fullname() const;
  // No class name and no join; AttributeError without definition.
  bool is_original() const;

  // "Column <name>".
  std::string repr() const;

  common::Json to_dict() const;
  // With validate_schema, ColumnDict.check(data) first, which covers the definition: that is
  // then read without checking it again.
  static std::shared_ptr<Column> from_dict(const common::Json& data, bool validate_schema = true);

  // Deep copy; metadata and definition copied once per memo.
  std::shared_ptr<Column> clone(CloneMemo& memo) const;

  // Lineage queries over the tables mapping (lookups strict: KeyError naming the key).
  // The walk of derived_from_columns hands each column to `visit` as it reaches it (the
  // column itself first, each (table, name) key at most once); `visit` returns false to stop.
  using VisitedSet = std::set<std::pair<std::string, std::string>>;
  void derived_from_columns(const TablesLookup& tables, VisitedSet& visited,
                            const std::function<bool(const ColumnPtr&)>& visit) const;
  std::vector<ColumnPtr> derived_from_columns(const TablesLookup& tables) const;
  std::vector<ColumnPtr> derived_from_columns(const TablesLookup& tables,
                                              VisitedSet& visited) const;
  std::vector<std::string> lineage(const TablesLookup& tables) const;
  ColumnPtr original_column(const TablesLookup& tables) const;
  bool is_lookup_feature(const TablesLookup& tables) const;
  std::vector<InputPair> original_input_columns(const TablesLookup& tables,
                                                bool exclude_record_counts = false) const;

  // The same queries over any mapping of table name to a shared table record.
  template <class Mapping>
    requires(!std::is_base_of_v<TablesLookup, Mapping>)
  std::vector<ColumnPtr> derived_from_columns(const Mapping& tables) const {
    return derived_from_columns(static_cast<const TablesLookup&>(MappingTables<Mapping>(tables)));
  }
  template <class Mapping>
    requires(!std::is_base_of_v<TablesLookup, Mapping>)
  std::vector<std::string> lineage(const Mapping& tables) const {
    return lineage(static_cast<const TablesLookup&>(MappingTables<Mapping>(tables)));
  }
  template <class Mapping>
    requires(!std::is_base_of_v<TablesLookup, Mapping>)
  ColumnPtr original_column(const Mapping& tables) const {
    return original_column(static_cast<const TablesLookup&>(MappingTables<Mapping>(tables)));
  }
  template <class Mapping>
    requires(!std::is_base_of_v<TablesLookup, Mapping>)
  bool is_lookup_feature(const Mapping& tables) const {
    return is_lookup_feature(static_cast<const TablesLookup&>(MappingTables<Mapping>(tables)));
  }
  template <class Mapping>
    requires(!std::is_base_of_v<TablesLookup, Mapping>)
  std::vector<InputPair> original_input_columns(const Mapping& tables,
                                                bool exclude_record_counts = false) const {
    return original_input_columns(
        static_cast<const TablesLookup&>(MappingTables<Mapping>(tables)), exclude_record_counts);
  }

 private:
  Column() = default;
  const ColumnDefinition& require_definition() const;
  std::string name_;
};

}  // namespace torma::vex
