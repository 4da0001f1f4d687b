#pragma once
// Dict forms, JSON documents, metadata and tool arguments: insertion order is kept, as in
// the dicts these documents come from.
#include <nlohmann/json.hpp>

namespace torma::common {
using Json = nlohmann::ordered_json;
}  // namespace torma::common
