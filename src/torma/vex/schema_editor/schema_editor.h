#pragma once
// The one way candidate generation puts a derived column into a table: a column under a new
// display name is added; under a taken name it is compared with the resident column by the SQL
// that each would generate, and is then either dropped as the same feature, renamed with a
// numbered suffix, or refused with DuplicateColumnName.
#include "torma/common/constants.h"
#include "torma/common/json.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// Adds `column` to `table`, which must be the entry of `tables` under its own name. The
// comparison works on deep copies of the records that the one feature needs (what trim_tables
// keeps of `tables` for it); the caller's records change only by the final
// Table::add_column (and, when renamed, `column`'s name). `logging_extras` (may be null) goes
// to materialisation and to add_column. `resolve_duplicate_names` says whether a different
// feature under a taken name is renamed "<safe name> (<n>)" (first free n from 1) or refused.
void add_column_to_table(const Tables& tables, Table& table, const ColumnPtr& column,
                         common::Json* logging_extras,
                         bool resolve_duplicate_names = common::RESOLVE_DUPLICATE_FEATURE_NAMES);

}  // namespace torma::vex
