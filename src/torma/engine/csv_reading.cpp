#include "torma/engine/csv_reading.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <fstream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "torma/common/strings.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame.h"
#include "torma/engine/translator.h"
#include "torma/engine/vector_access.h"

namespace torma::engine::csv {
namespace {

// The text between `open` and the next `close` after `key`, or nothing.
std::optional<std::string> between(std::string_view text, std::string_view key, char open, char close) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = text.find(open, at + key.size());
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(close, start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start + 1, end - start - 1));
}

bool is_integer_type(std::string_view type) {
  return type == "TINYINT" || type == "SMALLINT" || type == "INTEGER" || type == "BIGINT" || type == "HUGEINT" ||
         type == "UTINYINT" || type == "USMALLINT" || type == "UINTEGER" || type == "UBIGINT";
}

std::string trimmed_text(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_number(const std::string& value) {
  const std::string trimmed = trimmed_text(value);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  std::strtod(trimmed.c_str(), &end);
  return end == trimmed.c_str() + trimmed.size();
}

}  // namespace

std::optional<ConversionFailure> conversion_failure(std::string_view message) {
  // "Error when converting column "amount". Could not convert string "n/a" to 'BIGINT'"
  auto column = between(message, "Error when converting column ", '"', '"');
  if (!column) return std::nullopt;
  auto value = between(message, "Could not convert string ", '"', '"');
  auto type = between(message, "\" to ", '\'', '\'');
  if (!type) type = between(message, "is being converted as type ", ' ', '\n');
  if (!type) return std::nullopt;
  return ConversionFailure{*column, value.value_or(""), *type};
}

std::string widened_type(const std::string& type, const std::string& value) {
  return is_integer_type(type) && is_number(value) ? "DOUBLE" : "VARCHAR";
}

bool is_iso_date_format(const std::optional<std::string>& format) {
  if (!format || format->empty()) return true;
  // The date in ISO order, then nothing or an ISO time after a blank or a T.
  static const std::regex iso(R"(%Y-%m-%d([ T]%H(:%M(:%S(\.%[fgn])?)?)?(%z|Z)?)?)");
  return std::regex_match(*format, iso);
}

std::string iso_only_date_options(const std::optional<std::string>& date_format,
                                  const std::optional<std::string>& timestamp_format) {
  std::string options;
  if (!is_iso_date_format(date_format)) options += ", dateformat = '%Y-%m-%d'";
  if (!is_iso_date_format(timestamp_format)) options += ", timestampformat = '%Y-%m-%d %H:%M:%S'";
  return options;
}

namespace {

// The length of the Unicode space separator (general category Zs) that `text` starts with at
// `at`, in bytes; 0 when it starts with none. These are the characters DuckDB's trim() removes.
std::size_t space_separator_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 == 0x20) return 1;
  if (b0 == 0xC2 && byte(1) == 0xA0) return 2;                    // U+00A0
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A && byte(2) >= 0x80)) return 3;  // U+2000-U+200A
  if (b0 == 0xE2 && byte(1) == 0x80 && byte(2) == 0xAF) return 3;  // U+202F
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The same for a separator that ends at `end` (exclusive).
std::size_t space_separator_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_separator_at(text, end - length) == length) return length;
  }
  return 0;
}

template <bool (*IsInteger)(std::string_view)>
void not_integer_text(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const duckdb_vector values = duckdb_data_chunk_get_vector(input, 0);
  auto* in = static_cast<duckdb_string_t*>(duckdb_vector_get_data(values));
  const std::uint64_t* validity = duckdb_vector_get_validity(values);
  auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    if (!is_valid(validity, row)) {
      set_null(output, row);
      continue;
    }
    out[row] = !IsInteger(text_at(in, row));
  }
}

}  // namespace

