#pragma once
// The client through which jobs talk to the platform's services (recipes, projects, progress,
// time statistics). With a base address it sends JSON over HTTP(S) with a bearer token; with
// none it appends every request it would have sent, as one JSON line, to a record file, so a
// job runs without the platform and its traffic can still be read afterwards.
//
// The token never leaves the request headers: it is not logged, not recorded and not part of
// any error text. Route segments that come from identifiers are percent-encoded with
// `route_segment`, so an identifier cannot address another resource.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torma/common/error.h"
#include "torma/common/json.h"

namespace torma::orn::api {

// Where a client sends: `base_url` empty means "record only".
struct ServiceSettings {
  std::string base_url;
  std::string token;
  // The JSON-lines file requests are recorded in when there is no base address (no record is
  // kept when this is empty too).
  std::filesystem::path record_path{};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};
};

// An answer whose status is not 2xx.
class ApiUnexpectedStatusError : public common::Error {
 public:
  ApiUnexpectedStatusError(std::string method, std::string route, long status, std::string body);
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

// The service could not be reached (refused, timed out, name not resolved).
TORMA_DECLARE_ERROR(ApiConnectionError, common::Error, "torma.orn.common.api.ApiConnectionError");

class BaseAPIClientWrapper {
 public:
  explicit BaseAPIClientWrapper(ServiceSettings settings);

  const ServiceSettings& settings() const { return settings_; }

  // Sends `payload` as the JSON body; returns the decoded answer (null for an empty body).
  common::Json patch(std::string_view route, const common::Json& payload) const;
  common::Json post(std::string_view route, const common::Json& payload) const;
  common::Json put(std::string_view route, const common::Json& payload) const;
  common::Json get(std::string_view route) const;

 private:
  common::Json send(std::string_view method, std::string_view route, const common::Json* payload) const;
  void record(std::string_view method, std::string_view route, const common::Json* payload) const;

  ServiceSettings settings_;
  mutable std::mutex record_mutex_;
};

// The platform's general API; a plain client under its own name, for the statistics upload.
class PlatformAPIClient : public BaseAPIClientWrapper {
 public:
  using BaseAPIClientWrapper::BaseAPIClientWrapper;
};

// One path segment, percent-encoded: everything but unreserved characters (RFC 3986) is
// escaped, "/" "?" "#" and "%" included; "." and ".." are escaped whole.
std::string route_segment(std::string_view segment);

// `url` with any user name and password before the host replaced by "***".
std::string redact_url(std::string_view url);

// Logs `message` with the error at error level, then raises the error again.
[[noreturn]] void log_raise_final_failure(std::string_view message, const ApiUnexpectedStatusError& error);

}  // namespace torma::orn::api
