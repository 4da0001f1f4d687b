#pragma once
// Dict forms, JSON documents, metadata and tool arguments: insertion order is kept, as in
// the dicts these documents come from. The objects' entries move when an object grows, so
// building a document entry by entry is linear (see ordered_object.h).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "torma/common/ordered_object.h"

namespace torma::common {
using Json = nlohmann::basic_json<OrderedObject>;

// Python's truth of a decoded value: null, false, 0, 0.0, "" and empty lists and mappings are
// false, everything else true.
inline bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}
}  // namespace torma::common
