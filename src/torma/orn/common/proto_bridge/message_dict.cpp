// A message as a dict, as the protocol-buffer library's MessageToDict gives it with field
// names preserved and default values included, except that 64-bit integers stay numbers.
#include <algorithm>

#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge::detail {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

Json scalar(const Message& message, const Reflection& reflection, const FieldDescriptor& field,
            int index) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? reflection.GetRepeatedInt32(message, &field, index)
                      : reflection.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:
      return repeated ? reflection.GetRepeatedInt64(message, &field, index)
                      : reflection.GetInt64(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                      : reflection.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                      : reflection.GetUInt64(message, &field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? reflection.GetRepeatedDouble(message, &field, index)
                      : reflection.GetDouble(message, &field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? reflection.GetRepeatedFloat(message, &field, index)
                      : reflection.GetFloat(message, &field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? reflection.GetRepeatedBool(message, &field, index)
                      : reflection.GetBool(message, &field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return (repeated ? reflection.GetRepeatedEnum(message, &field, index)
                       : reflection.GetEnum(message, &field))
          ->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? reflection.GetRepeatedString(message, &field, index)
                      : reflection.GetString(message, &field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return message_to_dict(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                      : reflection.GetMessage(message, &field));
  }
  return nullptr;
}

Json map_field(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  const auto* key_field = field.message_type()->map_key();
  const auto* value_field = field.message_type()->map_value();
  const int n = reflection.FieldSize(message, &field);
  std::vector<std::pair<std::string, Json>> entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Message& entry = reflection.GetRepeatedMessage(message, &field, i);
    const Reflection& entry_reflection = *entry.GetReflection();
    Json key = scalar(entry, entry_reflection, *key_field, -1);
    entries.emplace_back(key.is_string() ? std::move(key.get_ref<std::string&>()) : key.dump(),
                         scalar(entry, entry_reflection, *value_field, -1));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  for (auto& [key, value] : entries) {
    // The keys are sorted: a repeated key can only follow its first entry, whose place it takes.
    if (!object.empty() && object.back().first == key) {
      object.back().second = std::move(value);
    } else {
      object.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

}  // namespace

Json message_to_dict(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  Json out = Json::object();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& field = *descriptor->field(i);
    if (field.is_map()) {
      out[field.name()] = map_field(message, reflection, field);
    } else if (field.is_repeated()) {
      Json values = Json::array();
      const int n = reflection.FieldSize(message, &field);
      values.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(n));
      for (int j = 0; j < n; ++j) {
        values.push_back(scalar(message, reflection, field, j));
      }
      out[field.name()] = std::move(values);
    } else if (field.has_presence() && !reflection.HasField(message, &field)) {
      continue;  // an unset sub-message has no entry
    } else {
      out[field.name()] = scalar(message, reflection, field, -1);
    }
  }
  return out;
}

}  // namespace torma::orn::proto_bridge::detail
