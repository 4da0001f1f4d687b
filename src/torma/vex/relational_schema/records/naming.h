#pragma once
// Encoded name pieces: a kind letter (t table, c column, f window text, v value), "{", the
// UTF-8 bytes of the text as hexadecimal digits, "}". Decoding turns a safe name back into
// the text shown to users.
#include <string>
#include <string_view>

namespace torma::vex {

// The text of a piece's inside: hexadecimal digits (either case, even count) of strict UTF-8.
// ValueError for anything else.
std::string decode_hex_text(std::string_view inside);

// Every piece of the text, of any of the four letters, replaced by its decoded text in one pass
// from left to right; decoded text is not decoded again, and plain text stays as it is.
std::string decode_pieces(const std::string& name);

}  // namespace torma::vex
