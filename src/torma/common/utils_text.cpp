#include "torma/common/utils_text.h"

#include "torma/common/strings.h"

namespace torma::common {

std::string replace_symbols(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    bool word = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                (byte >= 'A' && byte <= 'Z') || byte == '_' || byte >= 0x80;
    if (!word) c = '_';
  }
  return out;
}

std::string category_name_text(const std::string& category, const std::vector<std::string>& categories) {
  std::string replaced = replace_symbols(category);
  for (const std::string& other : categories) {
    if (other != category && ascii_iequals(replace_symbols(other), replaced)) return category;
  }
  return replaced;
}

}  // namespace torma::common
