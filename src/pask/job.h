#pragma once
// The job framework: a job is constructed with its context, then the host calls run() and,
// whatever run() did, save_results(), with the error run() threw available to it.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pask {

class Context {
 public:
  Context(std::vector<std::string> args, std::map<std::string, std::string> env)
      : args_(std::move(args)), env_(std::move(env)) {}
  // The job's own command-line arguments (after the module name).
  const std::vector<std::string>& args() const { return args_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::optional<std::string> getenv(const std::string& name) const;
  // The argument after the first `short_name` or `long_name` flag ("-c", "--config-file");
  // empty when neither is given with a value.
  std::string option(const std::string& short_name, const std::string& long_name) const;
  // The arguments given, with the process environment.
  static Context from_process(std::vector<std::string> args);

 private:
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
};

class Job {
 public:
  explicit Job(Context context) : context_(std::move(context)) {}
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual void run() = 0;
  virtual void save_results() = 0;

  const Context& context() const { return context_; }
  // The error run() ended with, or null after a successful run.
  std::exception_ptr error_in_flight() const { return error_; }
  void set_error_in_flight(std::exception_ptr error) { error_ = std::move(error); }

 private:
  Context context_;
  std::exception_ptr error_;
};

// Outcome of executing a job the way the host does.
enum class JobOutcome { SUCCEEDED, FAILED };

// Calls run() and then save_results(), which sees run()'s error. A failing save_results()
// is reported as a failure too. `failure` receives the error that failed the job (run()'s,
// else save_results()'s); it is never rethrown.
JobOutcome execute(Job& job, std::exception_ptr* failure = nullptr);

}  // namespace pask

// The one C function through which the host constructs a module's job.
extern "C" typedef pask::Job* (*pask_create_job_fn)(const pask::Context* context);
#define PASK_JOB_FACTORY_SYMBOL "pask_create_job"

#define PASK_EXPORT_JOB(JobClass)                                                  \
  extern "C" __attribute__((visibility("default"))) pask::Job* pask_create_job(    \
      const pask::Context* context) {                                              \
    return new JobClass(*context);                                                 \
  }