bool is_integer_text(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t length = space_separator_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  while (end > begin) {
    const std::size_t length = space_separator_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) ++begin;
  if (begin == end) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

namespace {

// A plain integer text as a BIGINT; an error for any other text, which ends the statement.
void plain_bigint(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const duckdb_vector values = duckdb_data_chunk_get_vector(input, 0);
  auto* in = static_cast<duckdb_string_t*>(duckdb_vector_get_data(values));
  const std::uint64_t* validity = duckdb_vector_get_validity(values);
  auto* out = static_cast<std::int64_t*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    if (!is_valid(validity, row)) {
      set_null(output, row);
      continue;
    }
    const std::string_view text = text_at(in, row);
    const bool negative = !text.empty() && text[0] == '-';
    // Accumulated downwards: the most negative value has no positive counterpart.
    std::int64_t value = 0;
    bool plain = text.size() > (negative ? 1u : 0u);
    for (std::size_t i = negative ? 1 : 0; plain && i < text.size(); ++i) {
      const int digit = text[i] - '0';
      plain = digit >= 0 && digit <= 9 && !__builtin_mul_overflow(value, 10, &value) &&
              !__builtin_sub_overflow(value, digit, &value);
    }
    if (plain && !negative) plain = !__builtin_mul_overflow(value, -1, &value);
    if (!plain) {
      duckdb_scalar_function_set_error(info, NOT_PLAIN_INTEGER);
      return;
    }
    out[row] = value;
  }
}

template <bool (*IsInteger)(std::string_view)>
void register_text_check(duckdb_connection connection, const char* name) {
  register_scalar_function(connection, name, {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR)},
                           duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN), not_integer_text<IsInteger>);
}

}  // namespace

void register_integer_text_check(duckdb_connection connection) {
  register_text_check<is_integer_text>(connection, "torma_not_integer_text");
  register_scalar_function(connection, "torma_plain_bigint", {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR)},
                           duckdb_create_logical_type(DUCKDB_TYPE_BIGINT), plain_bigint);
}

bool is_date_type(duckdb_type id) {
  return id == DUCKDB_TYPE_DATE || id == DUCKDB_TYPE_TIMESTAMP || id == DUCKDB_TYPE_TIMESTAMP_TZ ||
         id == DUCKDB_TYPE_TIMESTAMP_S || id == DUCKDB_TYPE_TIMESTAMP_MS || id == DUCKDB_TYPE_TIMESTAMP_NS;
}

std::string not_iso_date(const std::string& text_sql) {
  // A date, then optionally a time after a blank or a T, with seconds, fractions and a zone.
  return fmt::format(
      "NOT regexp_full_match(trim({}), '[+-]?[0-9]{{4,}}-[0-9]{{1,2}}-[0-9]{{1,2}}"
      "([ T][0-9]{{1,2}}:[0-9]{{1,2}}(:[0-9]{{1,2}}([.][0-9]*)?)? ?(Z|UTC|[+-][0-9]{{1,2}}(:?[0-9]{{2}})?)?)?')",
      text_sql);
}

std::vector<std::pair<std::string, std::string>> text_type_overrides(
    const std::vector<std::optional<std::string>>& header, const std::vector<std::string>& text_columns) {
  std::vector<std::pair<std::string, std::string>> overrides;
  if (text_columns.empty()) return overrides;
  // Names compare as Spark resolves them, regardless of case (a header never holds two names
  // that differ only in case).
  std::set<std::string> wanted;
  for (const auto& column : text_columns) wanted.insert(torma::common::ascii_lower(column));
  for (const auto& name : header) {
    if (name && wanted.count(torma::common::ascii_lower(*name))) overrides.emplace_back(*name, "VARCHAR");
  }
  return overrides;
}

bool is_invalid_unicode(std::string_view message) {
  return message.find("Invalid unicode") != std::string_view::npos ||
         message.find("invalid Unicode") != std::string_view::npos ||
         message.find("Invalid Input Error: Invalid string encoding") != std::string_view::npos;
}

