#pragma once
// Dict forms, JSON documents, metadata and tool arguments: insertion order is kept, as in
// the dicts these documents come from.
#include <nlohmann/json.hpp>

namespace torma::common {
using Json = nlohmann::ordered_json;

// Python's truth value of a decoded JSON value: null, false, 0, 0.0 and empty texts, lists and
// mappings are false; everything else is true.
inline bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}
}  // namespace torma::common
