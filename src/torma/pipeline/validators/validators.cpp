#include "torma/pipeline/validators/validators.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torma/common/enums.h"

namespace torma::pipeline {

using common::DataError;
using common::Json;

namespace {

// A check of one value. The checks of the forms are built once (function-local statics) and
// only read afterwards, so a check costs no allocation unless it refuses.
using Check = std::function<void(const Json&)>;

// Runs `check` on `value`, placing any refusal under `key` (or under the list index `index`).
void at(std::string_view key, const Json& value, const Check& check) {
  try {
    check(value);
  } catch (const DataError& error) {
    throw error.under(std::string(key));
  }
}

void at(std::size_t index, const Json& value, const Check& check) {
  try {
    check(value);
  } catch (const DataError& error) {
    throw error.under(std::to_string(index));
  }
}

void text(const Json& v) {
  if (!v.is_string()) throw DataError("value is not a string");
}

void flag(const Json& v) {
  if (!v.is_boolean()) throw DataError("value is not a bool");
}

void mapping(const Json& v) {
  if (!v.is_object()) throw DataError("value is not a dict");
}

void whole_number(const Json& v) {
  if (v.is_number_integer()) return;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) return;
  }
  throw DataError("value is not an integer");
}

Check or_null(Check check) {
  return [check = std::move(check)](const Json& v) {
    if (!v.is_null()) check(v);
  };
}

Check list_of(Check item) {
  return [item = std::move(item)](const Json& v) {
    if (!v.is_array()) throw DataError("value is not a list");
    for (std::size_t i = 0; i < v.size(); ++i) at(i, v[i], item);
  };
}

Check mapping_of(Check item) {
  return [item = std::move(item)](const Json& v) {
    mapping(v);
    for (auto it = v.begin(); it != v.end(); ++it) at(it.key(), it.value(), item);
  };
}

Check one_of(common::TextSet allowed) {
  return [allowed](const Json& v) {
    text(v);
    if (allowed.contains(v.get_ref<const std::string&>())) return;
    std::string texts;
    for (const std::string_view text : allowed) texts += (texts.empty() ? "'" : ", '") + std::string(text) + "'";
    throw DataError("value '" + v.get<std::string>() + "' is not one of the allowed texts (" + texts + ")");
  };
}

// [text, text]: a (table, column) pair.
void text_pair(const Json& v) {
  if (!v.is_array()) throw DataError("value is not a list");
  if (v.size() != 2) throw DataError("value is not a pair");
  at(std::size_t{0}, v[0], text);
  at(std::size_t{1}, v[1], text);
}

struct Field {
  std::string_view name;
  bool optional;
  Check check;
};

using Fields = std::vector<Field>;

// A mapping with exactly these keys (optional ones may be missing); refusals name the key.
void fields(const Json& data, const Fields& expected) {
  mapping(data);
  std::size_t present = 0;
  for (const auto& field : expected) {
    auto found = data.find(field.name);
    if (found == data.end()) {
      if (field.optional) continue;
      throw DataError("is required", {std::string(field.name)});
    }
    ++present;
    at(field.name, *found, field.check);
  }
  // Keys are unique: a mapping with no more keys than were found has none of its own.
  if (present == data.size()) return;
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string_view key = it.key();
    const bool known = std::any_of(expected.begin(), expected.end(), [&](const Field& f) { return f.name == key; });
    if (!known) throw DataError("is not allowed", {it.key()});
  }
}

void duration_form(const Json& v) {
  static const Fields expected = {{"duration", false, whole_number},
                                  {"time_unit", false, one_of(common::TimeUnit::values())},
                                  {"is_original", true, or_null(flag)}};
  fields(v, expected);
}

// A Duration form, or a value that stands for no duration (null or an empty mapping).
void duration_or_unset(const Json& v) {
  if (v.is_null() || (v.is_object() && v.empty())) return;
  duration_form(v);
}

void join_form(const Json& v) {
  static const Fields expected = {{"table_name", false, text},
                                  {"left_keys", false, list_of(text)},
                                  {"right_keys", false, list_of(text)},
                                  {"join_type", false, or_null(text)},
                                  {"alias", false, or_null(text)}};
  fields(v, expected);
}

