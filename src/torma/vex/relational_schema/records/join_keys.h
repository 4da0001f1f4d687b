#pragma once
// Key-column helpers: unique-key test and the type casts of primary-table join keys.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::vex {

// A categorical, integer or key column whose metadata marks it "unique".
bool is_unique_key(const Column& column);

// One join condition: the left key (a key column of the left table, or once rewritten an SQL
// expression) and the right side.
struct JoinCondition {
  std::string left;
  std::string right;
  friend bool operator==(const JoinCondition&, const JoinCondition&) = default;
};

// get_type_casted_column_expr(column_meta, original_name): the SQL expression to use for the
// column and whether it applies a cast.
using TypeCastedColumnExpr =
    std::function<std::pair<std::string, bool>(const Column& column_meta,
                                               const std::string& original_name)>;

// When the left table is the primary table, replaces in place the left key of each condition
// naming an original column of it by the cast expression that `get_type_casted_column_expr`
// gives for `table`.`key`, when it reports a cast.
void cast_primary_table_keys(std::vector<JoinCondition>& conditions,
                             const TableInterface& left_table_meta,
                             const TypeCastedColumnExpr& get_type_casted_column_expr);

}  // namespace torma::vex
