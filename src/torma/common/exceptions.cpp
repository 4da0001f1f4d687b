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

std::string format_traceback(const std::exception_ptr& error) {
  if (!error) return {};
  std::string text = "Traceback (most recent call last):\n";
  try {
    std::rethrow_exception(error);
  } catch (const Error& ours) {
    text += ours.stack();
    if (!ours.stack().empty() && ours.stack().back() != '\n') text += '\n';
  } catch (...) {
  }
  return text + error_line(error) + "\n";
}

DatasetReadError::DatasetReadError(std::string message, std::exception_ptr original_exception,
                                   std::optional<std::string> jdbc_url,
                                   std::optional<std::string> jdbc_query)
    : Error(std::move(message), "DatasetReadError"),
      original_(std::move(original_exception)),
      original_traceback_(format_traceback(original_)),
      jdbc_url_(std::move(jdbc_url)),
      jdbc_query_(std::move(jdbc_query)) {}

DataError::DataError(std::string error, std::vector<std::string> path)
    : Error(data_error_message(error, path), "DataError"),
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