void relationship_form(const Json& v) {
  static const Fields expected = {{"left_keys", false, list_of(text)},
                                  {"right_keys", false, list_of(text)},
                                  {"type", false, one_of(common::Relationships::kinds())},
                                  {"ambiguous", true, or_null(flag)}};
  fields(v, expected);
}

void tool_arguments(const Json& v) {
  mapping(v);
  for (const char* key : {"fdw_meta", "bhg_meta"})
    if (auto found = v.find(key); found != v.end()) at(key, *found, duration_or_unset);
}

void column_definition_form(const Json& v) {
  static const Fields expected = {{"inputs", false, list_of(text_pair)},
                                  {"classname", false, or_null(text)},
                                  {"arguments", false, tool_arguments},
                                  {"join", false, or_null(join_form)}};
  fields(v, expected);
}

void column_form(const Json& v) {
  static const Fields expected = {{"dtype", false, text},
                                  {"table_name", false, text},
                                  {"name", false, text},
                                  {"definition", false, column_definition_form},
                                  {"metadata", false, mapping},
                                  {"fdw", true, duration_or_unset},
                                  {"bhg", true, duration_or_unset},
                                  {"raw_table_name", true, or_null(text)}};
  fields(v, expected);
}

// One gap, or a list of gaps (each a gap or null).
void table_gap(const Json& v) {
  static const Check gaps = list_of(or_null(duration_form));
  if (v.is_null()) return;
  if (v.is_array()) return gaps(v);
  duration_form(v);
}

void table_form(const Json& v) {
  static const Fields expected = {{"name", false, text},
                                  {"group_by", false, or_null(list_of(text_pair))},
                                  {"columns", false, mapping_of(column_form)},
                                  {"foreign_keys", false, mapping_of(list_of(relationship_form))},
                                  {"time_index", false, or_null(list_of(or_null(text)))},
                                  {"metadata", false, mapping},
                                  {"fdw_windows", true, or_null(list_of(duration_form))},
                                  {"bhg", true, table_gap},
                                  {"cutoff_rounding", true, or_null(duration_form)},
                                  {"raw_table_name", true, or_null(text)},
                                  {"join_by", true, or_null(list_of(text))},
                                  {"is_user_defined_table", true, or_null(flag)}};
  fields(v, expected);
}

void schema_form(const Json& v) {
  static const Fields expected = {{"tables", false, mapping_of(table_form)}};
  fields(v, expected);
}

void key_entry(const Json& v) {
  static const Fields expected = {{"left_keys", false, list_of(text)},
                                  {"right_keys", false, list_of(text)},
                                  {"type", true, or_null(one_of(common::Relationships::kinds()))}};
  fields(v, expected);
}

// [time column, time format, ...]: the column first, then texts or nulls.
void time_index_entry(const Json& v) {
  if (!v.is_array()) throw DataError("value is not a list");
  if (v.empty()) throw DataError("list is empty, the time column is missing");
  at(std::size_t{0}, v[0], text);
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!v[i].is_null()) at(i, v[i], text);
  }
}

void relationships_document(const Json& v) {
  // A document without "foreign_keys" passes here: its reader reports the missing key.
  static const Fields expected = {{"foreign_keys", true, mapping_of(mapping_of(list_of(key_entry)))},
                                  {"time_index", true, mapping_of(time_index_entry)}};
  fields(v, expected);
}

}  // namespace

void DurationDict::check(const Json& data) { duration_form(data); }
void JoinDict::check(const Json& data) { join_form(data); }
void RelationshipDict::check(const Json& data) { relationship_form(data); }
void ColumnDefinitionDict::check(const Json& data) { column_definition_form(data); }
void ColumnDict::check(const Json& data) { column_form(data); }
void TableDict::check(const Json& data) { table_form(data); }
void RelationalSchemaDict::check(const Json& data) { schema_form(data); }
void RelationshipsDict::check(const Json& data) { relationships_document(data); }

}  // namespace torma::pipeline
