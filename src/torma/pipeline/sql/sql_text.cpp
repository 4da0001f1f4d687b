#include "torma/pipeline/sql/sql_text.h"

#include <cctype>

#include "torma/common/error.h"
#include "torma/common/strings.h"

namespace torma::pipeline::detail {

namespace {

bool is_word_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || c == '_' || byte >= 0x80;
}

[[noreturn]] void refuse(std::string_view what, std::string_view problem, std::string_view text) {
  throw common::ValueError(std::string(what) + " " + std::string(problem) + ": " +
                           std::string(text));
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, std::string_view what) {
  std::vector<Token> tokens;
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (c == '`') {
      ++i;
      while (true) {
        if (i >= n) refuse(what, "has an unterminated quoted identifier", text);
        if (text[i] == '`') {
          if (i + 1 < n && text[i + 1] == '`') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      tokens.push_back({Token::Kind::Quoted, text.substr(start, i - start), depth});
    } else if (c == '\'' || c == '"') {
      ++i;
      while (true) {
        if (i >= n) refuse(what, "has an unterminated string", text);
        if (text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == c) {
          ++i;
          break;
        }
        ++i;
      }
      tokens.push_back({Token::Kind::String, text.substr(start, i - start), depth});
    } else if (is_word_char(c)) {
      while (i < n && is_word_char(text[i])) ++i;
      tokens.push_back({Token::Kind::Word, text.substr(start, i - start), depth});
    } else {
      if ((c == '-' && i + 1 < n && text[i + 1] == '-') ||
          (c == '/' && i + 1 < n && text[i + 1] == '*'))
        refuse(what, "holds a comment", text);
      if (c == ';') refuse(what, "holds a statement separator", text);
      if (c == '(') {
        tokens.push_back({Token::Kind::Punct, text.substr(i, 1), depth});
        ++depth;
      } else if (c == ')') {
        if (depth == 0) refuse(what, "has unbalanced parentheses", text);
        --depth;
        tokens.push_back({Token::Kind::Punct, text.substr(i, 1), depth});
      } else {
        tokens.push_back({Token::Kind::Punct, text.substr(i, 1), depth});
      }
      ++i;
    }
  }
  if (depth != 0) refuse(what, "has unbalanced parentheses", text);
  if (tokens.empty()) refuse(what, "is empty", text);
  return tokens;
}

std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '`') ++i;  // the doubled backtick
  }
  return out;
}

bool is_identifier(const Token& token) {
  return token.kind == Token::Kind::Quoted ||
         (token.kind == Token::Kind::Word &&
          !std::isdigit(static_cast<unsigned char>(token.text.front())));
}

std::string identifier_name(const Token& token) {
  return token.kind == Token::Kind::Quoted ? unquote(token.text) : std::string(token.text);
}

std::optional<std::vector<std::string>> identifier_chain(const std::vector<Token>& tokens,
                                                         bool quoted_only) {
  if (tokens.size() % 2 == 0) return std::nullopt;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (i % 2 == 1) {
      if (token.kind != Token::Kind::Punct || token.text != ".") return std::nullopt;
      continue;
    }
    if (!is_identifier(token)) return std::nullopt;
    if (quoted_only && token.kind != Token::Kind::Quoted) return std::nullopt;
    parts.push_back(identifier_name(token));
  }
  return parts;
}

SelectItem read_select_item(std::string_view item) {
  const std::vector<Token> tokens = tokenize(item, "Select item");
  const bool windowed = uses_window(tokens);
  const auto is_star = [](const Token& t) { return t.kind == Token::Kind::Punct && t.text == "*"; };
  if (tokens.size() == 1 && is_star(tokens[0])) return {SelectItem::Kind::AllColumns, "", windowed};
  if (tokens.size() == 3 && is_identifier(tokens[0]) && tokens[1].text == "." &&
      is_star(tokens[2]))
    return {SelectItem::Kind::AllOfRelation, identifier_name(tokens[0]), windowed};
  if (auto chain = identifier_chain(tokens)) return {SelectItem::Kind::Named, chain->back(), windowed};
  const std::size_t n = tokens.size();
  if (n >= 3 && tokens[n - 2].depth == 0 && tokens[n - 2].kind == Token::Kind::Word &&
      common::ascii_iequals(tokens[n - 2].text, "AS") && is_identifier(tokens[n - 1]))
    return {SelectItem::Kind::Named, identifier_name(tokens[n - 1]), windowed};
  throw common::ValueError("Select item has no output name (end it with AS <name>): " +
                           std::string(item));
}

bool uses_window(const std::vector<Token>& tokens) {
  for (const Token& token : tokens) {
    if (token.kind == Token::Kind::Word && common::ascii_iequals(token.text, "OVER")) return true;
  }
  return false;
}

}  // namespace torma::pipeline::detail
