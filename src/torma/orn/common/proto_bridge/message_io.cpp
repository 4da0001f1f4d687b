// Reading messages from files in either form, and writing them reproducibly.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <array>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/utf8.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {

namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// Printable UTF-8 text: no control character but tab, newline and carriage return.
bool looks_like_text(std::string_view bytes) {
  if (bytes.empty()) return false;
  for (unsigned char c : bytes) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7f) return false;
  }
  return common::is_valid_utf8(bytes);
}

// Keeps the first fault the text parser reports, with its place.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (text.empty()) text = fmt::format("line {}, column {}: {}", line + 1, column + 1, message);
  }
  std::string text;
};

}  // namespace

void parse_message(google::protobuf::Message& message, std::string_view bytes,
                   std::string_view name) {
  const bool text_by_name = ends_with_any(name, {".txtpb", ".textproto", ".pbtxt", ".txt"});
  const bool text_form =
      text_by_name || (!ends_with_any(name, {".pb", ".bin", ".binpb"}) && looks_like_text(bytes));
  message.Clear();
  if (text_form) {
    google::protobuf::TextFormat::Parser parser;
    FirstError errors;
    parser.RecordErrorsTo(&errors);
    google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    if (!parser.Parse(&input, &message)) {
      message.Clear();
      // Binary bytes can happen to be printable: judged by content alone, try that form too.
      if (!text_by_name && message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return;
      }
      message.Clear();
      throw common::ValueError(fmt::format("{}: not a {} in text form ({})", name,
                                           message.GetTypeName(), errors.text));
    }
    return;
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    message.Clear();
    throw common::ValueError(
        fmt::format("{}: not a {} in binary form", name, message.GetTypeName()));
  }
}

v1::TormaORNInputConfig parse_input_config(std::string_view bytes, std::string_view name) {
  v1::TormaORNInputConfig config;
  parse_message(config, bytes, name);
  // An empty file (or one of comments alone) reads as a configuration of nothing; each of its
  // missing parts would be reported in turn instead of the one thing wrong.
  if (config.ByteSizeLong() == 0) {
    throw common::ValueError(fmt::format("The configuration {} is empty: it sets none of the job's settings", name));
  }
  return config;
}

std::string serialize_deterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      throw common::ValueError(fmt::format("cannot serialise a {}", message.GetTypeName()));
    }
  }
  return out;
}

std::string to_text_form(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString(message, &out);
  return out;
}

}  // namespace torma::orn::proto_bridge
