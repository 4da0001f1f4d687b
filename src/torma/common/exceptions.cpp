#include "torma/common/exceptions.h"

#include <utility>

namespace torma::common {

namespace {

std::string data_error_message(const std::string& error, const std::vector<std::string>& path) {
  if (path.empty()) return error;
  std::string text;
  for (const auto& key : path) {
    if (!text.empty()) text += '.';
    text += key;
  }
  return text + ": " + error;
}

std::string kind_and_message(const std::string& kind, const std::string& message) {
  return message.empty() ? kind : kind + ": " + message;
}

}  // namespace

std::string error_line(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Error& ours) {
    return kind_and_message(ours.kind(), ours.message());
  } catch (const std::exception& other) {
    return kind_and_message("Exception", other.what());
  } catch (...) {
    return "Exception: unknown error";
  }
}

namespace {

// The trace of one error, without the errors it wraps.
std::string own_traceback(const std::exception_ptr& error) {
  std::string text = "Traceback (most recent call last):\n";
  try {
    std::rethrow_exception(error);
  } catch (const Error& ours) {
    text += ours.stack();
    if (!ours.stack().empty() && ours.stack().back() != '\n') text += '\n';
    std::string detail = ours.trace_detail();
    if (!detail.empty()) {
      if (detail.back() != '\n') detail += '\n';
      text += detail;
    }
  } catch (...) {
  }
  return text + error_line(error) + "\n";
}

// The error that `error` was raised in place of (std::throw_with_nested), or null.
std::exception_ptr wrapped_cause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& wrapper) {
    return wrapper.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::string causes_text(const std::exception_ptr& error) {
  std::string text;
  for (std::exception_ptr cause = wrapped_cause(error); cause; cause = wrapped_cause(cause))
    text += " (caused by " + error_line(cause) + ")";
  return text;
}

std::string format_traceback(const std::exception_ptr& error) {
  if (!error) return {};
  // As Python chains the trace of an error raised while another was handled: the replaced
  // error's trace first, then the one raised in its place.
  std::string text;
  if (const std::exception_ptr cause = wrapped_cause(error)) {
    text = format_traceback(cause) + "\nDuring handling of the above exception, another exception occurred:\n\n";
  }
  return text + own_traceback(error);
}

DatasetReadError::DatasetReadError(std::string message, std::exception_ptr original_exception,
                                   std::optional<std::string> jdbc_url,
                                   std::optional<std::string> jdbc_query)
    : Error(std::move(message), "torma.common.exceptions.DatasetReadError"),
      original_(std::move(original_exception)),
      original_traceback_(format_traceback(original_)),
      jdbc_url_(std::move(jdbc_url)),
      jdbc_query_(std::move(jdbc_query)) {}

DataError::DataError(std::string error, std::vector<std::string> path)
    : Error(data_error_message(error, path), "torma.common.exceptions.DataError"),
      error_(std::move(error)),
      path_(std::move(path)) {}

DataError DataError::under(std::string key) const {
  std::vector<std::string> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(key));
  path.insert(path.end(), path_.begin(), path_.end());
  return DataError(error_, std::move(path));
}

}  // namespace torma::common
