#pragma once
// Test fixture: a small table record and tables mapping for the column-level tests.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::vex::testing {

struct FakeTable final : TableInterface {
  std::string name;
  std::map<std::string, ColumnPtr> columns;
  bool grouped = false;
  std::optional<std::vector<std::string>> time_index;
  std::optional<std::string> raw_table_name;

  explicit FakeTable(std::string n, bool group = false) : name(std::move(n)), grouped(group) {}
  const std::string& table_name() const override { return name; }
  ColumnPtr find_column(const std::string& key) const override {
    auto it = columns.find(key);
    return it == columns.end() ? nullptr : it->second;
  }
  bool has_group_by() const override { return grouped; }
  const std::optional<std::vector<std::string>>& table_time_index() const override {
    return time_index;
  }
  const std::optional<std::string>& table_raw_table_name() const override {
    return raw_table_name;
  }
};

using FakeTables = std::map<std::string, std::shared_ptr<FakeTable>>;

inline const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

// A column read from data: its own table and name as its only input.
inline ColumnPtr data_column(const std::string& table, const std::string& name,
                             std::string dtype = "numeric") {
  return Column::create({.dtype = std::move(dtype),
                         .table_name = table,
                         .name = name,
                         .definition = std::make_shared<ColumnDefinition>(Inputs{{table, name}})});
}

inline void add(FakeTables& tables, const ColumnPtr& column) {
  auto& table = tables[column->table_name];
  if (!table) table = std::make_shared<FakeTable>(column->table_name);
  table->columns[column->name()] = column;
}

}  // namespace torma::vex::testing
