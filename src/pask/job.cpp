#include "pask/job.h"

#include <cstdlib>

extern char** environ;

namespace pask {

std::string Context::option(const std::string& short_name, const std::string& long_name) const {
  for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
    if (args_[i] == short_name || args_[i] == long_name) return args_[i + 1];
  }
  return {};
}

std::optional<std::string> Context::getenv(const std::string& name) const {
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

Context Context::from_process(std::vector<std::string> args) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return Context(std::move(args), std::move(env));
}

namespace {
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

JobOutcome execute(Job& job, std::string* failure_message) {
  bool ok = true;
  try {
    job.run();
  } catch (...) {
    ok = false;
    job.set_error_in_flight(std::current_exception());
    if (failure_message) *failure_message = describe(job.error_in_flight());
  }
  try {
    job.save_results();
  } catch (...) {
    if (ok && failure_message) *failure_message = describe(std::current_exception());
    ok = false;
  }
  return ok ? JobOutcome::SUCCEEDED : JobOutcome::FAILED;
}

}  // namespace pask
