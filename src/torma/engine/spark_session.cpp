#include "torma/engine/spark_session.h"

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"

namespace torma::engine {

namespace {

std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}

std::weak_ptr<SparkSession>& active_session() {
  static std::weak_ptr<SparkSession> s;
  return s;
}

void put(SparkSession::Settings& settings, const std::string& key, const std::string& value) {
  for (auto& [k, v] : settings) {
    if (k == key) {
      v = value;
      return;
    }
  }
  settings.emplace_back(key, value);
}

const std::string* find(const SparkSession::Settings& settings, const std::string& key) {
  for (const auto& [k, v] : settings) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Spark's size texts ("4g", "512m", "1024k", "2t", plain bytes) as an engine memory limit.
std::string memory_limit(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (t.ends_with("b") && t.size() > 1 && std::isalpha(static_cast<unsigned char>(t[t.size() - 2]))) t.pop_back();
  std::size_t digits = 0;
  while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
  const std::string unit = t.substr(digits);
  if (digits == 0 || digits > 15 || (unit.size() > 1)) {
    throw common::ValueError(fmt::format("Not a memory size: {}", text));
  }
  const std::string number = t.substr(0, digits);
  if (unit.empty()) return number + "B";
  switch (unit[0]) {
    case 'k': return number + "KiB";
    case 'm': return number + "MiB";
    case 'g': return number + "GiB";
    case 't': return number + "TiB";
    default: throw common::ValueError(fmt::format("Not a memory size: {}", text));
  }
}

// A thread count written as up to six digits, or nothing.
std::optional<int> thread_count(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stoi(std::string(text));
}

// "local[4]" -> 4; "local", "local[*]" and other masters -> 0 (the engine's default).
int threads_of(const std::string& master) {
  if (!master.starts_with("local[") || !master.ends_with("]")) return 0;
  return thread_count(std::string_view(master).substr(6, master.size() - 7)).value_or(0);
}

// The engine threads that TORMA_THREADS asks for: 0 (the engine's default) when it is unset or
// empty. It serves where no "local[N]" master says how many, as for the jobs.
int threads_from_environment() {
  const char* text = std::getenv("TORMA_THREADS");
  if (!text || !*text) return 0;
  const std::optional<int> count = thread_count(text);
  if (!count || *count == 0) {
    throw common::ValueError(fmt::format("TORMA_THREADS must be a whole number of threads, at least 1: '{}'", text));
  }
  return *count;
}

// More threads than the machine runs at once only share its cores and cost memory: a count
// above them is taken down to them, with a warning naming where it came from.
int within_the_machine(int threads, std::string_view origin) {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0 || threads <= static_cast<int>(cores)) return threads;
  common::get_logger("torma.engine").warning(fmt::format(
      "{} asks for {} threads; the machine runs {} at once: using {}", origin, threads, cores, cores));
  return static_cast<int>(cores);
}

}  // namespace

SessionOptions session_options_for(const SparkSession::Settings& settings) {
  SessionOptions options;
  if (const auto* master = find(settings, "spark.master")) {
    options.threads = within_the_machine(threads_of(*master), "The Spark master " + *master);
  }
  if (options.threads == 0) options.threads = within_the_machine(threads_from_environment(), "TORMA_THREADS");
  for (const char* key : {"spark.executor.memory", "spark.driver.memory"}) {
    if (const auto* memory = find(settings, key); memory && !memory->empty()) options.memory_limit = memory_limit(*memory);
  }
  if (const auto* dir = find(settings, "spark.local.dir"); dir && !dir->empty()) options.temp_directory = *dir;
  if (const auto* zone = find(settings, "spark.sql.session.timeZone")) {
    if (*zone != "UTC" && *zone != "Etc/UTC" && *zone != "GMT" && *zone != "Z" && *zone != "+00:00") {
      throw common::ValueError(fmt::format("The engine computes in UTC; time zone {} is not supported", *zone));
    }
  }
  return options;
}

SparkSession::Builder SparkSession::builder() { return Builder(); }

SparkSession::Builder& SparkSession::Builder::config(const std::string& key, const std::string& value) {
  put(settings_, key, value);
  return *this;
}

SparkSession::Builder& SparkSession::Builder::master(const std::string& master) {
  return config("spark.master", master);
}

std::shared_ptr<SparkSession> SparkSession::Builder::get_or_create(bool low_latency) {
  std::lock_guard lock(active_mutex());
  if (auto running = active_session().lock(); running && !running->stopped()) {
    for (const auto& [k, v] : settings_) running->record(k, v);
    return running;
  }
  std::shared_ptr<SparkSession> session(new SparkSession(settings_, low_latency));
  active_session() = session;
  return session;
}

std::shared_ptr<SparkSession> SparkSession::active() {
  std::lock_guard lock(active_mutex());
  auto running = active_session().lock();
  return running && !running->stopped() ? running : nullptr;
}

SparkSession::SparkSession(Settings settings, bool low_latency)
    : settings_(std::move(settings)),
      low_latency_(low_latency),
      engine_(Session::create(session_options_for(settings_))),
      context_(engine_) {}

SparkSession::~SparkSession() {
  try {
    if (engine_) engine_->stop();
  } catch (...) {
  }
}

SparkSession::Settings SparkSession::get_all() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<std::string> SparkSession::conf_get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (const auto* v = find(settings_, key)) return *v;
  return std::nullopt;
}

void SparkSession::conf_set(const std::string& key, const std::string& value) { record(key, value); }

void SparkSession::record(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  put(settings_, key, value);
}

void SparkSession::add_stop_callback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  stop_callbacks_.push_back(std::move(callback));
}

bool SparkSession::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void SparkSession::stop() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    callbacks.swap(stop_callbacks_);
  }
  std::exception_ptr failure;
  try {
    for (auto& callback : callbacks) callback();
  } catch (...) {
    failure = std::current_exception();
  }
  engine_->stop();
  {
    std::lock_guard lock(active_mutex());
    if (active_session().lock().get() == this) active_session().reset();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace torma::engine
