#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), shared by every
// place that walks or writes text by code point.
#include <cstddef>
#include <string>
#include <string_view>

namespace torma::common {

// The code point of the sequence at text[i], advancing i past it; -1 (i unchanged) when the
// bytes at i do not form a valid sequence.
long decode_utf8(std::string_view text, std::size_t& i);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// Number of code points of valid UTF-8 text (bytes that are not continuation bytes).
std::size_t utf8_length(std::string_view text);

}  // namespace torma::common
