// The host process: loads a job module by name and runs its job as the job framework would.
//   torma run <module> [job args...]
//   torma modules
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pask/job.h"
#include "torma/common/exceptions.h"
#include "torma/common/module_loader.h"
#include "torma/common/phase_times.h"
#include "torma/common/redact.h"

namespace {

// 1: the job ran (or started) and failed; 2: the host's own command line was wrong.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Every line the host writes on standard error passes the credentials rule: an error's text
// can quote a data source's URL or options.
void print_error_line(const std::string& line) {
  std::cerr << torma::common::redact_credentials("torma: " + line) << "\n";
}

int usage_error(const std::string& line) {
  print_error_line(line);
  return EXIT_USAGE;
}

int list_modules() {
  for (const auto& name : torma::common::list_modules()) std::cout << name << "\n";
  return 0;
}

// The last line of a failed job, once: as Python ends a trace, the error's kind and message.
int job_failed(const std::string& module_name, const std::exception_ptr& failure) {
  print_error_line("job '" + module_name + "' failed: " + torma::common::error_line(failure) +
                   torma::common::causes_text(failure));
  return EXIT_FAILED;
}

int run_job(const std::string& module_name, std::vector<std::string> job_args) {
  std::shared_ptr<const torma::common::Module> module;
  try {
    const torma::common::PhaseTimer timer("host: loading the module");
    module = torma::common::load_module(module_name);
  } catch (const std::exception& e) {
    return usage_error(e.what());
  }
  auto factory = reinterpret_cast<pask_create_job_fn>(module->symbol(PASK_JOB_FACTORY_SYMBOL));
  if (!factory) return usage_error("module '" + module_name + "' has no job");

  auto context = pask::Context::from_process(std::move(job_args));
  std::unique_ptr<pask::Job> job;
  try {
    job.reset(factory(&context));
  } catch (const torma::common::Error& e) {
    // The job's words did not fit its command line (argparse's SystemExit): a usage error.
    if (e.kind() == "SystemExit") return usage_error(e.message());
    return job_failed(module_name, std::current_exception());
  } catch (const std::exception&) {
    return job_failed(module_name, std::current_exception());
  }
  if (!job) return usage_error("module '" + module_name + "' returned no job");

  std::exception_ptr failure;
  pask::JobOutcome outcome;
  {
    const torma::common::PhaseTimer timer("host: the job");
    outcome = pask::execute(*job, &failure);
  }
  if (outcome == pask::JobOutcome::SUCCEEDED) {
    {
      const torma::common::PhaseTimer timer("host: destroying the job");
      job.reset();
    }
    torma::common::report_phase_times_to_environment();
    return 0;
  }
  torma::common::report_phase_times_to_environment();
  return job_failed(module_name, failure);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("missing command: use 'torma run <module> [args...]' or 'torma modules'");
  const auto& command = args[0];
  try {
    if (command == "modules") return list_modules();
    if (command == "run") {
      if (args.size() < 2) return usage_error("missing module: use 'torma run <module> [args...]'");
      return run_job(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << "usage: torma run <module> [job args...]\n       torma modules\n";
      return 0;
    }
  } catch (const std::exception& e) {
    print_error_line(e.what());
    return EXIT_FAILED;
  }
  return usage_error("unknown command '" + command + "': use 'torma run <module> [args...]' or 'torma modules'");
}
