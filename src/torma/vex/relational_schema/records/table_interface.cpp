#include "torma/vex/relational_schema/records/table_interface.h"

#include "torma/common/enums.h"
#include "torma/common/pyrepr.h"

namespace torma::vex {

TableInterface::~TableInterface() = default;
TablesLookup::~TablesLookup() = default;

std::string key_error_text(const std::string& key) { return common::pyrepr_str(key); }

bool TableInterface::table_is_primary() const {
  return table_name() == common::QVTormaSpecial::TORMA_PRIMARY_TABLE;
}

ColumnPtr TableInterface::column_at(const std::string& name) const {
  auto column = find_column(name);
  if (!column) throw common::KeyError(key_error_text(name));
  return column;
}

const TableInterface& TablesLookup::at(const std::string& name) const {
  const auto* table = find_table(name);
  if (!table) throw common::KeyError(key_error_text(name));
  return *table;
}

ColumnPtr TablesLookup::column(const std::string& table_name,
                               const std::string& column_name) const {
  return at(table_name).column_at(column_name);
}

}  // namespace torma::vex
