#pragma once
// Spark's reading of a text as a timestamp, the rule of CAST(text AS TIMESTAMP) and of the
// implicit cast when a text is compared with a timestamp: "yyyy", "yyyy-[m]m", "yyyy-[m]m-[d]d",
// then optionally " " or "T" and "[h]h:[m]m[:[s]s[.fraction]]", then optionally a zone ("Z",
// "UTC", "GMT", "UT", "+hh", "+hh:mm", "+hhmm", or one of the first three followed by an
// offset). Surrounding blanks are ignored; a zone moves the time to UTC (the session's zone).
// Whatever does not read so is NULL, never an error (Spark's non-ANSI cast). Zones given by
// region name ("Europe/Paris") are not read.
#include <cstdint>
#include <optional>
#include <string_view>

#include <duckdb.h>

namespace torma::engine {

// Microseconds since 1970-01-01 00:00:00 UTC, or nothing when the text is not a timestamp.
std::optional<std::int64_t> spark_text_to_timestamp(std::string_view text);

// Registers the reading above as the engine's VARCHAR -> TIMESTAMP cast, explicit and implicit.
void register_text_to_timestamp_cast(duckdb_connection connection);

}  // namespace torma::engine
