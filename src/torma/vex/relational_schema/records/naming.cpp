#include "torma/vex/relational_schema/records/naming.h"

#include <vector>

#include "torma/common/utils.h"

namespace torma::vex {

std::string decode_hex_text(std::string_view inside) { return common::hex_decode_text(inside); }

namespace {

// The insides of every "<letter>{...}" piece of `text`, left to right, repeats included
// (the pattern <letter>\{([^\}]+)\}).
std::vector<std::string> piece_insides(const std::string& text, char letter) {
  std::vector<std::string> insides;
  std::size_t pos = 0;
  while ((pos = text.find(letter, pos)) != std::string::npos) {
    if (pos + 1 < text.size() && text[pos + 1] == '{') {
      const auto close = text.find('}', pos + 2);
      if (close != std::string::npos && close > pos + 2) {
        insides.push_back(text.substr(pos + 2, close - pos - 2));
        pos = close + 1;
        continue;
      }
    }
    ++pos;
  }
  return insides;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string decode_pieces(const std::string& name) {
  std::string text = name;
  for (char letter : {'t', 'c', 'f', 'v'}) {
    for (const auto& inside : piece_insides(text, letter)) {
      const std::string decoded = decode_hex_text(inside);
      replace_all(text, std::string(1, letter) + "{" + inside + "}", decoded);
    }
  }
  return text;
}

}  // namespace torma::vex
