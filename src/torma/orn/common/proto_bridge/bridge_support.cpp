#include "torma/orn/common/proto_bridge/bridge_support.h"

#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::orn::proto_bridge::support {

std::string entry_path(std::string_view field, std::string_view key) {
  std::string out(field);
  out += "['";
  out += key;
  out += "']";
  return out;
}

common::Json decode_json(std::string_view text, std::string_view field) {
  try {
    return common::pyjson::loads(text);
  } catch (const common::Error& e) {
    throw common::ValueError(std::string(field) + ": " + e.what());
  }
}

std::string encode_json(const common::Json& value, std::string_view field) {
  try {
    return common::pyjson::dumps(value);
  } catch (const common::TypeError& e) {
    throw common::TypeError(std::string(field) + ": " + e.what());
  } catch (const common::Error& e) {
    throw common::ValueError(std::string(field) + ": " + e.what());
  }
}

}  // namespace torma::orn::proto_bridge::support

namespace torma::orn::proto_bridge::support {

qv_protobuf::torma_orn::v1::Duration duration_message(const vex::Duration& duration,
                                                      bool before_prediction_point) {
  qv_protobuf::torma_orn::v1::Duration message;
  message.set_duration(before_prediction_point ? -duration.duration() : duration.duration());
  message.set_time_unit(duration.time_unit());
  message.set_is_original(duration.is_original());
  return message;
}

qv_protobuf::torma_orn::v1::Duration absent_window_marker() {
  qv_protobuf::torma_orn::v1::Duration message;
  message.set_duration(-1);
  message.set_is_original(true);
  return message;
}

}  // namespace torma::orn::proto_bridge::support
