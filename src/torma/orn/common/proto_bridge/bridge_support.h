#pragma once
// Helpers shared by the converters: map entries in key order, JSON decoding that names the
// field, and field paths for error texts.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"

namespace torma::orn::proto_bridge::support {

// The entries of a message map, sorted by key.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// `field['key']`.
std::string entry_path(std::string_view field, std::string_view key);

// The JSON value of `text`; ValueError "<field>: <reader's message>" when it does not decode.
common::Json decode_json(std::string_view text, std::string_view field);

// Python's json.dumps of `value`; the writer's error with "<field>: " in front.
std::string encode_json(const common::Json& value, std::string_view field);

}  // namespace torma::orn::proto_bridge::support

#include "qv_protobuf/torma_orn/v1/common.pb.h"
#include "torma/vex/duration/duration.h"

namespace torma::orn::proto_bridge::support {

// The message of a duration: windows and gaps (`before_prediction_point`) negative.
qv_protobuf::torma_orn::v1::Duration duration_message(const vex::Duration& duration,
                                                      bool before_prediction_point);
// What a list of windows holds in place of an absent one: -1, "", original.
qv_protobuf::torma_orn::v1::Duration absent_window_marker();

}  // namespace torma::orn::proto_bridge::support
