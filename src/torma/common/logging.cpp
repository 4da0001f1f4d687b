#include "torma/common/logging.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"
#include "torma/common/strings.h"

namespace torma::common {

struct LogCapture::State {
  std::string logger_name;
  int level;
  mutable std::mutex mutex;
  std::vector<LogRecord> records;

  bool wants(const std::string& name, int record_level) const {
    if (record_level < level) return false;
    if (logger_name.empty() || name == logger_name) return true;
    return name.size() > logger_name.size() && name.compare(0, logger_name.size(), logger_name) == 0 &&
           name[logger_name.size()] == '.';
  }
};

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// Loggers live for the whole process, also while static objects of other modules are being
// destroyed (and may still log): the registry is never torn down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct Captures {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogCapture::State>> active;
  std::atomic_int count{0};
};

Captures& captures() {
  static Captures* c = new Captures;
  return *c;
}

std::mutex& output_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The root's level: TORMA_LOG_LEVEL ("DEBUG", "INFO", ... or a number) when set, else WARNING
// as in Python.
int root_level_from_environment() {
  const char* env = std::getenv("TORMA_LOG_LEVEL");
  if (!env || !*env) return WARNING;
  std::string value = env;
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int level : {DEBUG, INFO, WARNING, ERROR, CRITICAL})
    if (value == level_name(level)) return level;
  char* end = nullptr;
  const long number = std::strtol(env, &end, 10);
  return end && *end == '\0' && number >= 0 ? static_cast<int>(number) : WARNING;
}

constexpr int FORMAT_UNSET = -1;
std::atomic_int format_setting{FORMAT_UNSET};

// "2026-12-31 08:30:00,123" (Python's asctime) or "2026-12-31T08:30:00.123Z", in UTC.
std::string format_time(std::chrono::system_clock::time_point t, bool iso) {
  const auto since = t.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buf[40];
  std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  char out[64];
  std::snprintf(out, sizeof out, iso ? "%s.%03dZ" : "%s,%03d", buf, millis);
  return out;
}

// JSON text of a record part; text that is not UTF-8 is shown with replacement characters
// rather than losing the record.
std::string json_text(const Json& value) {
  try {
    return pyjson::dumps(value);
  } catch (const Error&) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// A formatted trace among the extras ("original_traceback") shown as its last line, the
// error's kind and message, when frames are not to be printed.
Json extras_without_frames(const Json& extras) {
  Json out = extras;
  for (auto& [key, value] : out.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.rfind("Traceback (most recent call last):", 0) != 0) continue;
    const std::string body = text.substr(0, text.find_last_not_of('\n') + 1);
    value = body.substr(body.rfind('\n') + 1);
  }
  return out;
}

// `exc_text` is the record's error text as printed: without its stack frames unless the logger
// is enabled for DEBUG; `extras` likewise.
std::string format_line(const LogRecord& record, LogFormat format, const std::string& exc_text, const Json& extras) {
  std::string line;
  if (format == LogFormat::Json) {
    Json doc = Json::object();
    doc["time"] = format_time(record.created, true);
    doc["level"] = level_name(record.level);
    doc["name"] = record.name;
    doc["message"] = record.message;
    if (!extras.empty()) doc["extra"] = extras;
    if (!exc_text.empty()) doc["exc_info"] = exc_text;
    line = json_text(doc);
  } else {
    line = format_time(record.created, false) + " " + level_name(record.level) + " " +
           (record.name.empty() ? "root" : record.name) + ": " + record.message;
    if (!extras.empty()) line += " " + json_text(extras);
    if (!exc_text.empty()) line += "\n" + exc_text;
  }
  line += '\n';
  return line;
}

// Text of the error being handled: its kind and message, then (with `frames`) the stack where
// it was raised and the error's further trace text.
std::string current_exception_text(bool frames) {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    std::rethrow_exception(current);
  } catch (const Error& e) {
    std::string text = e.kind() + ": " + e.message();
    if (frames && !e.stack().empty()) text += "\n" + e.stack();
    if (frames && !e.trace_detail().empty()) text += "\n" + e.trace_detail();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: unknown error";
  }
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(int level) { level_.store(level); }
int Logger::level() const { return level_.load(); }