std::optional<long long> error_line(std::string_view message) {
  const std::string_view key = "CSV Error on Line: ";
  const std::size_t at = message.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string digits(message.substr(at + key.size(), 20));
  char* end = nullptr;
  const long long line = std::strtoll(digits.c_str(), &end, 10);
  if (end == digits.c_str()) return std::nullopt;
  return line;
}

std::optional<std::vector<std::optional<std::string>>> plain_header(const std::string& path, char delimiter,
                                                                    char quote, char escape,
                                                                    const std::string& null_value,
                                                                    std::size_t columns) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t most = 65536;  // a longer first line is left to DuckDB
  std::string line(most, '\0');
  in.read(line.data(), static_cast<std::streamsize>(most));
  line.resize(static_cast<std::size_t>(in.gcount()));
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  const std::size_t end = line.find('\n');
  if (end == std::string::npos && line.size() + 3 >= most) return std::nullopt;
  line.resize(std::min(end, line.size()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return std::nullopt;
  std::vector<std::optional<std::string>> cells(1);
  cells.back().emplace();
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || c == quote || c == escape) return std::nullopt;
    if (c == delimiter) {
      cells.emplace_back().emplace();
    } else {
      cells.back()->push_back(c);
    }
  }
  if (cells.size() != columns) return std::nullopt;
  for (auto& cell : cells) {
    if (*cell == null_value) cell.reset();
  }
  return cells;
}

std::optional<std::string> header_problem(const std::vector<std::optional<std::string>>& names,
                                          const std::string& where) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i] || trimmed_text(*names[i]).empty()) {
      return fmt::format("The header of {} has no name for column {}", where, i + 1);
    }
    if (!seen.insert(torma::common::ascii_lower(*names[i])).second) {
      return fmt::format("The header of {} names column {} twice", where, *names[i]);
    }
  }
  return std::nullopt;
}

bool is_structure_error(std::string_view message) {
  return message.find("Error when sniffing file") != std::string_view::npos ||
         message.find("Maximum line size") != std::string_view::npos ||
         message.find("Expected Number of Columns") != std::string_view::npos;
}

std::optional<std::string> find_ragged_row(const std::string& path, char delimiter, char quote, char escape) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  long long line = 1;          // the physical line being read
  long long record_line = 1;   // where the current row starts
  std::size_t fields = 1;
  std::size_t bytes = 0;
  std::optional<std::size_t> expected;
  bool quoted = false;
  // A row ends at a line break outside quotes (or at the end of the file); an empty line is
  // no row.
  auto end_row = [&]() -> std::optional<std::string> {
    if (bytes > MAX_LINE_BYTES) {
      return fmt::format("line {} is {} bytes long, more than the {} bytes a line may have", record_line, bytes,
                         MAX_LINE_BYTES);
    }
    if (bytes > 0) {
      if (!expected) {
        expected = fields;
      } else if (fields != *expected) {
        return fmt::format("line {} has {} fields where the first line has {}", record_line, fields, *expected);
      }
    }
    fields = 1;
    bytes = 0;
    return std::nullopt;
  };
  for (int next = in.get(); next != std::char_traits<char>::eof(); next = in.get()) {
    const char c = static_cast<char>(next);
    if (c == '\n') {
      ++line;
      if (!quoted) {
        if (auto problem = end_row()) return problem;
        record_line = line;
        continue;
      }
    }
    if (c == '\r' && !quoted && in.peek() == '\n') continue;
    ++bytes;
    if (quoted) {
      if (c == escape && escape != quote) {
        if (in.peek() != std::char_traits<char>::eof()) {
          if (in.get() == '\n') ++line;
          ++bytes;
        }
      } else if (c == quote) {
        if (escape == quote && in.peek() == quote) {
          in.get();
          ++bytes;
        } else {
          quoted = false;
        }
      }
    } else if (c == quote) {
      quoted = true;
    } else if (c == delimiter) {
      ++fields;
    }
  }
  return end_row();
}

