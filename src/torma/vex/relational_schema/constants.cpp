#include "torma/vex/relational_schema/constants.h"

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::vex {

common::Logger& logger() {
  static common::Logger& instance = common::get_logger(RELATIONAL_SCHEMA_MODULE);
  return instance;
}

const common::Json& log_extras(const common::Json* logging_extras) {
  static const common::Json none = nullptr;
  return logging_extras ? *logging_extras : none;
}

std::string_view timeunit_to_sql(std::string_view time_unit) {
  for (const auto& [unit, word] : TIMEUNIT_TO_SQL) {
    if (unit == time_unit) return word;
  }
  throw common::KeyError(common::pyrepr_str(time_unit));
}

}  // namespace torma::vex
