#pragma once
// Credentials must never reach a log line, an error text or a stored file. This removes the
// user name and password of every URL in a text ("scheme://user:secret@host" becomes
// "scheme://***@host") and the value of every query parameter ("?key=secret&db=x" becomes
// "?key=***&db=***"), since services take keys and tokens there too; secrets held in their own
// fields are simply never written.
#include <string>
#include <string_view>

namespace torma::common {

std::string redact_credentials(std::string_view text);

}  // namespace torma::common
