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

JobOutcome execute(Job& job, std::exception_ptr* failure) {
  bool ok = true;
  try {
    job.run();
  } catch (...) {
    ok = false;
    job.set_error_in_flight(std::current_exception());
    if (failure) *failure = job.error_in_flight();
  }
  try {
    job.save_results();
  } catch (...) {
    if (ok && failure) *failure = std::current_exception();
    ok = false;
  }
  return ok ? JobOutcome::SUCCEEDED : JobOutcome::FAILED;
}

}  // namespace pask
