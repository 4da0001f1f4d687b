#pragma once
// Validation of one generation's inputs against the tables registered in the job's SQL
// context: key-column types and lookup-key uniqueness, time-index formats, windows, gaps and
// roundings, the relationship document's tables and columns, the primary table's target,
// prediction-point and row-index columns, and the characters of column names. A check returns
// when its input is sound; otherwise it writes its message once to the module logger at error
// level (the window, gap and rounding checks do not) and raises a typed error carrying it.
// The auditor only reads the SQL context: it registers, caches or drops no view.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/sql_context.h"

namespace torma::common {

// The columns that a relationship of kind `rel_type` names on `table` (for a time index, the
// first entry of its [column, format]) are all among `present`; otherwise InvalidColumnName
// naming those it lacks. The reading of the tables and the auditor both check so.
void check_relationship_columns(const std::vector<std::string>& present, const std::string& table, const Json& columns,
                                std::string_view rel_type);

// Spark type families: family name ("numeric", "integer", "string", "dates", "boolean", "binary",
// "list", "map") to the Spark type names (DataType::type_name(), "DecimalType" without its
// parameters) it holds.
using SqlTypeFamilies = std::map<std::string, std::set<std::string>>;
SqlTypeFamilies get_sql_types();

// Whether a type (none for a missing column, which belongs to no family) is in one of the
// families.
bool is_in_families(const SqlTypeFamilies& families, const std::optional<engine::DataType>& dtype,
                    const std::vector<std::string>& family_names);

// A frame's columns with their Spark types, in column order. Looking up a name the frame lacks
// gives none.
class ColumnTypes {
 public:
  explicit ColumnTypes(const engine::StructType& schema);
  std::optional<engine::DataType> get(const std::string& name) const;

 private:
  std::map<std::string, engine::DataType> types_;
};

// Key columns with their types (none when the table lacks one), in key order, each name once.
using KeyTypes = std::vector<std::pair<std::string, std::optional<engine::DataType>>>;

class InputAuditor {
 public:
  // The characters a column name must not contain, in the order they are tested.
  static const std::vector<std::string> INVALID_CHARACTERS;
  // Column names kept for the system's own columns, compared without regard to case.
  static const std::vector<std::string_view> RESERVED_COLUMN_NAMES;

  explicit InputAuditor(engine::SQLContext sqlContext);

  // The column types of the table registered as sql_escape_string(table).
  ColumnTypes _get_table_dtypes(const std::string& table) const;
  // Join keys: "numeric", "string" or "dates"; targets: "numeric", "string" or "boolean";
  // row indexes: "integer".
  bool _validate_valid_key_dtype(const std::optional<engine::DataType>& dtype) const;
  bool _validate_target_dtype(const std::optional<engine::DataType>& dtype) const;
  bool _validate_row_idx_dtype(const std::optional<engine::DataType>& dtype) const;
  // InvalidDtype naming the table and its unsupported (column, type) pairs, when there are any.
  void _check_dtype_validation_result(const KeyTypes& invalid_cols, const std::string& table) const;

  // Key types of the left side first, then of the right side (InvalidDtype); then, for a
  // lookup, that the right keys are unique in the right table (NonUniqueKey).
  void validate_relationships(const std::string& right_table, const std::string& left_table,
                              const std::vector<std::string>& right_keys,
                              const std::vector<std::string>& left_keys,
                              std::string_view rel_type) const;
  void _validate_foreign_keys(const KeyTypes& t1_keys_dtype, const KeyTypes& t2_keys_dtype,
                              const std::string& left_table, const std::string& right_table) const;
  void _validate_rel_data(const std::string& right_table,
                          const std::vector<std::string>& right_keys,
                          const std::string& left_table, const std::vector<std::string>& left_keys,
                          std::string_view rel_type) const;

  // InvalidColumnName for the columns (the first element only of a time-index entry, when
  // `rel_type` is TIME_INDEX) that the table lacks. `columns`: a list of names.
  void _check_col_exist_in_table(const std::string& table, const Json& columns,
                                 std::string_view rel_type) const;
  // InvalidTableName for the tables of `retrieved_tables` (table name to columns) that are not
  // registered, then the column check for each table.
  void _check_table_exist(const Json& retrieved_tables, std::string_view rel_type) const;
  // The relationship document: time-index tables and columns, key counts of every
  // relationship entry, then foreign-key tables and their key columns.
  void _basic_relationship_validations(const Json& relationship) const;

  // The target, prediction-point and row-index columns of the primary table (registered under
  // QVTormaSpecial::TORMA_PRIMARY_TABLE); none or empty names are not looked for. A
  // prediction-point column with no value in any row is refused (InvalidArgumentError).
  void validate_primary_table_data(const std::optional<std::string>& target,
                                   const std::optional<std::string>& cutoff,
                                   const std::optional<std::string>& row_idx_col) const;

  // `time_index`: table name to [column, date format (percent directives) or null]. Raises
  // InvalidTimeIndexFormat at the first table with a value that does not read with its format.
  void validate_time_index_format(const Json& time_index) const;

  // InvalidColumnName for the first registered table with a column name holding "." or "`",
  // or named like one of the system's own columns (RESERVED_COLUMN_NAMES).
  void validate_column_names() const;

  // `fdw_definitions`: table name to {"FDWs": [[quantity, unit], ...], "BHG": null | pair |
  // [pair or null, ...]}; `cutoff_rounding`: table name to a pair; `relationships`: the
  // relationship document. Null or empty windows and roundings are not checked.
  void validate_arguments(const Json& fdw_definitions, const Json& relationships,
                          const Json& cutoff_rounding) const;
  void _check_duration_definition(const Json& definition, const std::string& table,
                                  const std::string& msg_type, bool expect_negative = true) const;
  void _check_negative_duration(const Json& data, const std::string& table_name,
                                const std::string& msg_type) const;
  void _check_positive_duration(const Json& data, const std::string& table_name,
                                const std::string& msg_type) const;
  void _check_time_unit(const Json& data, const std::string& table_name,
                        const std::string& msg_type) const;
  void _check_multiple_bhg(const Json& fdws, const Json& bhgs, const std::string& table_name) const;

  engine::SQLContext sqlContext;
};

}  // namespace torma::common
