#include "torma/engine/errors.h"

#include <utility>

namespace torma::engine {
namespace {
std::string compose(const std::string& engine_message, const std::string& spark_sql) {
  if (spark_sql.empty()) return engine_message;
  return engine_message + "\nSpark SQL: " + spark_sql;
}
}  // namespace

SQLError::SQLError(std::string engine_message, std::string spark_sql, std::string engine_sql)
    : torma::common::Error(compose(engine_message, spark_sql), "AnalysisException"),
      engine_message_(std::move(engine_message)),
      spark_sql_(std::move(spark_sql)),
      engine_sql_(std::move(engine_sql)) {}

}  // namespace torma::engine
