#include "torma/vex/schema_editor/schema_editor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/exceptions.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {
namespace {

// A table record of its own that holds the original's column and foreign-key mappings.
// trim_tables replaces those two mappings on the tables it is given and changes nothing inside
// them, so it can run on such copies without touching the caller's records.
Tables shallow_copy(const Tables& tables) {
  Tables copy;
  for (const auto& [name, t] : tables) copy.insert_or_assign(name, std::make_shared<Table>(*t));
  return copy;
}

// The deep copy of what trimming `tables` (shallow copies) to `feature` of `table_name` keeps.
// It equals trimming a deep copy of the whole mapping, but copies only the records one feature
// needs instead of every table, which made each name clash cost a copy of the whole schema.
Tables trimmed_copy(const Tables& tables, const std::string& table_name, const std::string& feature) {
  const Tables trimmed = trim_tables(tables, {feature}, table_name, std::nullopt);
  CloneMemo memo;  // one memo: what the tables share stays shared in the copy
  Tables copy;
  for (const auto& [name, t] : trimmed) copy.insert_or_assign(name, t->clone(memo));
  return copy;
}

// The statements that materialise `feature` of `table_name` alone, within the trimmed `tables_`.
std::vector<std::string> feature_sql(const Tables& tables_, const std::string& table_name,
                                     const std::string& feature, common::Json* logging_extras) {
  const std::vector<std::string> selected{feature};
  const auto& table_ = tables_.at(table_name);
  return table_
      ->materialize(tables_, {.selected_features = selected, .verbose = false, .logging_extras = logging_extras})
      .sql();
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Whether `column` would derive the feature already stored under its name. The two are told
// apart by the SQL each materialises alone. A feature whose plan joins on the prediction point
// has no SQL of its own (only the whole plan carries that key): such a pair counts as two
// features, which costs at most one duplicate column that pruning removes later.
bool same_feature(const Tables& tables, const Table& table, const std::string& resident, const ColumnPtr& column,
                  common::Json* logging_extras, std::vector<std::string>& old_sqls, std::vector<std::string>& new_sqls) {
  const std::string feature = column->name();
  try {
    old_sqls = feature_sql(trimmed_copy(shallow_copy(tables), table.name, resident), table.name, resident,
                           logging_extras);
    Tables with_new = shallow_copy(tables);
    Table& target = *with_new.at(table.name);
    target.columns = std::make_shared<ColumnMap>(*target.columns);  // the one mapping that changes
    target.add_column(column, logging_extras);
    new_sqls = feature_sql(trimmed_copy(with_new, table.name, feature), table.name, feature, logging_extras);
  } catch (const common::ValueError&) {
    return false;
  }
  return sorted(old_sqls) == sorted(new_sqls);
}

// The column of `table` that a column named `name` would be taken for. The engine, like Spark,
// matches column names whatever their case, so two names that differ in case alone (the counts
// of the categories "TRUE" and "true") would be one column of the derived table.
std::optional<std::string> name_taken(const Table& table, const std::string& name) {
  if (table.columns->contains(name)) return name;
  const auto found = table.columns->find_ignoring_case(name);
  if (found == table.columns->end()) return std::nullopt;
  return found->first;
}

}  // namespace

void add_column_to_table(const Tables& tables, Table& table, const ColumnPtr& column,
                         common::Json* logging_extras, bool resolve_duplicate_names) {
  if (!column) throw common::ValueError("add_column_to_table needs a column");
  if (const auto resident = name_taken(table, column->name())) {
    std::vector<std::string> old_sqls, new_sqls;
    if (same_feature(tables, table, *resident, column, logging_extras, old_sqls, new_sqls)) return;  // nothing to add

    if (!resolve_duplicate_names) {
      const std::string divider = "\n" + std::string(80, '-') + "\n";
      const auto last = [](const std::vector<std::string>& sqls) {
        return sqls.empty() ? std::string() : sqls.back();
      };
      throw common::DuplicateColumnName("Columns with duplicate names:\n" + divider + "OLD SQL" + divider +
                                        last(old_sqls) + "\n" + divider + "NEW SQL" + divider +
                                        last(new_sqls) + "\n");
    }
    // The suffix goes on the safe name as it was before the call, so suffixes never pile up.
    const std::string safe_name = column->safe_name;
    int suffix = 1;
    column->set_name(safe_name + " (" + std::to_string(suffix) + ")");
    while (name_taken(table, column->name())) {
      ++suffix;
      column->set_name(safe_name + " (" + std::to_string(suffix) + ")");
    }
  }
  table.add_column(column, logging_extras);
}

}  // namespace torma::vex
