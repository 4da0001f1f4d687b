#include "torma/pipeline/sql/sql_text.h"

#include <cctype>

#include "torma/common/error.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"

namespace torma::pipeline::detail {

namespace {

namespace lex = common::spark_sql;

[[noreturn]] void refuse(std::string_view what, std::string_view problem, std::string_view text) {
  throw common::ValueError(std::string(what) + " " + std::string(problem) + ": " +
                           std::string(text));
}

std::string_view problem_text(lex::LexError::Problem problem) {
  switch (problem) {
    case lex::LexError::Problem::UNCLOSED_IDENTIFIER: return "has an unterminated quoted identifier";
    case lex::LexError::Problem::UNCLOSED_STRING: return "has an unterminated string";
    case lex::LexError::Problem::UNCLOSED_COMMENT: return "holds a comment";
  }
  return "cannot be read";
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, std::string_view what) {
  std::vector<Token> tokens;
  int depth = 0;
  lex::Lexer lexer(text);
  try {
    while (auto lexed = lexer.next()) {
      const std::string_view written = text.substr(lexed->begin, lexed->end - lexed->begin);
      switch (lexed->kind) {
        case lex::TokenKind::Space:
          break;
        case lex::TokenKind::Comment:
          refuse(what, "holds a comment", text);
        case lex::TokenKind::QuotedIdentifier:
          tokens.push_back({Token::Kind::Quoted, written, depth});
          break;
        case lex::TokenKind::String:
          tokens.push_back({Token::Kind::String, written, depth});
          break;
        case lex::TokenKind::Word:
        case lex::TokenKind::Number:
          tokens.push_back({Token::Kind::Word, written, depth});
          break;
        case lex::TokenKind::Punct:
          if (written == ";") refuse(what, "holds a statement separator", text);
          if (written == "(") {
            tokens.push_back({Token::Kind::Punct, written, depth});
            ++depth;
          } else if (written == ")") {
            if (depth == 0) refuse(what, "has unbalanced parentheses", text);
            --depth;
            tokens.push_back({Token::Kind::Punct, written, depth});
          } else {
            tokens.push_back({Token::Kind::Punct, written, depth});
          }
          break;
      }
    }
  } catch (const lex::LexError& e) {
    refuse(what, problem_text(e.problem()), text);
  }
  if (depth != 0) refuse(what, "has unbalanced parentheses", text);
  if (tokens.empty()) refuse(what, "is empty", text);
  return tokens;
}

std::string unquote(std::string_view quoted) {
  std::string out;
  lex::read_quoted_identifier(quoted, 0, &out);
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
