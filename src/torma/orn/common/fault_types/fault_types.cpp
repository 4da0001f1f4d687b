#include "torma/orn/common/fault_types/fault_types.h"

#include <fmt/format.h>

namespace torma::orn::fault_types {

namespace {

// Runs before the base is built, so that no error object exists for an empty message.
std::string checked(std::string message) {
  if (message.empty()) throw common::ValueError("message must be given");
  return message;
}

}  // namespace

VestrelError::VestrelError(std::string message, Options options)
    : VestrelError(std::move(message), std::move(options), "torma.orn.common.fault_types.VestrelError", ERROR_CODE,
                   USER_ERROR) {}

VestrelError::VestrelError(std::string message, Options options, std::string type_name,
                           int default_code, bool default_user_error)
    : common::Error(checked(std::move(message)), std::move(type_name)),
      client_message_(options.client_message.value_or(this->message())),
      error_code_(options.error_code.value_or(default_code)),
      user_error_(options.user_error.value_or(default_user_error)) {}

std::string VestrelError::repr() const {
  return fmt::format("{}({}, client_message={}, error_code={}, user_error={})", kind(), message(),
                     client_message_, error_code_, user_error_ ? "True" : "False");
}

std::string VestrelError::logger_msg() const {
  return fmt::format(fmt::runtime(GENERIC_ERROR_MESSAGE), fmt::arg("error_code", error_code_));
}

}  // namespace torma::orn::fault_types
