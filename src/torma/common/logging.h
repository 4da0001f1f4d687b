#pragma once
// Named loggers in the manner of Python's logging module. A record carries the logger name, a
// numeric level, the message and the logging-extras map of the operation that wrote it (e.g.
// {"pid": ..., "state": ...}). Records go to stderr as one text line ("<time> <LEVEL> <name>:
// <message>", extras appended as JSON) or, when TORMA_LOG_FORMAT=json or set_log_format asks
// for it, as one JSON object per line. Tests collect records with LogCapture. The root's level
// is TORMA_LOG_LEVEL ("DEBUG", "INFO", ...) when set, else WARNING; a record written with the
// error being handled shows that error's stack frames and further trace text (a failed
// statement's SQL) only when its logger is enabled for DEBUG, its kind and message always.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"

namespace torma::common {

// Python's numeric levels.
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG" .. "CRITICAL", "NOTSET", or "Level <n>" for other numbers.
std::string level_name(int level);

struct LogRecord {
  std::string name;     // logger name
  int level = NOTSET;
  std::string message;
  Json extras = Json::object();  // always an object
  std::string exc_text;          // the error being handled, for exception(); else empty
  std::chrono::system_clock::time_point created;
};

class Logger {
 public:
  const std::string& name() const { return name_; }

  // NOTSET (the default for every logger but the root) takes the level of the nearest
  // ancestor ("torma.vex" for "torma.vex.relational_schema", then "torma", then the root "").
  // The root starts at WARNING, as in Python.
  void set_level(int level);
  int level() const;
  int effective_level() const;
  bool is_enabled_for(int level) const;

  // extras: an object or null (none). Raises TypeError for any other kind of value.
  void log(int level, std::string_view message, const Json& extras = nullptr);
  void debug(std::string_view message, const Json& extras = nullptr);
  void info(std::string_view message, const Json& extras = nullptr);
  void warning(std::string_view message, const Json& extras = nullptr);
  void error(std::string_view message, const Json& extras = nullptr);
  void critical(std::string_view message, const Json& extras = nullptr);
  // ERROR with the error being handled attached (kind, message and stack); call inside a
  // catch block. Outside one it logs as error().
  void exception(std::string_view message, const Json& extras = nullptr);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent);
  void emit(int level, std::string_view message, const Json& extras, bool with_exception);

  std::string name_;
  Logger* parent_;
  std::atomic_int level_{NOTSET};
};

// The logger of that name, created on first use and kept for the life of the process; the
// same name gives the same logger. "" is the root.
Logger& get_logger(std::string_view name);

enum class LogFormat { Text, Json };
// Read from TORMA_LOG_FORMAT ("json" gives Json) on first use unless set here.
void set_log_format(LogFormat format);
LogFormat log_format();

// Collects, while alive, the records of one logger and its descendants ("" for all) at or
// above `level`, whatever the loggers' own levels, as Python's assertLogs does. Collected
// records are not printed.
class LogCapture {
 public:
  explicit LogCapture(std::string logger_name = "", int level = DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // The first record with exactly this message (and this level unless NOTSET).
  std::optional<LogRecord> find(std::string_view message, int level = NOTSET) const;
  // The first record whose message contains the text.
  std::optional<LogRecord> find_containing(std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torma::common
