#pragma once
// The one error a failing statement raises: the engine's own message together with the Spark
// SQL text (or DataFrame expression) that failed and the engine text it was translated into.
// Its message is one line: the engine's reason and what names the statement ("CACHE TABLE
// `t`", else its first line); the whole statement is in engine_message()/spark_sql() and in
// the error's trace (trace_detail).
#include <string>

#include "torma/common/error.h"

namespace torma::engine {

class SQLError : public torma::common::Error {
 public:
  // `engine_message`: what DuckDB (or the translator) said; `spark_sql`: the text the caller
  // gave; `engine_sql`: what was sent to DuckDB (may be empty when translation failed).
  SQLError(std::string engine_message, std::string spark_sql, std::string engine_sql = {});

  const std::string& engine_message() const noexcept { return engine_message_; }
  const std::string& spark_sql() const noexcept { return spark_sql_; }
  const std::string& engine_sql() const noexcept { return engine_sql_; }
  // The engine's whole message, when longer than the reason the message shows, and the whole
  // Spark SQL statement.
  std::string trace_detail() const override;

 private:
  std::string engine_message_;
  std::string spark_sql_;
  std::string engine_sql_;
};

}  // namespace torma::engine
