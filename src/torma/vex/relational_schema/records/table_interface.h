#pragma once
// What the column-level records and the tool bases read of a table and of the tables mapping.
// The Table record implements TableInterface; any mapping from table name to a shared pointer
// of a table type that implements it can be handed to the column queries through
// MappingTables (see Column::lineage and friends).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/error.h"

namespace torma::vex {

class Column;
using ColumnPtr = std::shared_ptr<Column>;

class TableInterface {
 public:
  virtual ~TableInterface();
  // `Table.name`.
  virtual const std::string& table_name() const = 0;
  // `Table.columns[name]`, or null when the table holds no column of that display name.
  virtual ColumnPtr find_column(const std::string& name) const = 0;
  // `Table.group_by is not None` (an empty group-by list counts as present).
  virtual bool has_group_by() const = 0;
  // `Table.time_index`: the time-index column names, or none.
  virtual const std::optional<std::vector<std::string>>& table_time_index() const = 0;
  // `Table.raw_table_name`.
  virtual const std::optional<std::string>& table_raw_table_name() const = 0;
  // `Table.is_primary`.
  bool table_is_primary() const;

  // `Table.columns[name]`; KeyError naming the key when absent.
  ColumnPtr column_at(const std::string& name) const;
};

// The tables mapping as the column queries and the tools read it.
class TablesLookup {
 public:
  virtual ~TablesLookup();
  // The table of that name, or null.
  virtual const TableInterface* find_table(const std::string& name) const = 0;
  // The table of that name; KeyError naming the key when absent.
  const TableInterface& at(const std::string& name) const;
  // tables[table_name].columns[column_name], each lookup strict.
  ColumnPtr column(const std::string& table_name, const std::string& column_name) const;
};

// Adapts a mapping (find(name) -> iterator to {name, pointer to table}) to TablesLookup.
template <class Mapping>
class MappingTables final : public TablesLookup {
 public:
  explicit MappingTables(const Mapping& tables) : tables_(tables) {}
  const TableInterface* find_table(const std::string& name) const override {
    auto it = tables_.find(name);
    if (it == tables_.end() || !it->second) return nullptr;
    const TableInterface& table = *it->second;
    return &table;
  }

 private:
  const Mapping& tables_;
};

// The message of Python's KeyError for a text key: the key in quotes.
std::string key_error_text(const std::string& key);

}  // namespace torma::vex
