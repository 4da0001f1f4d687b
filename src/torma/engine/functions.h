#pragma once
// The Spark functions the translated SQL can call, in one table (functions.cpp). Each entry
// says how a call `name(args...)` is written for DuckDB: renamed to a macro the session
// installs, or rewritten by a small template. Calls of names without an entry pass unchanged.
//
// Adding a function, e.g. one of the program's own (torma::common::SQLFunctions): when DuckDB can
// run it under the name the SQL uses, one installer in function_installers() is all, either a
// CREATE MACRO text or a C API registration (register_api, e.g. a function that calls
// duckdb_register_aggregate_function; its callbacks can live in a file of their own). Installers
// run on the session's first connection and are seen by every later connection; calls of names
// without a table entry reach DuckDB unchanged, OVER clauses included. When the call must be
// rewritten (other name, other argument order, a window clause to distribute), add an entry to
// the table as well.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.h"

namespace torma::engine {

// One argument of a call, as the translator hands it to a rewrite.
struct CallArgument {
  std::string sql;                     // translated text
  std::string spark_text;              // the text as written
  std::optional<std::string> literal;  // its value when the argument is a string literal
};

// What surrounds an aggregate call, translated: `sum(DISTINCT x) FILTER (WHERE c) OVER w`.
struct AggregateClauses {
  bool distinct = false;
  std::string filter;  // "FILTER (...)" or empty
  std::string over;    // "OVER (...)", "OVER name" or empty
  // The argument's type when its text alone tells it ("INTEGER", "DOUBLE"); empty otherwise.
  std::string evident_type;
};

struct SparkFunction {
  std::string name;  // Spark's name, lower case
  int min_args = 0;
  int max_args = -1;  // -1: no upper bound
  // Builds the DuckDB text of the call. `over` is the translated window clause following the
  // call ("OVER (...)"), given only to entries with takes_over set; others leave it in place.
  std::function<std::string(const std::vector<CallArgument>& args, const std::string& over)>
      rewrite;
  bool takes_over = false;
};

// An aggregate whose DuckDB text needs its clauses: the translator hands it the DISTINCT of the
// call and the FILTER and OVER clauses that follow it.
struct SparkAggregate {
  std::string name;  // Spark's name, lower case
  int min_args = 0;
  int max_args = -1;
  std::function<std::string(const std::vector<CallArgument>& args, const AggregateClauses& clauses)> rewrite;
};

// The tables; looked up by lower-case name.
const SparkFunction* find_spark_function(std::string_view lower_name);
const SparkAggregate* find_spark_aggregate(std::string_view lower_name);

// C API registrations and statements (CREATE OR REPLACE MACRO ...) run once per database, on
// the session's first connection; an entry's registration runs before its statement.
struct FunctionInstaller {
  std::string sql;                                      // run when not empty
  std::function<void(duckdb_connection)> register_api;  // called when set
};
const std::vector<FunctionInstaller>& function_installers();

// Runs every installer on the connection; throws SQLError on the first failure.
void install_spark_functions(duckdb_connection connection);

}  // namespace torma::engine
