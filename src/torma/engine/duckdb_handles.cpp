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

void register_scalar_function(duckdb_connection connection, const std::string& name,
                              std::vector<duckdb_logical_type> parameters, duckdb_logical_type result,
                              duckdb_scalar_function_t function) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, name.c_str());
  for (duckdb_logical_type& p : parameters) {
    duckdb_scalar_function_add_parameter(f, p);
    duckdb_destroy_logical_type(&p);
  }
  duckdb_scalar_function_set_return_type(f, result);
  duckdb_destroy_logical_type(&result);
  duckdb_scalar_function_set_function(f, function);
  const duckdb_state state = duckdb_register_scalar_function(connection, f);
  duckdb_destroy_scalar_function(&f);
  if (state == DuckDBError) throw SQLError("cannot register the function " + name, "");
}

}  // namespace torma::engine
