#pragma once
// What the CSV reader needs beyond DuckDB's read_csv: reading the header row as written (so that
// duplicate and empty names are refused instead of renamed), telling a file that is not UTF-8
// from other failures, and widening a column whose sniffed type a later value does not fit.
//
// DuckDB guesses column types from a sample of rows; Spark's inference reads every row. A load
// that fails on a value the sample missed is therefore retried with that column widened to the
// type Spark would have given it (an integer column that meets a fraction becomes a double, any
// other mismatch a text), so a valid file never fails for a late odd value and a file whose
// sample tells the truth is read once.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torma::engine::csv {

// A value of a column that did not convert to the type sniffed for it.
struct ConversionFailure {
  std::string column;
  std::string value;
  std::string type;  // DuckDB's type name, as in "BIGINT"
};

// The failure a DuckDB CSV error message describes, when it is a conversion failure.
std::optional<ConversionFailure> conversion_failure(std::string_view engine_message);

// The type that holds the column's values and `value`: DOUBLE for an integer column meeting a
// number, VARCHAR otherwise.
std::string widened_type(const std::string& type, const std::string& value);

// The read_csv type overrides that keep `text_columns` as text: (name, "VARCHAR") for each
// of them that `header` holds (names compared regardless of case), in header order.
std::vector<std::pair<std::string, std::string>> text_type_overrides(
    const std::vector<std::optional<std::string>>& header, const std::vector<std::string>& text_columns);

// Whether a DuckDB message reports bytes that are not UTF-8.
bool is_invalid_unicode(std::string_view engine_message);

// The line number a DuckDB CSV error names ("CSV Error on Line: 12"), if any.
std::optional<long long> error_line(std::string_view engine_message);

// The first problem of a header row (null entries for empty names), as a message about
// `where` ("table orders (CSV file a.csv)"): an empty name or a name given twice (case does not
// tell names apart). Nothing when every name is usable.
std::optional<std::string> header_problem(const std::vector<std::optional<std::string>>& names,
                                          const std::string& where);

}  // namespace torma::engine::csv
