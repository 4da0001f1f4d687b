#include "torma/common/utils_text.h"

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

}  // namespace torma::common
