#pragma once
// Byte-wise text helpers shared by the modules: ASCII case folding (other bytes, UTF-8
// included, pass unchanged) and quoting by doubling the quote character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torma::common {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The texts with `separator` between them, as Python's str.join.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// Python's text.replace(old, new): every occurrence, left to right, without overlaps; an empty
// `old` leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view old, std::string_view replacement);

// `text` between two `quote` characters, every `quote` inside doubled ("a"b" -> ""a""b"").
std::string quote_doubling(std::string_view text, char quote);

// The `most` texts of `candidates` nearest to `text`, nearest first: by the number of single
// characters to insert, delete or change to turn one into the other, case aside; ties keep
// the candidates' order. For telling a user which name was meant.
std::vector<std::string> closest_texts(std::string_view text, const std::vector<std::string>& candidates,
                                       std::size_t most = 3);

}  // namespace torma::common
