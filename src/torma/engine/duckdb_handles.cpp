#include "torma/engine/duckdb_handles.h"

#include "torma/engine/errors.h"

namespace torma::engine {

QueryResult run_statement(duckdb_connection connection, const std::string& sql,
                          std::string_view spark_text) {
  QueryResult result;
  if (duckdb_query(connection, sql.c_str(), result.fill()) == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    throw SQLError(message ? message : "unknown error", std::string(spark_text), sql);
  }
  return result;
}

QueryResult run_prepared(const PreparedStatement& statement, std::string_view spark_text) {
  QueryResult result;
  if (duckdb_execute_prepared(statement.get(), result.fill()) == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    throw SQLError(message ? message : "unknown error", std::string(spark_text));
  }
  return result;
}

PreparedStatement prepare_statement(duckdb_connection connection, const std::string& sql,
                                    std::string_view spark_text) {
  PreparedStatement statement;
  if (duckdb_prepare(connection, sql.c_str(), statement.fill()) == DuckDBError) {
    const char* message = duckdb_prepare_error(statement.get());
    throw SQLError(message ? message : "unknown error", std::string(spark_text), sql);
  }
  return statement;
}

}  // namespace torma::engine
