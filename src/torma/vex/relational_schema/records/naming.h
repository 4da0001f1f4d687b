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

// Four passes over the text, t, c, f, v: each collects the pieces of its letter once, left to
// right, and replaces every occurrence of each by its decoded text.
std::string decode_pieces(const std::string& name);

}  // namespace torma::vex
