#pragma once
// Python-like reads of the assessment's JSON mappings: a missing key is a KeyError naming it.
#include <string>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/common/pyrepr.h"

namespace torma::orn::link_appraiser {

// mapping[name]: TypeError when `mapping` is not a mapping, KeyError when the key is absent.
inline const common::Json& key(const common::Json& mapping, const std::string& name) {
  if (!mapping.is_object()) throw common::TypeError("a mapping is needed to read " + common::pyrepr_str(name));
  auto it = mapping.find(name);
  if (it == mapping.end()) throw common::KeyError(common::pyrepr_str(name));
  return *it;
}

}  // namespace torma::orn::link_appraiser
