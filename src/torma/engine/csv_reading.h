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
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <duckdb.h>

namespace torma::engine {
class Frame;
}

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

// Spark's reader infers only ISO dates and timestamps; DuckDB's sniffer also guesses other
// date formats (reading "01/02/2024" as either the 1st of February or the 2nd of January, by
// what the sample happens to hold). Given the formats the sniffer chose for the file (none: it
// chose none), the read_csv options that pin any non-ISO choice to ISO, so that such columns
// stay text and are converted from their declared format; empty when the sniffer kept to ISO,
// and the file is then read exactly as without them.
bool is_iso_date_format(const std::optional<std::string>& format);
std::string iso_only_date_options(const std::optional<std::string>& date_format,
                                  const std::optional<std::string>& timestamp_format);

// Whether the sniffer's type is a date or a time, and the DuckDB predicate telling that the text
// `text_sql` is none of the ISO forms Spark's reader infers a date or a timestamp from (DuckDB's
// own reading also takes "2024/01/05" or "20240105T1000" for dates).
bool is_date_type(duckdb_type id);
std::string not_iso_date(const std::string& text_sql);

// Whether `text` is an integer as written: one or more ASCII digits after an optional sign, with
// blanks (the Unicode space separators DuckDB's trim() takes off) on either side and nothing
// else. The same test as regexp_full_match(trim(text), '[+-]?[0-9]+'), at a fraction of its cost.
bool is_integer_text(std::string_view text);

// The error a read raises for a date or timestamp text that is not ISO.
inline constexpr const char* NOT_ISO_DATE = "not an ISO date or timestamp";

// The error of torma_plain_bigint (below) for a text that is not a plain integer.
inline constexpr const char* NOT_PLAIN_INTEGER = "not a plain integer";

// The DuckDB function torma_not_integer_text(VARCHAR) -> BOOLEAN: NOT is_integer_text, NULL for
// NULL; it finds the values an integer column was read from that are not written as integers.
// With it torma_plain_bigint(VARCHAR) -> BIGINT: the value of a plain integer text (ASCII digits,
// a "-" before them at most), NULL for NULL, and the error NOT_PLAIN_INTEGER, which ends the
// statement, for any other text or a value out of BIGINT's range. Such a text reads as the same
// integer whichever of DuckDB's readers reads it.
void register_integer_text_check(duckdb_connection connection);

// The read_csv type overrides that keep `text_columns` as text: (name, "VARCHAR") for each
// of them that `header` holds (names compared regardless of case), in header order.
std::vector<std::pair<std::string, std::string>> text_type_overrides(
    const std::vector<std::optional<std::string>>& header, const std::vector<std::string>& text_columns);

// Whether a DuckDB message reports bytes that are not UTF-8.
bool is_invalid_unicode(std::string_view engine_message);

// The line number a DuckDB CSV error names ("CSV Error on Line: 12"), if any.
std::optional<long long> error_line(std::string_view engine_message);

// The header row of the file at `path` as DuckDB reads it (a cell that is `null_value` is
// null), read directly when the first line is plain: ASCII without quote or escape signs, after
// a UTF-8 byte order mark at most, ending in a line break or the end of the file, with
// `columns` fields. Nothing for any other first line, which DuckDB is left to read.
std::optional<std::vector<std::optional<std::string>>> plain_header(const std::string& path, char delimiter,
                                                                    char quote, char escape,
                                                                    const std::string& null_value,
                                                                    std::size_t columns);

// The first problem of a header row (null entries for empty names), as a message about
// `where` ("table orders (CSV file a.csv)"): an empty name or a name given twice (case does not
// tell names apart). Nothing when every name is usable.
std::optional<std::string> header_problem(const std::vector<std::optional<std::string>>& names,
                                          const std::string& where);

// Whether a DuckDB message reports a file whose rows do not fit one shape: the dialect could
// not be sniffed, a row has another number of fields, or a line is longer than the reader takes.
// DuckDB's own line numbers are then often wrong (counted in its buffer, or 1 for a sniff).
bool is_structure_error(std::string_view engine_message);

// The longest line DuckDB's CSV reader takes by default, in bytes.
inline constexpr std::size_t MAX_LINE_BYTES = 2000000;

// The first row of the file at `path` that does not fit its shape, found by reading the file
// itself (quotes with `quote`/`escape` respected, a line number counted from 1 for the first
// line of the file, the header included): a row with another number of fields than the first
// row, or a row longer than MAX_LINE_BYTES. Nothing when every row fits.
std::optional<std::string> find_ragged_row(const std::string& path, char delimiter, char quote, char escape);

// What one sniff of a file found: its line break, its columns (DuckDB's names, in file order)
// with their types, and the date and timestamp formats the sniffer chose (none: none chosen).
struct Sniff {
  std::string new_line;
  std::vector<std::pair<std::string, std::string>> columns;
  std::optional<std::string> date_format;
  std::optional<std::string> timestamp_format;
};

// The query of sniff_csv(`args`) (the path and the read_csv options after it) whose answer
// sniff_of reads: one row per column, each with whether the sniff relaxed the parsing.
std::string sniff_query(const std::string& args);

// The sniff in the answer of sniff_query; nothing when the sniffer skipped lines, found a
// comment sign or relaxed the parsing, which a read with the columns named would have to
// repeat: such a file is read by DuckDB's own detection.
std::optional<Sniff> sniff_of(const Frame& answer);

// The read_csv call that reads what DuckDB's read_csv(`args`, types = {`types`}) reads, with
// the columns and types of `sniff` given instead of sniffed again. Nothing when a name in
// `types` is no column of the sniff (names compared regardless of case, as DuckDB does); the
// formats of the sniff are given unless `args` pins them already.
std::optional<std::string> explicit_read(const std::string& args, const Sniff& sniff,
                                         const std::vector<std::pair<std::string, std::string>>& types);

// The read_csv call that reads every line of the file at `path_sql` (a literal) as text, the
// header line as a row, in columns named c0, c1, ... after the sniff's columns; `format` holds
// the delimiter, quote, escape and null options.
std::string text_read(const std::string& path_sql, const std::string& format, const Sniff& sniff);

}  // namespace torma::engine::csv
