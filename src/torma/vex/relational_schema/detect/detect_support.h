#pragma once
// Building blocks shared by the column detectors: the null markers of text columns, the type
// families, the text forms of values, and the encoding of a column's values into codes by
// order of first appearance (which every grouping, distinct count and redundancy check of the
// detectors is built on).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/frame.h"
#include "torma/engine/types.h"

namespace torma::vex {

// ---- Null markers -------------------------------------------------------------------------

// Whether the text is empty, blank (white space as Python counts it) or one of the null
// markers of common::NULL_VALUES, matched as Python's re.match of
// "^(\s*|<markers joined by |>)$" does (so a single trailing "\n" is allowed).
bool is_null_text(std::string_view text);

// Whether the engine type belongs to the type family ("string", "dates", "map", ... of
// common::get_sql_types()).
bool in_sql_family(std::string_view family, const engine::DataType& type);

// ---- Text forms ---------------------------------------------------------------------------

// The engine's CAST(value AS VARCHAR) text of a value taken from a column of engine type
// `type`: what SQL over the registered table produces for it. Integers of an integer column
// held as floats (because the sample had missing values) print as integers, booleans as
// "true"/"false", doubles as Spark writes them ("1.5", "1.0E-5"), single-precision floats
// in the shortest form of the single-precision value.
std::string engine_text(const engine::Value& value, const engine::DataType& type);

// The code point of the UTF-8 sequence at `i`, advancing `i` past it; an invalid byte is taken
// as a code point of its own value.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Number of characters (code points) of UTF-8 text; invalid bytes count one each.
std::size_t count_characters(std::string_view text);

// Python's str() of the cell at `row` of the series.
std::string cell_text(const engine::Series& series, std::size_t row);

// Mean number of characters of the column's values as text (cell_text), over all rows; NaN
// without rows.
double mean_text_length(const engine::Series& series);

// ---- Codes by order of first appearance ---------------------------------------------------

// One code per row: the index of the row's value among the distinct non-missing values in the
// order they first appear, MISSING_CODE for a missing value. Values compare as the frame
// compares them (1 == 1.0 == True).
struct ValueCodes {
  static constexpr std::int32_t MISSING_CODE = -1;
  std::vector<std::int32_t> codes;
  // Per distinct value, the row where it first appears.
  std::vector<std::size_t> first_row;
  std::size_t missing = 0;

  std::size_t distinct() const { return first_row.size(); }
  // nunique(dropna=False): the missing values add one.
  std::int64_t nunique_with_missing() const {
    return static_cast<std::int64_t>(first_row.size()) + (missing > 0 ? 1 : 0);
  }
};
ValueCodes encode_values(const engine::Series& series);

}  // namespace torma::vex
