#pragma once
// Credentials must never reach a log line, an error text or a stored file. One rule masks them
// in any text, applied where a job's texts leave it (the log sink, the host's failure line, the
// result message, the stored copies of data-source options):
// - the value of an option whose name says it holds a secret ("password": "x", sfPassword=x,
//   'token': 'x', ...) becomes "***", quotes kept;
// - the user part of every URL ("scheme://user:secret@host" becomes "scheme://***@host"), also
//   where the text lost the "//" or the scheme ("jdbc:snowflake:user:secret@host",
//   "user:secret@host" become "***@host");
// - the value of every query parameter of a URL or a path ("?key=secret&db=x" becomes
//   "?key=***&db=***"), since services take keys and tokens there too.
#include <string>
#include <string_view>

namespace torma::common {

std::string redact_credentials(std::string_view text);

// Whether an option of this name holds a secret: its name, case and "_"/"-" aside, holds
// "password", "passwd", "pwd", "token", "secret", "credential", "privatekey", "apikey",
// "accesskey" or "passphrase" (sfPassword, sfToken, credentials, pem_private_key,
// client_secret, ...), and it does not name a place or a kind (it ends in "dir", "path",
// "file", "location", "type" or "url": private_key_file, credential_type).
bool is_secret_name(std::string_view name);

}  // namespace torma::common
