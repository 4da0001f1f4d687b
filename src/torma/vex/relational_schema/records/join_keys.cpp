#include "torma/vex/relational_schema/records/join_keys.h"

#include "torma/common/enums.h"
#include "torma/common/utils.h"

namespace torma::vex {

bool is_unique_key(const Column& column) {
  using T = common::QVTormaType;
  if (column.dtype != T::CATEGORICAL && column.dtype != T::INTEGER && column.dtype != T::KEY) {
    return false;
  }
  auto it = column.metadata->find("unique");
  return it != column.metadata->end() && json_truth(*it);
}

void cast_primary_table_keys(std::vector<JoinCondition>& conditions,
                             const TableInterface& left_table_meta,
                             const TypeCastedColumnExpr& get_type_casted_column_expr) {
  if (!left_table_meta.table_is_primary()) return;
  for (auto& condition : conditions) {
    auto column = left_table_meta.find_column(condition.left);
    if (!column || !column->is_original()) continue;
    const std::string original_name = common::sql_escape_string(left_table_meta.table_name()) +
                                      "." + common::sql_escape_string(condition.left);
    auto [expression, casted] = get_type_casted_column_expr(*column, original_name);
    if (casted) condition = JoinCondition{std::move(expression), condition.right};
  }
}

}  // namespace torma::vex
