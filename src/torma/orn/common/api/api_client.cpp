#include "torma/orn/common/api/api_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <fstream>
#include <cstring>
#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"

namespace torma::orn::api {
namespace {

common::Logger& logger() { return common::get_logger("torma.orn.common.api"); }

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl and the two dozen libraries under it (TLS, Kerberos, LDAP...) are loaded the first time
// a job talks to the service, not with every job: most jobs never do, and loading them costs a
// one-row prediction more than its statements' binding. Its global state is set up once, too.
class Curl {
 public:
  static const Curl& get() {
    static const Curl curl;
    if (!curl.error_.empty()) throw ApiConnectionError(curl.error_);
    return curl;
  }

  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;

 private:
  Curl() {
    // The library's name carries its ABI version, the one curl/curl.h describes.
    void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      error_ = fmt::format("the HTTP library could not be loaded: {}", why ? why : "unknown error");
      return;
    }
    bool found = true;
    auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      found = found && function != nullptr;
    };
    decltype(&curl_global_init) global_init = nullptr;
    bind(global_init, "curl_global_init");
    bind(easy_init, "curl_easy_init");
    bind(easy_cleanup, "curl_easy_cleanup");
    bind(easy_setopt, "curl_easy_setopt");
    bind(easy_perform, "curl_easy_perform");
    bind(easy_getinfo, "curl_easy_getinfo");
    bind(easy_strerror, "curl_easy_strerror");
    bind(slist_append, "curl_slist_append");
    bind(slist_free_all, "curl_slist_free_all");
    if (!found) {
      error_ = "the HTTP library lacks functions it should have";
    } else if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error_ = "the HTTP library could not be initialised";
    }
  }

  std::string error_;
};

struct CurlDeleter {
  void operator()(CURL* handle) const { Curl::get().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl::get().slist_free_all(list); }
};

std::string join_url(std::string_view base, std::string_view route) {
  // A query of the base address (a service key, say) goes after the route, not inside it.
  const std::size_t query = base.find_first_of("?#");
  std::string url(base.substr(0, query));
  const std::string_view suffix = query == std::string_view::npos ? std::string_view() : base.substr(query);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string_view rest = route;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return url + "/" + std::string(rest) + std::string(suffix);
}

}  // namespace

ApiUnexpectedStatusError::ApiUnexpectedStatusError(std::string method, std::string route, long status,
                                                   std::string body)
    : common::Error(fmt::format("{} {} answered with status {}", method, route, status),
                    "torma.orn.common.api.ApiUnexpectedStatusError"),
      status_(status),
      body_(std::move(body)) {}

BaseAPIClientWrapper::BaseAPIClientWrapper(ServiceSettings settings) : settings_(std::move(settings)) {}

common::Json BaseAPIClientWrapper::patch(std::string_view route, const common::Json& payload) const {
  return send("PATCH", route, &payload);
}
common::Json BaseAPIClientWrapper::post(std::string_view route, const common::Json& payload) const {
  return send("POST", route, &payload);
}
common::Json BaseAPIClientWrapper::put(std::string_view route, const common::Json& payload) const {
  return send("PUT", route, &payload);
}
common::Json BaseAPIClientWrapper::get(std::string_view route) const { return send("GET", route, nullptr); }

void BaseAPIClientWrapper::record(std::string_view method, std::string_view route,
                                  const common::Json* payload) const {
  if (settings_.record_path.empty()) return;
  common::Json line = common::Json::object();
  line["method"] = std::string(method);
  line["route"] = std::string(route);
  line["payload"] = payload ? *payload : common::Json();
  const std::string text = common::redact_credentials(common::pyjson::dumps(line)) + "\n";
  std::lock_guard lock(record_mutex_);
  std::error_code folder_error;
  if (settings_.record_path.has_parent_path())
    std::filesystem::create_directories(settings_.record_path.parent_path(), folder_error);
  errno = 0;
  std::ofstream out(settings_.record_path, std::ios::app | std::ios::binary);
  // Why the file cannot be written, as the system says it (a folder that is read-only, a
  // path that is a folder): the location alone does not tell the user what to change.
  const int open_error = out.is_open() ? 0 : errno;
  out << text;
  out.flush();
  if (!out) {
    std::string reason = folder_error ? folder_error.message() : open_error ? std::strerror(open_error) : "write failed";
    throw common::OSError(fmt::format("could not record a service request in {}: {}",
                                      settings_.record_path.string(), reason));
  }
}

common::Json BaseAPIClientWrapper::send(std::string_view method, std::string_view route,
                                        const common::Json* payload) const {
  if (settings_.base_url.empty()) {
    record(method, route, payload);
    return nullptr;
  }
  const Curl& curl = Curl::get();
  std::unique_ptr<CURL, CurlDeleter> handle(curl.easy_init());
  if (!handle) throw ApiConnectionError("could not create an HTTP request");
  const std::string url = join_url(settings_.base_url, route);
  const std::string body = payload ? common::pyjson::dumps(*payload) : std::string();
  std::string answer;

  curl_slist* raw_headers = curl.slist_append(nullptr, "Content-Type: application/json");
  raw_headers = curl.slist_append(raw_headers, "Accept: application/json");
  if (!settings_.token.empty())
    raw_headers = curl.slist_append(raw_headers, ("Authorization: Bearer " + settings_.token).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  CURL* h = handle.get();
  const std::string method_text(method);
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // Redirects could carry the bearer token to another host.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (payload) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode code = curl.easy_perform(h);
  if (code != CURLE_OK)
    throw ApiConnectionError(fmt::format("{} {} failed: {} (service at {})", method, route,
                                         curl.easy_strerror(code), redact_url(settings_.base_url)));
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300)
    throw ApiUnexpectedStatusError(method_text, std::string(route), status, answer.substr(0, 2000));
  if (answer.empty()) return nullptr;
  try {
    return common::pyjson::loads(answer);
  } catch (const std::exception&) {
    return answer;  // a service may answer with plain text
  }
}

std::string route_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const bool dots_only = segment == "." || segment == "..";
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  // A bare "user:pw@host" has no scheme; read it as if it had one.
  if (url.find("://") == std::string_view::npos) return common::redact_credentials("x://" + std::string(url)).substr(4);
  return common::redact_credentials(url);
}

void log_raise_final_failure(std::string_view message, const ApiUnexpectedStatusError& error) {
  common::Json extras = common::Json::object();
  extras["status"] = error.status();
  logger().error(fmt::format("{}: {}", message, error.message()), extras);
  throw error;
}

}  // namespace torma::orn::api