int Logger::effective_level() const {
  for (const Logger* logger = this; logger; logger = logger->parent_) {
    const int level = logger->level_.load();
    if (level != NOTSET) return level;
  }
  return NOTSET;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::log(int level, std::string_view message, const Json& extras) {
  emit(level, message, extras, false);
}
void Logger::debug(std::string_view message, const Json& extras) { emit(DEBUG, message, extras, false); }
void Logger::info(std::string_view message, const Json& extras) { emit(INFO, message, extras, false); }
void Logger::warning(std::string_view message, const Json& extras) {
  emit(WARNING, message, extras, false);
}
void Logger::error(std::string_view message, const Json& extras) { emit(ERROR, message, extras, false); }
void Logger::critical(std::string_view message, const Json& extras) {
  emit(CRITICAL, message, extras, false);
}
void Logger::exception(std::string_view message, const Json& extras) {
  emit(ERROR, message, extras, true);
}

void Logger::emit(int level, std::string_view message, const Json& extras, bool with_exception) {
  if (!extras.is_null() && !extras.is_object()) {
    throw TypeError("logging extras must be a mapping, not " + std::string(extras.type_name()));
  }
  const bool enabled = is_enabled_for(level);
  auto& caps = captures();
  std::vector<std::shared_ptr<LogCapture::State>> takers;
  if (caps.count.load() > 0) {
    std::lock_guard lock(caps.mutex);
    for (const auto& state : caps.active) {
      if (state->wants(name_, level)) takers.push_back(state);
    }
  }
  if (!enabled && takers.empty()) return;

  LogRecord record;
  record.name = name_;
  record.level = level;
  record.message = std::string(message);
  if (extras.is_object()) record.extras = extras;
  if (with_exception) record.exc_text = current_exception_text(true);
  record.created = std::chrono::system_clock::now();

  if (!takers.empty()) {
    for (const auto& state : takers) {
      std::lock_guard lock(state->mutex);
      state->records.push_back(record);
    }
    return;
  }
  // Frames of a user's error are noise on the screen; they are printed at DEBUG level only.
  const bool frames = is_enabled_for(DEBUG);
  const std::string printed_exc = with_exception && !frames ? current_exception_text(false) : record.exc_text;
  // Every line on the screen passes the credentials rule here, whatever logged it.
  const std::string line = redact_credentials(
      format_line(record, log_format(), printed_exc, frames ? record.extras : extras_without_frames(record.extras)));
  std::lock_guard lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Logger& get_logger(std::string_view name) {
  Logger* parent = nullptr;
  if (!name.empty()) {
    const auto dot = name.rfind('.');
    parent = &get_logger(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    std::unique_ptr<Logger> logger(new Logger(std::string(name), parent));
    if (name.empty()) logger->set_level(root_level_from_environment());
    it = r.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *it->second;
}

void set_log_format(LogFormat format) { format_setting.store(static_cast<int>(format)); }

LogFormat log_format() {
  int setting = format_setting.load();
  if (setting == FORMAT_UNSET) {
    const char* env = std::getenv("TORMA_LOG_FORMAT");
    const std::string value = ascii_lower(env ? env : "");
    const int chosen = static_cast<int>(value == "json" ? LogFormat::Json : LogFormat::Text);
    format_setting.compare_exchange_strong(setting, chosen);
    setting = format_setting.load();
  }
  return static_cast<LogFormat>(setting);
}

LogCapture::LogCapture(std::string logger_name, int level)
    : state_(std::make_shared<State>()) {
  state_->logger_name = std::move(logger_name);
  state_->level = level;
  auto& caps = captures();
  std::lock_guard lock(caps.mutex);
  caps.active.push_back(state_);
  caps.count.fetch_add(1);
}

LogCapture::~LogCapture() {
  auto& caps = captures();
  std::lock_guard lock(caps.mutex);
  caps.active.erase(std::remove(caps.active.begin(), caps.active.end(), state_), caps.active.end());
  caps.count.fetch_sub(1);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->records.size());
  for (const auto& record : state_->records) out.push_back(record.message);
  return out;
}

std::optional<LogRecord> LogCapture::find(std::string_view message, int level) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& record : state_->records) {
    if (record.message == message && (level == NOTSET || record.level == level)) return record;
  }
  return std::nullopt;
}

std::optional<LogRecord> LogCapture::find_containing(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& record : state_->records) {
    if (record.message.find(text) != std::string::npos) return record;
  }
  return std::nullopt;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace torma::common
