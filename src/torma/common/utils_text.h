#pragma once
// Text helpers for the names of derived columns.
#include <string>
#include <string_view>

namespace torma::common {

// `text` with every ASCII character other than a letter, a digit or "_" replaced by "_", so a
// category value reads as one word in a derived name; non-ASCII characters are kept. Used only
// to build the value piece of a name: SQL always uses the category text itself. Different
// values may give the same result ("a b" and "a-b").
std::string replace_symbols(std::string_view text);

}  // namespace torma::common
