#include "torma/engine/session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "torma/common/phase_times.h"
#include "torma/engine/errors.h"
#include "torma/engine/functions.h"
#include "torma/engine/memory_ledger.h"

namespace torma::engine {
namespace {

void set_config(duckdb_config config, const char* name, const std::string& value) {
  if (duckdb_set_config(config, name, value.c_str()) == DuckDBError) {
    duckdb_destroy_config(&config);
    throw SQLError(std::string("Invalid session setting ") + name + ": " + value, {});
  }
}

std::string fresh_temp_directory() {
  static std::atomic<unsigned> counter{0};
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = (base && *base) ? base : "/tmp";
  return (root / ("torma-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))).string();
}

// The threads the sessions this thread opens start on (0: their options' own).
thread_local int opening_threads = 0;

// The part of the user's limit left to the engine's allocations outside its buffer manager.
constexpr std::int64_t OUTSIDE_BUFFERS_PART = 5;

}  // namespace

// Sets the engine's memory limit to the user's limit less what frames hold and less a fifth
// kept for what the engine allocates outside its buffer manager (hash tables' and sorts' own
// buffers, its allocator's caches: the engine's limit bounds its buffer manager only, and
// large aggregates were measured going a fifth to a third beyond it), on a connection of its
// own (the ledger may call from wherever a frame is let go). Setting a lower limit
// makes the engine spill what it can; when it cannot free enough the limit stays as it was
// and the next change tries again.
class Session::LimitKeeper final : public memory_ledger::Keeper {
 public:
  LimitKeeper(duckdb_database database, std::int64_t limit) : limit_(limit), applied_(limit) {
    if (duckdb_connect(database, &connection_) == DuckDBError) throw SQLError("Cannot connect to the database", {});
    memory_ledger::register_keeper(this);
  }
  ~LimitKeeper() override {
    memory_ledger::unregister_keeper(this);
    if (applied_ != limit_) set(limit_);
    duckdb_disconnect(&connection_);
  }
  void frames_hold(std::int64_t bytes) noexcept override {
    const std::int64_t target =
        std::max(limit_ - limit_ / OUTSIDE_BUFFERS_PART - std::max<std::int64_t>(bytes, 0), limit_ / 4);
    if (target != applied_ && set(target)) applied_ = target;
  }

 private:
  bool set(std::int64_t bytes) noexcept {
    const std::string sql = "SET GLOBAL memory_limit = '" + std::to_string(bytes) + "B'";
    duckdb_result result;
    const bool ok = duckdb_query(connection_, sql.c_str(), &result) != DuckDBError;
    duckdb_destroy_result(&result);
    return ok;
  }
  const std::int64_t limit_;
  std::int64_t applied_;
  duckdb_connection connection_ = nullptr;
};

OpeningThreads::OpeningThreads(int threads) : previous_(opening_threads) {
  if (threads < 1) throw SQLError("A number of threads must be at least 1: " + std::to_string(threads), {});
  opening_threads = threads;
}

OpeningThreads::~OpeningThreads() { opening_threads = previous_; }

std::shared_ptr<Session> Session::create(const SessionOptions& options) {
  return std::shared_ptr<Session>(new Session(options));
}

Session::Session(const SessionOptions& options) : options_(options) {
  if (options_.temp_directory.empty()) {
    options_.temp_directory = fresh_temp_directory();
    own_temp_directory_ = true;
  }
  duckdb_config config;
  if (duckdb_create_config(&config) == DuckDBError) throw SQLError("Cannot create the engine configuration", {});
  opened_threads_ = opening_threads > 0 ? opening_threads : options_.threads;
  if (opened_threads_ > 0) set_config(config, "threads", std::to_string(opened_threads_));
  if (!options_.memory_limit.empty()) set_config(config, "memory_limit", options_.memory_limit);
  set_config(config, "temp_directory", options_.temp_directory);
  // Spark sorts NULLs first in ascending and last in descending order.
  set_config(config, "default_null_order", "nulls_first_on_asc_last_on_desc");
  // Spark's division by zero gives NULL, for floating-point numbers too (DuckDB's IEEE
  // arithmetic would give infinity or NaN).
  set_config(config, "ieee_floating_point_ops", "false");
  // Spark compares a text with a timestamp by reading the text as a timestamp (NULL when it
  // does not read); DuckDB does so only with its older implicit casting (the reading itself is
  // the engine's text-to-timestamp cast).
  set_config(config, "old_implicit_casting", "true");
  char* error = nullptr;
  const char* path = options_.database_path.empty() ? nullptr : options_.database_path.c_str();
  bool failed = false;
  {
    const common::PhaseTimer timer("engine: DuckDB open");
    failed = duckdb_open_ext(path, &database_, config, &error) == DuckDBError;
  }
  duckdb_destroy_config(&config);
  if (failed) {
    std::string message = error ? error : "cannot open the database";
    duckdb_free(error);
    throw SQLError(message, {});
  }
  // The Spark functions live in the database catalogue: installed once, seen by every connection.
  try {
    const common::PhaseTimer timer("engine: installing the functions");
    install_spark_functions(connect().get());
    if (!options_.memory_limit.empty()) {
      if (const auto limit = memory_ledger::parse_memory_size(options_.memory_limit)) {
        keeper_ = std::make_unique<LimitKeeper>(database_, *limit);
      }
    }
  } catch (...) {
    keeper_.reset();
    duckdb_close(&database_);
    throw;
  }
}

Session::~Session() {
  stop();
  if (own_temp_directory_) {
    std::error_code ec;
    std::filesystem::remove_all(options_.temp_directory, ec);
  }
}

Connection Session::connect() {
  std::lock_guard lock(mutex_);
  if (!database_) throw SQLError("The session has been stopped", {});
  duckdb_connection handle = nullptr;
  if (duckdb_connect(database_, &handle) == DuckDBError) throw SQLError("Cannot connect to the database", {});
  Connection connection(handle);
  const std::string time_zone = "SET TimeZone = 'UTC'";
  run_statement(connection.get(), time_zone, time_zone);
  return connection;
}

void Session::stop() {
  std::lock_guard lock(mutex_);
  keeper_.reset();
  if (database_) {
    const common::PhaseTimer timer("engine: DuckDB close");
    duckdb_close(&database_);
  }
  database_ = nullptr;
}

bool Session::stopped() const {
  std::lock_guard lock(mutex_);
  return database_ == nullptr;
}

}  // namespace torma::engine