std::string sniff_query(const std::string& args) {
  // A sniff that relaxed the parsing (strict_mode) says so only in its prompt, the whole read_csv
  // call with every column: the answer holds whether it does, not the prompt once per column.
  return "SELECT NewLineDelimiter, SkipRows, Comment, DateFormat, TimestampFormat, "
         "contains(Prompt, 'strict_mode') OR contains(Prompt, 'null_padding') OR contains(Prompt, 'ignore_errors'), "
         "unnest(Columns, recursive := true) FROM sniff_csv(" +
         args + ")";
}

std::optional<Sniff> sniff_of(const Frame& answer) {
  if (answer.num_rows() == 0 || answer.num_columns() != 8) return std::nullopt;
  const auto text = [&](std::size_t column, std::size_t row) {
    const Series& values = answer.column(column);
    return values.is_missing(row) ? std::nullopt : std::optional(values.at(row).as_string());
  };
  if (answer.column(1).is_missing(0) || answer.column(1).at(0).as_int() != 0) return std::nullopt;
  // The sniffer says "(empty)" for no comment sign.
  if (const auto comment = text(2, 0); comment && !comment->empty() && *comment != "(empty)") return std::nullopt;
  Sniff sniff;
  if (!answer.column(5).is_missing(0) && answer.column(5).at(0).as_bool()) return std::nullopt;
  sniff.new_line = text(0, 0).value_or("");
  if (sniff.new_line == "(empty)") sniff.new_line.clear();
  sniff.date_format = text(3, 0);
  sniff.timestamp_format = text(4, 0);
  for (std::size_t row = 0; row < answer.num_rows(); ++row) {
    auto name = text(6, row);
    auto type = text(7, row);
    if (!name || !type) return std::nullopt;
    sniff.columns.emplace_back(std::move(*name), std::move(*type));
  }
  return sniff;
}

namespace {

// The options that give a read the sniff's line break and columns, detecting nothing.
std::string given_shape(const Sniff& sniff, const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string options = ", auto_detect = false";
  if (!sniff.new_line.empty()) options += ", new_line = " + quote_literal(sniff.new_line);
  std::string entries;
  for (const auto& [name, type] : columns) {
    entries += (entries.empty() ? "" : ", ") + quote_literal(name) + ": " + quote_literal(type);
  }
  return options + ", columns = {" + entries + "}";
}

}  // namespace

std::optional<std::string> explicit_read(const std::string& args, const Sniff& sniff,
                                         const std::vector<std::pair<std::string, std::string>>& types) {
  std::vector<std::pair<std::string, std::string>> columns = sniff.columns;
  // Each name to its first column regardless of case, looked up once per type given: a file
  // of thousands of columns may have a type given for each.
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t c = 0; c < columns.size(); ++c) positions.emplace(torma::common::ascii_lower(columns[c].first), c);
  for (const auto& [name, type] : types) {
    const auto column = positions.find(torma::common::ascii_lower(name));
    if (column == positions.end()) return std::nullopt;
    columns[column->second].second = type;
  }
  std::string formats;
  if (sniff.date_format && args.find(", dateformat = ") == std::string::npos) {
    formats += ", dateformat = " + quote_literal(*sniff.date_format);
  }
  if (sniff.timestamp_format && args.find(", timestampformat = ") == std::string::npos) {
    formats += ", timestampformat = " + quote_literal(*sniff.timestamp_format);
  }
  return "read_csv(" + args + given_shape(sniff, columns) + formats + ")";
}

std::string text_read(const std::string& path_sql, const std::string& format, const Sniff& sniff) {
  std::vector<std::pair<std::string, std::string>> columns;
  for (std::size_t c = 0; c < sniff.columns.size(); ++c) columns.emplace_back(fmt::format("c{}", c), "VARCHAR");
  return "read_csv(" + path_sql + ", header = false, " + format + given_shape(sniff, columns) + ")";
}

}  // namespace torma::engine::csv
