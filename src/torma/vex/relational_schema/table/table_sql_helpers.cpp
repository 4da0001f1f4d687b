// Cast, conversion and rounding texts used by the plan composition.
#include "torma/vex/relational_schema/table/table_sql_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/utils.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

std::optional<std::string> date_format_of(const Column& column) {
  const auto found = column.metadata->find("date_format");
  if (found == column.metadata->end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::pair<std::string, bool> get_type_casted_column_expr(
    const Column& column_meta, const std::string& original_name,
    const std::optional<std::string>& transfomed_name) {
  std::string expression = original_name;
  bool casted = false;
  // The prediction-point column is a date column given its own type: it is read from its
  // declared format like any other.
  if (column_meta.dtype == common::QVTormaType::DATETIME || column_meta.dtype == common::QVTormaType::CUTOFF) {
    if (const auto format = date_format_of(column_meta)) {
      expression = "to_timestamp(" + original_name + ", " + common::spark_string_literal(*format) + ")";
    } else {
      expression = "CAST(" + original_name + " AS TIMESTAMP)";
    }
    casted = true;
  }
  if (transfomed_name) expression += " AS " + *transfomed_name;
  return {expression, casted};
}

namespace {

// Whether type detection recorded that the column's values are not stored as dates (text, or
// integers such as 20240105) and are to be read with its date format.
bool has_date_casts(const Column& column) {
  if (!date_format_of(column)) return false;
  const auto casts = column.metadata->find("casts");
  if (casts == column.metadata->end() || !casts->is_array()) return false;
  return std::find(casts->begin(), casts->end(), common::Json("date_format")) != casts->end();
}

}  // namespace

// The primary table's columns are cast where its column expressions use them; the date columns
// of any other table are read from their declared format here, once, so that its windows, its
// time filters and every feature over them compare timestamps.
pipeline::SQLTable prepare_dataset(const Table& table, const pipeline::SQLTable& sqltable) {
  if (table.is_primary()) return sqltable;
  std::vector<std::string> items;
  bool converted = false;
  for (const std::string& name : sqltable.columns()) {
    const std::string escaped = common::sql_escape_string(name);
    const auto found = table.columns->find(name);
    const bool time_index = table.time_index && !table.time_index->empty() && table.time_index->front() == name;
    if (found == table.columns->end() || !found->second || !has_date_casts(*found->second)) {
      items.push_back(escaped);
    } else if (found->second->dtype == common::QVTormaType::DATETIME) {
      items.push_back(get_type_casted_column_expr(*found->second, escaped, escaped).first);
      converted = true;
    } else if (time_index) {
      // A time index declared a category stays one for its features, but the time filters
      // compare it with the prediction point: it is read as a timestamp all the same.
      items.push_back("to_timestamp(" + escaped + ", " + common::spark_string_literal(*date_format_of(*found->second)) +
                      ") AS " + escaped);
      converted = true;
    } else {
      items.push_back(escaped);
    }
  }
  if (!converted) return sqltable;
  return sqltable.select(items).alias(table.name);
}

std::string get_rounded_timestamp_expr(const std::string& colname, double cutoff_duration,
                                       const std::string& alias) {
  if (!(cutoff_duration >= 1) || std::floor(cutoff_duration) != cutoff_duration) {
    throw common::ValueError("A prediction-point rounding must be a whole number of seconds");
  }
  const std::string seconds = std::to_string(static_cast<long long>(cutoff_duration));
  const std::string column = common::sql_escape_string(colname);
  return "to_timestamp(from_unixtime(floor(unix_timestamp(" + column + ") / " + seconds + ") * " +
         seconds + ")) AS " + common::sql_escape_string(alias);
}

std::string context_cache_mark(const pipeline::SQLTable& plan) {
  // FNV-1a over the statements, each ended by a NUL byte.
  std::uint32_t hash = 2166136261u;
  for (const std::string& statement : plan.sql()) {
    for (unsigned char c : statement) {
      hash ^= c;
      hash *= 16777619u;
    }
    hash ^= 0;
    hash *= 16777619u;
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", hash);
  return std::string(" [") + digits + "]";
}

std::string escape_double_quote_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace torma::vex
