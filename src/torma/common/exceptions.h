#pragma once
// The system's own error types. Each carries one message; the kind name (shown in stored error
// details) is the type's name.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/error.h"

namespace torma::common {

TORMA_DECLARE_ERROR(InvalidArgumentError, Error, "torma.common.exceptions.InvalidArgumentError");
TORMA_DECLARE_ERROR(InvalidColumnName, Error, "torma.common.exceptions.InvalidColumnName");
TORMA_DECLARE_ERROR(InvalidDtype, Error, "torma.common.exceptions.InvalidDtype");
TORMA_DECLARE_ERROR(InvalidTableName, Error, "torma.common.exceptions.InvalidTableName");
TORMA_DECLARE_ERROR(InvalidTimeIndexFormat, Error, "torma.common.exceptions.InvalidTimeIndexFormat");
TORMA_DECLARE_ERROR(NonUniqueKey, Error, "torma.common.exceptions.NonUniqueKey");
TORMA_DECLARE_ERROR(InvalidConnectionInfo, Error, "torma.common.exceptions.InvalidConnectionInfo");
TORMA_DECLARE_ERROR(InvalidJoinKeyFormat, Error, "torma.common.exceptions.InvalidJoinKeyFormat");
TORMA_DECLARE_ERROR(PredictionTimeRelationshipError, Error, "torma.common.exceptions.PredictionTimeRelationshipError");
TORMA_DECLARE_ERROR(DuplicateColumnName, Error, "torma.common.exceptions.DuplicateColumnName");

// A data set could not be read. Besides its message it may keep the error that caused it and,
// for a query source, the connection URL and query text.
class DatasetReadError : public Error {
 public:
  explicit DatasetReadError(std::string message, std::exception_ptr original_exception = nullptr,
                            std::optional<std::string> jdbc_url = std::nullopt,
                            std::optional<std::string> jdbc_query = std::nullopt);

  // The causing error, or null.
  const std::exception_ptr& original_exception() const noexcept { return original_; }
  // The formatted trace of the causing error (format_traceback), empty without one.
  const std::string& original_traceback() const noexcept { return original_traceback_; }
  const std::optional<std::string>& jdbc_url() const noexcept { return jdbc_url_; }
  const std::optional<std::string>& jdbc_query() const noexcept { return jdbc_query_; }

 private:
  std::exception_ptr original_;
  std::string original_traceback_;
  std::optional<std::string> jdbc_url_;
  std::optional<std::string> jdbc_query_;
};

// The last line of an error's trace as Python shows it: "<kind>: <message>", the kind alone
// for an empty message ("Exception" for an error that is not ours). Empty for a null pointer.
std::string error_line(const std::exception_ptr& error);

// What an error raised in place of others (std::throw_with_nested) replaced, for the line
// that reports it: " (caused by <kind>: <message>)" for each replaced error, innermost last.
// Empty for an error that replaced none, and for a null pointer. A wrapper alone ("An error
// occurred during ... setup") would not say what to fix.
std::string causes_text(const std::exception_ptr& error);

// The formatted trace of an error, as Python's traceback module writes it: the line
// "Traceback (most recent call last):", the stack captured where the error was made (ours only,
// outermost frame first), the error's trace_detail() when it has one, and a last line
// "<kind>: <message>" ("Exception: <what()>" for an error that is not ours). An error raised in
// place of another (std::throw_with_nested) is preceded by the trace of the one it replaced and
// Python's line "During handling of the above exception, another exception occurred:".
// Empty for a null pointer.
std::string format_traceback(const std::exception_ptr& error);

// A value refused by a schema check (dict validators, argument catalogs, setting values).
// `error()` is the reason alone; `path()` names the offending key, outermost first (empty when
// the value itself is refused). The message is the path joined with "." followed by ": " and
// the reason, or the reason alone without a path.
class DataError : public Error {
 public:
  explicit DataError(std::string error, std::vector<std::string> path = {});

  const std::string& error() const noexcept { return error_; }
  const std::vector<std::string>& path() const noexcept { return path_; }
  // The innermost key of the path, or empty.
  std::string key() const { return path_.empty() ? std::string() : path_.back(); }

  // The same reason under one more enclosing key.
  DataError under(std::string key) const;

 private:
  std::string error_;
  std::vector<std::string> path_;
};

}  // namespace torma::common
