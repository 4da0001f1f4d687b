#pragma once
// Module-level constants of the table model: its logger, the tuning limits read by table
// creation and schema detection, and the SQL interval unit words.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "torma/common/json.h"
#include "torma/common/logging.h"

namespace torma::vex {

inline constexpr const char* RELATIONAL_SCHEMA_MODULE = "torma.vex.relational_schema";

// The module's logger, "torma.vex.relational_schema".
common::Logger& logger();

// The extras to log with: the caller's logging extras as they are now, or none (null).
const common::Json& log_extras(const common::Json* logging_extras);

inline constexpr int REDUNDANT_FEATURES_DETECTION_MAX_NUM_FEATURES = 2000;
inline constexpr int DATATYPE_DETECTION_SAMPLE_SIZE = 100000;
inline constexpr int MAX_UNIQUE_CATEGORY = 50;
inline constexpr double MIN_CATSTATS_QUALIFIED_RATIO = 0.25;
inline constexpr double MAX_MAJORITY_CATEGORY_RATIO = 0.95;
inline constexpr int MAX_NUM_CATEGORY_COMPOSITION_PER_PROJECT = 150;
inline constexpr int MAX_NUM_CATEGORY_COMPOSITION = 30;

// TimeUnit value -> unit word of Spark SQL interval texts, in TimeUnit order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> TIMEUNIT_TO_SQL{{
    {"MILLISECOND", "milliseconds"},
    {"SECOND", "seconds"},
    {"MINUTE", "minutes"},
    {"HOUR", "hours"},
    {"DAY", "days"},
    {"WEEK", "weeks"},
    {"MONTH", "months"},
    {"QUARTER", "quarters"},
    {"YEAR", "years"},
}};

// TIMEUNIT_TO_SQL[time_unit]; KeyError naming the unit for any other text (case matters).
std::string_view timeunit_to_sql(std::string_view time_unit);

}  // namespace torma::vex
