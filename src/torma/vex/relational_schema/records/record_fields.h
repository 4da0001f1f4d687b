#pragma once
// Reading and writing the fields of dict forms (internal to the table-model records).
#include <optional>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/join.h"

namespace torma::vex::detail {

// data[key]; KeyError naming the key when data has none (TypeError when it is no mapping).
const common::Json& required(const common::Json& data, const char* key);
// data[key], or null when missing.
const common::Json* optional_field(const common::Json& data, const char* key);

std::string text(const common::Json& value, const char* field);
std::optional<std::string> optional_text(const common::Json& value, const char* field);
std::optional<bool> optional_flag(const common::Json& value, const char* field);
KeyList keys_from_json(const common::Json& value, const char* field);

common::Json keys_json(const KeyList& keys);
// The key list's copy within one deep-copy operation (a list shared by several records is
// copied once); null stays null.
KeyList clone_keys(const KeyList& keys, CloneMemo& memo);
// The value as JSON (a duration as its dict form), or null.
template <class T>
common::Json optional_json(const std::optional<T>& value) {
  return value ? common::Json(*value) : common::Json(nullptr);
}
common::Json optional_json(const std::optional<Duration>& value);

// The identity text of an optional value: the text itself, or a marker no text equals.
std::string optional_identity(const std::optional<std::string>& value);
std::size_t hash_texts(const std::vector<std::string>& texts);

}  // namespace torma::vex::detail
