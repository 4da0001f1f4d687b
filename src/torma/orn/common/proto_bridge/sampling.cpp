// The sampling parameters, and the reader of the stored row arrays they are made of.
#include "torma/orn/common/proto_bridge/sampling.h"

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utf8.h"
#include "torma/orn/orn_fields/orn_fields.h"

namespace torma::orn::proto_bridge {

using common::Json;

namespace {

using common::TemporaryFile;

const Json& required(const Json& request, std::string_view key) {
  const auto it = request.find(key);
  if (it == request.end()) throw common::KeyError(fmt::format("'{0}': the request gives no \"{0}\"", key));
  return *it;
}

template <class T>
T little_or_big(const char* data, bool big_endian) {
  T value;
  std::memcpy(&value, data, sizeof(T));
  if (big_endian != (std::endian::native == std::endian::big)) {
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::reverse(bytes, bytes + sizeof(T));
  }
  return value;
}

// A decimal count of the header; none when it does not fit a size.
std::optional<std::size_t> header_number(const std::string& digits) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Json read_npy_array(std::string_view bytes, std::string_view name) {
  auto fail = [&](const std::string& why) {
    return common::ValueError(fmt::format("{}: not a readable array file ({})", name, why));
  };
  if (bytes.size() < 10 || bytes.substr(0, 6) != "\x93NUMPY") throw fail("no array file header");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_length = 0, offset = 0;
  if (major == 1) {
    header_length = little_or_big<std::uint16_t>(bytes.data() + 8, false);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) throw fail("truncated header");
    header_length = little_or_big<std::uint32_t>(bytes.data() + 8, false);
    offset = 12;
  } else {
    throw fail("format version " + std::to_string(major));
  }
  if (bytes.size() < offset + header_length) throw fail("truncated header");
  const std::string header(bytes.substr(offset, header_length));
  const std::string_view data = bytes.substr(offset + header_length);

  static const std::regex descr_re(R"('descr'\s*:\s*'([<>|=])([a-zA-Z])(\d+)')");
  static const std::regex shape_re(R"('shape'\s*:\s*\(\s*(\d+)\s*,?\s*\))");
  std::smatch descr, shape;
  if (!std::regex_search(header, descr, descr_re)) throw fail("unsupported element type");
  if (!std::regex_search(header, shape, shape_re)) throw fail("not a one-dimensional array");
  // The memory order ('fortran_order') does not matter for one dimension.
  const bool big = descr[1] == ">";
  const char kind = descr[2].str()[0];
  // The header is the file's own claim: a size or shape too large for the data is refused by
  // division, since multiplying the two could wrap around and pass.
  const std::optional<std::size_t> size = header_number(descr[3].str());
  const std::optional<std::size_t> count = header_number(shape[1].str());
  if (!size || *size == 0 || *size > std::numeric_limits<std::size_t>::max() / 4) {
    throw fail(fmt::format("an element size of {} bytes", descr[3].str()));
  }
  const std::size_t item = kind == 'U' ? *size * 4 : *size;
  if (!count || *count > data.size() / item) {
    throw fail(fmt::format("the header declares {} elements of {} bytes, the file holds {} bytes of data",
                           shape[1].str(), item, data.size()));
  }

  Json out = Json::array();
  for (std::size_t i = 0; i < *count; ++i) {
    const char* p = data.data() + i * item;
    if (kind == 'i' && *size == 8) out.push_back(little_or_big<std::int64_t>(p, big));
    else if (kind == 'i' && *size == 4) out.push_back(little_or_big<std::int32_t>(p, big));
    else if (kind == 'u' && *size == 8) out.push_back(little_or_big<std::uint64_t>(p, big));
    else if (kind == 'u' && *size == 4) out.push_back(little_or_big<std::uint32_t>(p, big));
    else if (kind == 'f' && *size == 8) out.push_back(little_or_big<double>(p, big));
    else if (kind == 'f' && *size == 4) out.push_back(static_cast<double>(little_or_big<float>(p, big)));
    else if (kind == 'b' && *size == 1) out.push_back(*p != 0);
    else if (kind == 'S') {
      std::string text(p, *size);
      text.erase(text.find_last_not_of('\0') + 1);
      if (!common::is_valid_utf8(text)) throw fail("text that is not UTF-8");
      out.push_back(text);
    } else if (kind == 'U') {
      std::string text;
      for (std::size_t c = 0; c < *size; ++c) {
        const auto code = little_or_big<std::uint32_t>(p + 4 * c, big);
        if (code == 0) break;
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) throw fail("invalid character");
        common::append_utf8(text, static_cast<char32_t>(code));
      }
      out.push_back(text);
    } else {
      throw fail(fmt::format("unsupported element type '{}{}{}'", descr[1].str(), kind, *size));
    }
  }
  return out;
}

Json extract_legacy_sampling_parameters(const qv_protobuf::torma_orn::v1::SourceConfig& source_config,
                                        const Json& request, const SamplingServices& services) {
  if (!request.is_object()) throw common::TypeError("the request must be a mapping");
  const Json& cv_method = required(request, OrnFields::CV_METHOD);
  Json parameters = Json::object();

  if (cv_method == OrnFields::DATETIME_CV) {
    Json backtests = nullptr;
    if (const auto partition = request.find("datetime_partition"); partition != request.end()) {
      if (!partition->is_object()) {
        throw common::TypeError("datetime_partition: expected a mapping, got " + partition->dump());
      }
      backtests = partition->value("backtests", Json(nullptr));
    }
    parameters["exclude_rows_after"] = services.find_earliest_validation_start_date(backtests);
    return parameters;
  }

  if (cv_method == OrnFields::USER_CV) {
    parameters["partition_column"] = required(request, OrnFields::USER_PARTITION_COL);
    if (const auto level = request.find(OrnFields::CV_HOLDOUT_LEVEL); level != request.end()) {
      parameters["exclude_rows"] = Json::array({*level});
      return parameters;
    }
    if (const auto level = request.find(OrnFields::TRAINING_LEVEL); level != request.end()) {
      parameters["feature_selection_rows"] = Json::array({*level});
      return parameters;
    }
    return Json::object();
  }

  Json rows = Json::array();
  if (source_config.training_partition_mapping().empty()) {
    throw common::ValueError("need at least one array to concatenate");
  }
  for (const auto& location : source_config.training_partition_mapping()) {
    const TemporaryFile local("torma-rows-");
    services.download(location, local.path());
    for (auto& row : read_npy_array(local.read(), location)) rows.push_back(std::move(row));
  }
  parameters["feature_selection_rows"] = std::move(rows);
  parameters["partition_column"] = source_config.row_idx_col();
  return parameters;
}

}  // namespace torma::orn::proto_bridge
