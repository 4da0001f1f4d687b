#pragma once
// The error types of the job layer. A job stops with a `VestrelError` when it cannot go on;
// its message is what the job's error result shows. Besides the message it carries the text
// meant for the client, a code that groups errors of one kind in the logs, and whether a
// user's action (rather than the system) caused it. `ResourceNotFoundError` comes from the
// outside components the jobs call; it is deliberately not a `VestrelError`, so a handler of
// one never catches the other.
#include <optional>
#include <string>
#include <string_view>

#include "torma/common/error.h"

namespace torma::orn::fault_types {

// Codes are plain integers: stored, compared and written as the number. Any code but
// NO_ERROR marks an error; the others only group errors for the logs.
struct ErrorCode {
  static constexpr int NO_ERROR = 0;
  static constexpr int GENERIC_ERROR = 1;
  static constexpr int NO_MISSING_VALUES = 101;
  static constexpr int NUMERICAL_INSTABILITY_ERROR = 201;
};

// The log text of an error, without its message: "(1) Internal Error".
inline constexpr std::string_view GENERIC_ERROR_MESSAGE = "({error_code}) Internal Error";

// What a VestrelError is built with besides its message. Only an absent value takes the
// default: an explicit 0, false or empty text is kept.
struct VestrelErrorOptions {
  std::optional<std::string> client_message = std::nullopt;  // default: the message
  std::optional<int> error_code = std::nullopt;              // default: the type's ERROR_CODE
  std::optional<bool> user_error = std::nullopt;             // default: the type's USER_ERROR
};

class VestrelError : public common::Error {
 public:
  // Defaults of the type; a derived type declares its own under the same names.
  static constexpr int ERROR_CODE = ErrorCode::GENERIC_ERROR;
  static constexpr bool USER_ERROR = false;

  using Options = VestrelErrorOptions;

  // ValueError "message must be given" when `message` is empty.
  explicit VestrelError(std::string message, Options options = {});

  const std::string& client_message() const noexcept { return client_message_; }
  int error_code() const noexcept { return error_code_; }
  bool user_error() const noexcept { return user_error_; }

  // "VestrelError(<message>, client_message=<text>, error_code=<n>, user_error=True|False)",
  // under the name of the error's own type.
  std::string repr() const;
  // GENERIC_ERROR_MESSAGE with the code filled in.
  std::string logger_msg() const;

 protected:
  // For derived types: their name and their own defaults.
  VestrelError(std::string message, Options options, std::string type_name, int default_code,
               bool default_user_error);

 private:
  std::string client_message_;
  int error_code_;
  bool user_error_;
};

// Spark's JVM ran out of memory and stopped responding.
class SparkJVMNotRespondingError : public VestrelError {
 public:
  explicit SparkJVMNotRespondingError(std::string message, Options options = {})
      : VestrelError(std::move(message), std::move(options), "torma.orn.common.fault_types.SparkJVMNotRespondingError",
                     ERROR_CODE, USER_ERROR) {}
};

// A stored object or resource that a job asked for does not exist.
TORMA_DECLARE_ERROR(ResourceNotFoundError, common::Error, "torma.orn.common.fault_types.ResourceNotFoundError");

}  // namespace torma::orn::fault_types
