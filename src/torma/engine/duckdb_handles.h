#pragma once
// Owners of DuckDB's C handles: each closes its handle when it goes, on every path, so no
// caller writes clean-up code. Move-only. And the one way a statement is run: a failing one
// raises SQLError with DuckDB's message.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duckdb.h"
#include "torma/common/phase_times.h"

namespace torma::engine {

class Connection {
 public:
  Connection() = default;
  explicit Connection(duckdb_connection handle) noexcept : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Connection() { reset(); }

  duckdb_connection get() const noexcept { return handle_; }
  // Closes the connection now (its temp objects go with it).
  void reset() noexcept {
    if (handle_) {
      // The database itself closes with its last connection.
      const common::PhaseTimer timer("engine: disconnect (DuckDB's teardown with the last)");
      duckdb_disconnect(&handle_);
    }
    handle_ = nullptr;
  }

 private:
  duckdb_connection handle_ = nullptr;
};

// A query's result. Filled by run_statement; an empty one owns nothing.
class QueryResult {
 public:
  QueryResult() = default;
  QueryResult(QueryResult&& other) noexcept
      : result_(other.result_), owned_(std::exchange(other.owned_, false)) {}
  QueryResult& operator=(QueryResult&& other) noexcept {
    if (this != &other) {
      reset();
      result_ = other.result_;
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  ~QueryResult() { reset(); }

  duckdb_result* get() noexcept { return &result_; }
  // For the C call that fills it: the handle to write into, owned from then on.
  duckdb_result* fill() noexcept {
    reset();
    owned_ = true;
    return &result_;
  }
  void reset() noexcept {
    if (owned_) duckdb_destroy_result(&result_);
    owned_ = false;
  }

 private:
  duckdb_result result_{};
  bool owned_ = false;
};

class PreparedStatement {
 public:
  PreparedStatement() = default;
  PreparedStatement(PreparedStatement&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  PreparedStatement& operator=(PreparedStatement&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~PreparedStatement() { reset(); }

  duckdb_prepared_statement get() const noexcept { return handle_; }
  duckdb_prepared_statement* fill() noexcept {
    reset();
    return &handle_;
  }
  void reset() noexcept {
    if (handle_) duckdb_destroy_prepare(&handle_);
    handle_ = nullptr;
  }

 private:
  duckdb_prepared_statement handle_ = nullptr;
};

// One chunk of a result, as duckdb_fetch_chunk hands it out.
class DataChunk {
 public:
  explicit DataChunk(duckdb_data_chunk handle) noexcept : handle_(handle) {}
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk() {
    if (handle_) duckdb_destroy_data_chunk(&handle_);
  }

  duckdb_data_chunk get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  duckdb_data_chunk handle_ = nullptr;
};

class Appender {
 public:
  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() {
    if (handle_) duckdb_appender_destroy(&handle_);
  }

  duckdb_appender get() const noexcept { return handle_; }
  duckdb_appender* fill() noexcept { return &handle_; }

 private:
  duckdb_appender handle_ = nullptr;
};

// Runs one statement (DuckDB SQL) and returns its result. A failing statement raises
// SQLError(DuckDB's message, `spark_text`, `sql`); `spark_text` is what the caller wrote (empty
// when the statement is the system's own).
QueryResult run_statement(duckdb_connection connection, const std::string& sql,
                          std::string_view spark_text = {});

// Runs a prepared statement; failures as run_statement.
QueryResult run_prepared(const PreparedStatement& statement, std::string_view spark_text = {});

// Prepares (binds) one statement without running it; failures as run_statement.
PreparedStatement prepare_statement(duckdb_connection connection, const std::string& sql,
                                    std::string_view spark_text = {});

// Registers the plain scalar function `name`(parameters) -> result computed by `function`,
// destroying the types it is given; SQLError when DuckDB refuses it.
void register_scalar_function(duckdb_connection connection, const std::string& name,
                              std::vector<duckdb_logical_type> parameters, duckdb_logical_type result,
                              duckdb_scalar_function_t function);

}  // namespace torma::engine
