#pragma once
// Casts that DuckDB performs differently from Spark, registered as the engine's own casts so
// that explicit casts, implicit ones and DuckDB's own conversions all follow Spark.
//
// Text to timestamp: Spark's reading of a text as a timestamp, the rule of CAST(text AS TIMESTAMP) and of the
// implicit cast when a text is compared with a timestamp: "yyyy", "yyyy-[m]m", "yyyy-[m]m-[d]d",
// then optionally " " or "T" and "[h]h:[m]m[:[s]s[.fraction]]", then optionally a zone ("Z",
// "UTC", "GMT", "UT", "+hh", "+hh:mm", "+hhmm", or one of the first three followed by an
// offset). Surrounding blanks are ignored; a zone moves the time to UTC (the session's zone).
// Whatever does not read so is NULL, never an error (Spark's non-ANSI cast). Zones given by
// region name ("Europe/Paris") are not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <duckdb.h>

namespace torma::engine {

// Microseconds since 1970-01-01 00:00:00 UTC, or nothing when the text is not a timestamp.
std::optional<std::int64_t> spark_text_to_timestamp(std::string_view text);

// Double to text: Java's form (Spark's CAST(double AS STRING)): the shortest digits that read
// back as the same double; plain decimals with at least one fraction digit from 0.001 up to
// (not including) 10^7 ("0.1", "100.0"), otherwise "d.dddE<exponent>" ("1.0E7", "-2.5E-12");
// "NaN", "Infinity", "-Infinity".
std::string spark_double_text(double value);

// Text to double: Spark's CAST(text AS DOUBLE), Java's reading of a double: surrounding blanks
// (and other characters up to U+0020) ignored, an optional sign, decimal digits with an optional
// point and exponent ("12", "-.5", "1e3", "2.5E-4"), an optional type suffix "d", "D", "f" or
// "F", hexadecimal with a binary exponent ("0x1.8p1"), "NaN" and "Infinity"; then Spark's own
// words "inf", "infinity", "nan" in any case, with a sign. Too large a value is infinite, too
// small a zero. Anything else ("n/a", "1,5", "1_000", "") is nothing: NULL, never an error.
std::optional<double> spark_text_to_double(std::string_view text);

// Registers the three as the engine's VARCHAR -> TIMESTAMP, DOUBLE -> VARCHAR and (explicit
// only) VARCHAR -> DOUBLE casts.
void register_spark_casts(duckdb_connection connection);

}  // namespace torma::engine
