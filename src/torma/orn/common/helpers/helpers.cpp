#include "torma/orn/common/helpers/helpers.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"

namespace torma::orn::helpers {
void log_stage_failure(common::Logger& logger, const common::Json& extra, std::string_view stage_text) {
  std::string description = "unknown error";
  try {
    throw;
  } catch (const common::Error& error) {
    description = fmt::format("{}: {}", error.kind(), error.message());
  } catch (const std::exception& error) {
    description = error.what();
  } catch (...) {
  }
  logger.error(common::redact_credentials(fmt::format("Error during {}: {}", stage_text, description)),
               extra_fields_logged(extra));
}

common::Json extra_fields_logged(const common::Json& extra) {
  if (!extra.is_object()) return common::Json();
  common::Json fields = common::Json::object();
  common::Json keys = common::Json::array();
  for (const auto& [key, value] : extra.items()) {
    if (key == "pid" || key == "uid") {
      fields[key] = value;
    } else {
      keys.push_back(key);
    }
  }
  if (!keys.empty()) fields["keys"] = std::move(keys);
  return fields;
}

std::string generic_json_dumps(const common::Json& value, int indent) {
  common::pyjson::DumpsOptions options;
  if (indent >= 0) options.indent = indent;
  return common::pyjson::dumps(value, options);
}

std::string object_id(std::string_view text) {
  std::string id;
  bool valid = text.size() == 24;
  for (char c : text) {
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    valid = valid && ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'));
    id += lower;
  }
  if (!valid)
    throw common::InvalidArgumentError(
        fmt::format("'{}' is not a valid ObjectId, it must be a 24-character hex string", text));
  return id;
}

std::string new_object_id() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return fmt::format("{:08x}{:016x}", static_cast<std::uint32_t>(seconds), random());
}

std::string delete_version(std::string_view stored_format) {
  if (stored_format.size() > 2 && stored_format.substr(0, 3) == "v2%")
    return std::string(stored_format.substr(2));
  return std::string(stored_format);
}

}  // namespace torma::orn::helpers
