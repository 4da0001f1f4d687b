#include "torma/vex/relational_schema/records/naming.h"

#include "torma/common/utils.h"

namespace torma::vex {

std::string decode_hex_text(std::string_view inside) { return common::hex_decode_text(inside); }

std::string decode_pieces(const std::string& name) {
  // One pass, left to right: a piece's decoded text is user text (a column named "c{41}", a
  // category "v{x}") and is never read again as a piece of its own.
  std::string text;
  text.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char letter = name[pos];
    const bool starts_piece = (letter == 't' || letter == 'c' || letter == 'f' || letter == 'v') &&
                              pos + 1 < name.size() && name[pos + 1] == '{';
    const std::size_t close = starts_piece ? name.find('}', pos + 2) : std::string::npos;
    if (close == std::string::npos || close == pos + 2) {
      text += letter;
      ++pos;
      continue;
    }
    text += decode_hex_text(std::string_view(name).substr(pos + 2, close - pos - 2));
    pos = close + 1;
  }
  return text;
}

}  // namespace torma::vex
