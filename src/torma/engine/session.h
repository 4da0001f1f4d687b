#pragma once
// One embedded DuckDB database: what a Spark session is to the rest of the system. The
// session's settings are fixed when it opens (threads, memory limit, temp directory, UTC; a
// context may lower the threads later, SQLContext::limit_threads); the Spark functions the
// translated SQL calls are installed once, when it opens. A memory limit bounds the process: the
// engine's own limit makes room for the frames collected out of it (memory_ledger.h).
#include <memory>
#include <mutex>
#include <string>

#include "duckdb.h"
#include "torma/engine/duckdb_handles.h"

namespace torma::engine {

struct SessionOptions {
  int threads = 0;               // 0: DuckDB's default (all cores)
  std::string memory_limit;      // e.g. "4GB"; empty: DuckDB's default
  std::string temp_directory;    // empty: a fresh folder under $TMPDIR (or /tmp)
  std::string database_path;     // empty: in memory
};

// While one lives, the sessions this thread opens start on `threads` engine threads whatever
// their options ask, until a context changes them (SQLContext::limit_threads or
// restore_threads). For a caller that knows before opening that its inputs are small: DuckDB
// starts its worker threads when it opens, and starting them only to stop them after the
// reads costs more than the reads gain from them.
class OpeningThreads {
 public:
  explicit OpeningThreads(int threads);
  ~OpeningThreads();
  OpeningThreads(const OpeningThreads&) = delete;
  OpeningThreads& operator=(const OpeningThreads&) = delete;

 private:
  int previous_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(const SessionOptions& options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The options asked for; `threads` stays the number asked for when an OpeningThreads hint
  // opened the session on another.
  const SessionOptions& options() const noexcept { return options_; }
  // The threads it opened on: the options' or an OpeningThreads hint's (0: DuckDB's default).
  int opened_threads() const noexcept { return opened_threads_; }
  // A new connection to the database, with the per-connection settings applied (time zone
  // UTC, Spark's null ordering).
  Connection connect();
  // Closes the database; later connect() calls fail. Idempotent.
  void stop();
  bool stopped() const;

 private:
  explicit Session(const SessionOptions& options);
  class LimitKeeper;
  SessionOptions options_;
  int opened_threads_ = 0;
  duckdb_database database_ = nullptr;
  // With a memory limit: lowers the engine's limit by what the process's frames hold.
  std::unique_ptr<LimitKeeper> keeper_;
  bool own_temp_directory_ = false;
  mutable std::mutex mutex_;
};

}  // namespace torma::engine
