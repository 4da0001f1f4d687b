#pragma once
// What a job holds as its Spark session: the engine session with the Spark settings it was
// built from. A builder records settings (a later value for a key wins, in the key's first
// place); `get_or_create` opens the process's one running session or returns it. Settings with
// an engine equivalent are applied when the session opens:
//   the master "local[N]"                    -> N engine threads ("local", "local[*]": all cores,
//                                               or as many as the environment's TORMA_THREADS says)
//   "spark.driver.memory"/"spark.executor.memory" ("4g", "512m", ...) -> the memory limit
//   "spark.local.dir"                        -> the engine's temporary folder
//   "spark.sql.session.timeZone"             -> must be UTC (the engine computes in UTC)
// "spark.sql.shuffle.partitions" has no engine meaning: it is kept and reported back, as every
// other setting is. `get_all()` lists them all.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/engine/session.h"
#include "torma/engine/sql_context.h"

namespace torma::engine {

class SparkSession : public std::enable_shared_from_this<SparkSession> {
 public:
  using Settings = std::vector<std::pair<std::string, std::string>>;

  class Builder {
   public:
    Builder& config(const std::string& key, const std::string& value);
    Builder& master(const std::string& master);
    // The running session of the process, with this builder's settings recorded on it (those
    // with an engine equivalent take effect only in a new session), or a new one.
    std::shared_ptr<SparkSession> get_or_create(bool low_latency = false);
    const Settings& settings() const noexcept { return settings_; }

   private:
    Settings settings_;
  };

  static Builder builder();
  // The running session of the process, or null.
  static std::shared_ptr<SparkSession> active();

  ~SparkSession();
  SparkSession(const SparkSession&) = delete;
  SparkSession& operator=(const SparkSession&) = delete;

  // The settings as (key, value) texts, in the order first recorded; "spark.master" included.
  Settings get_all() const;
  // The setting's value, or none.
  std::optional<std::string> conf_get(const std::string& key) const;
  void conf_set(const std::string& key, const std::string& value);
  bool low_latency() const noexcept { return low_latency_; }
  const std::string& log_level() const noexcept { return log_level_; }
  void set_log_level(std::string level) { log_level_ = std::move(level); }

  const std::shared_ptr<Session>& engine() const noexcept { return engine_; }
  // The session's own SQL context (its temporary views).
  const SQLContext& sql_context() const noexcept { return context_; }
  // Another SQL context over the same database, with its own views (Spark's newSession).
  SQLContext new_sql_context() const { return context_.new_session(); }

  // Callables run, in order, when the session stops; one registered twice runs twice.
  void add_stop_callback(std::function<void()> callback);
  // Runs the stop callbacks (an error of one ends the stop after the engine is closed and
  // reaches the caller), closes the engine and clears the running session. Idempotent.
  void stop();
  bool stopped() const;

 private:
  SparkSession(Settings settings, bool low_latency);
  void record(const std::string& key, const std::string& value);

  mutable std::mutex mutex_;
  Settings settings_;
  bool low_latency_ = false;
  std::string log_level_ = "WARN";
  std::shared_ptr<Session> engine_;
  SQLContext context_;
  std::vector<std::function<void()>> stop_callbacks_;
  bool stopped_ = false;
};

// The engine options that the Spark settings map to (see above); ValueError for a memory text
// that is not a size, a time zone other than UTC or a TORMA_THREADS that is no thread count.
SessionOptions session_options_for(const SparkSession::Settings& settings);

}  // namespace torma::engine
