#pragma once
// Small services the jobs share: the guard that logs a failing job stage and lets its error
// pass, the JSON writer of the job layer, object identifiers and the stored date formats.
#include <functional>
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/common/logging.h"

namespace torma::orn::helpers {

// Runs `stage` and returns its result. An error is logged on `logger` at error level as
// "Error during <stage_text>: <kind>: <message>" (credentials in the text are redacted) and
// then raised again unchanged. The record's extra fields are those of `extra_fields_logged`.
template <typename Stage>
auto handle_torma_exceptions(common::Logger& logger, const common::Json& extra, std::string_view stage_text,
                             Stage&& stage) -> decltype(stage());
void log_stage_failure(common::Logger& logger, const common::Json& extra, std::string_view stage_text);
// What a failure's log record keeps of `extra`, which may be a whole request document with
// paths, settings and keys in it: "pid" and "uid" as they are, and of every other entry only its
// name, under "keys" (in the document's order). Anything but a mapping gives no fields.
common::Json extra_fields_logged(const common::Json& extra);

// The job layer's JSON text of a value: Python's json.dumps form, with `indent` when given.
std::string generic_json_dumps(const common::Json& value, int indent = -1);

// An object identifier: 24 hexadecimal digits, either case, kept in lower case.
// InvalidArgumentError for any other text.
std::string object_id(std::string_view text);
// A new identifier: the seconds since 1970 (8 digits) and 16 random digits.
std::string new_object_id();

// A stored date format as a strftime pattern: the leading version mark "v2" of a format that
// continues with "%" removed, anything else unchanged.
std::string delete_version(std::string_view stored_format);

template <typename Stage>
auto handle_torma_exceptions(common::Logger& logger, const common::Json& extra, std::string_view stage_text,
                             Stage&& stage) -> decltype(stage()) {
  try {
    return stage();
  } catch (...) {
    log_stage_failure(logger, extra, stage_text);
    throw;
  }
}

}  // namespace torma::orn::helpers
