#include "torma/vex/relational_schema/records/record_fields.h"

#include <functional>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::vex::detail {

namespace {
[[noreturn]] void wrong_kind(const char* field, const char* expected, const common::Json& value) {
  throw common::TypeError(std::string("\"") + field + "\" must be " + expected + ", not " +
                          common::pyrepr(value));
}
}  // namespace

const common::Json& required(const common::Json& data, const char* key) {
  if (!data.is_object()) throw common::TypeError("a dict form must be a mapping");
  auto it = data.find(key);
  if (it == data.end()) throw common::KeyError(common::pyrepr_str(key));
  return *it;
}

const common::Json* optional_field(const common::Json& data, const char* key) {
  if (!data.is_object()) throw common::TypeError("a dict form must be a mapping");
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string text(const common::Json& value, const char* field) {
  if (!value.is_string()) wrong_kind(field, "a text", value);
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const common::Json& value, const char* field) {
  if (value.is_null()) return std::nullopt;
  return text(value, field);
}

std::optional<bool> optional_flag(const common::Json& value, const char* field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) wrong_kind(field, "a flag", value);
  return value.get<bool>();
}

KeyList keys_from_json(const common::Json& value, const char* field) {
  if (!value.is_array()) wrong_kind(field, "a list of texts", value);
  std::vector<std::string> keys;
  for (const auto& item : value) {
    if (!item.is_string()) wrong_kind(field, "a list of texts", value);
    keys.push_back(item.get<std::string>());
  }
  return make_keys(std::move(keys));
}

common::Json keys_json(const KeyList& keys) {
  return keys ? common::Json(*keys) : common::Json(nullptr);
}

KeyList clone_keys(const KeyList& keys, CloneMemo& memo) {
  return memo.get(keys, [&] { return std::make_shared<std::vector<std::string>>(*keys); });
}

common::Json optional_json(const std::optional<Duration>& value) {
  return value ? value->to_dict() : common::Json(nullptr);
}

std::string optional_identity(const std::optional<std::string>& value) {
  return value ? "s" + *value : std::string("n");
}

std::size_t hash_texts(const std::vector<std::string>& texts) {
  std::size_t h = 0x9e3779b97f4a7c15ULL;
  for (const auto& t : texts) {
    h ^= std::hash<std::string>{}(t) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace torma::vex::detail
