#pragma once
// Column type detection: the type of one column of a table (a QVTormaType text) and its
// profiling metadata, decided from the table's join keys, the reserved dummy name, the
// column's variable-type code in the profiling metadata, its date format and its engine type,
// then refined with tests on the sampled values (do the texts parse as numbers, how many
// distinct values are there).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/frame.h"
#include "torma/engine/types.h"
#include "torma/vex/relational_schema/records/relationship.h"

namespace torma::vex {

// The type and the metadata of one column.
using DetectedDtype = std::pair<std::string, common::Json>;

// The series with its empty, blank and null-marker values (NULL_VALUES) turned into missing
// values, every other value as its text. A series that does not hold general (object) values
// comes back unchanged.
engine::Series replace_null_values(const engine::Series& data);

// A language code for a text column ("en", "ru", "zh", ...), from the script most of its
// letters are written in; null when the values hold no letter.
common::Json detect_column_language(const engine::Series& values);

// Type detection of `colname` in the detection sample `table_df` of `row_count` rows.
// `join_keys`: the left keys of every relationship of the table. `time_index`: the table's
// [column, date format], when it has one. `filtered_metadata`: the column's profiling
// metadata ("var_types", "date_format"), null when the table has none. The metadata holds
// "date_format" always, then as they apply "time_index", "max_valcount", "casts", "nunique",
// "unique", "unique_list", "average_length" and "language".
//
// Values that show nothing of a type keep the general one: a text column in which no value
// reads as a number (all missing, blank or null markers, or no rows) stays categorical, a map
// column without any value keeps text values, and nested mappings or lists inside map values
// are texts. An integer text beyond 64 bits makes a column of decimal numbers ("double").
// "unique_list" holds the values as SQL over the registered table writes them as text, so
// that a later lookup by that text finds them.
DetectedDtype detect_dtype_for_keys(const engine::Frame& table_df, const std::string& table_name,
                                    std::int64_t row_count, const std::string& colname,
                                    const engine::DataType& spark_data_type,
                                    const std::set<std::string>& join_keys,
                                    const std::optional<std::vector<std::string>>& time_index,
                                    const common::Json& logging_extras = nullptr,
                                    const common::Json& filtered_metadata = nullptr);

namespace detail {
template <class T>
const Relationship& relationship_of(const T& r) {
  if constexpr (std::is_same_v<std::decay_t<T>, Relationship>) return r;
  else return *r;
}
}  // namespace detail

// The left keys of every relationship of the table's foreign keys (neighbour table -> a
// collection of Relationship records or pointers).
template <class ForeignKeys>
std::set<std::string> all_join_keys(const ForeignKeys& foreign_keys) {
  std::set<std::string> keys;
  for (const auto& [table, relationships] : foreign_keys)
    for (const auto& r : relationships) {
      const Relationship& relationship = detail::relationship_of(r);
      if (relationship.left_keys) keys.insert(relationship.left_keys->begin(),
                                              relationship.left_keys->end());
    }
  return keys;
}

// detect_dtype with the table's foreign keys, absent (nullptr) or a mapping.
template <class ForeignKeys>
DetectedDtype detect_dtype(const engine::Frame& table_df, const std::string& table_name,
                           std::int64_t row_count, const std::string& colname,
                           const engine::DataType& spark_data_type,
                           const ForeignKeys* foreign_keys,
                           const std::optional<std::vector<std::string>>& time_index,
                           const common::Json& logging_extras = nullptr,
                           const common::Json& filtered_metadata = nullptr) {
  return detect_dtype_for_keys(table_df, table_name, row_count, colname, spark_data_type,
                               foreign_keys ? all_join_keys(*foreign_keys) : std::set<std::string>{},
                               time_index, logging_extras, filtered_metadata);
}

inline DetectedDtype detect_dtype(const engine::Frame& table_df, const std::string& table_name,
                                  std::int64_t row_count, const std::string& colname,
                                  const engine::DataType& spark_data_type, std::nullptr_t,
                                  const std::optional<std::vector<std::string>>& time_index,
                                  const common::Json& logging_extras = nullptr,
                                  const common::Json& filtered_metadata = nullptr) {
  return detect_dtype_for_keys(table_df, table_name, row_count, colname, spark_data_type, {},
                               time_index, logging_extras, filtered_metadata);
}

}  // namespace torma::vex
