#pragma once
// Text helpers for the names of derived columns.
#include <string>
#include <string_view>
#include <vector>

namespace torma::common {

// `text` with every ASCII character other than a letter, a digit or "_" replaced by "_", so a
// category value reads as one word in a derived name; non-ASCII characters are kept. Used only
// to build the value piece of a name: SQL always uses the category text itself. Different
// values may give the same result ("a b" and "a-b").
std::string replace_symbols(std::string_view text);

// The text that `category`, one of the values `categories` of a column, stands as in a derived
// name: replace_symbols(category), unless another of the values would read the same (as the
// engine compares names, whatever their case); then the category as it is written, so that the
// names of "a b" and "a_b" tell which is which. Without `categories` the replaced text.
std::string category_name_text(const std::string& category, const std::vector<std::string>& categories = {});

}  // namespace torma::common
