#include "torma/common/spark_sql_lexer.h"

#include <cctype>
#include <cstdint>

#include "torma/common/strings.h"
#include "torma/common/utf8.h"

namespace torma::common::spark_sql {

namespace {

bool is_ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// Operators of more than one character, longest first where one begins another.
constexpr const char* kMultiCharOperators[] = {"<=>", "<=", ">=", "<>", "!=", "==",
                                               "||",  "::", "->", "=>"};

}  // namespace

std::size_t read_quoted_identifier(std::string_view text, std::size_t at, std::string* name) {
  const std::size_t n = text.size();
  std::size_t j = at + 1;
  while (j < n) {
    if (text[j] == '`') {
      if (j + 1 < n && text[j + 1] == '`') {
        if (name) *name += '`';
        j += 2;
        continue;
      }
      return j + 1;
    }
    if (name) *name += text[j];
    ++j;
  }
  return std::string_view::npos;
}

std::optional<std::vector<AttributePart>> split_attribute(std::string_view text) {
  std::vector<AttributePart> parts;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    AttributePart part;
    if (i < n && text[i] == '`') {
      i = read_quoted_identifier(text, i, &part.name);
      if (i == std::string_view::npos) return std::nullopt;
      part.quoted = true;
    } else {
      const std::size_t start = i;
      while (i < n && text[i] != '.' && text[i] != '`') ++i;
      if (i == start) return std::nullopt;
      part.name = std::string(text.substr(start, i - start));
    }
    parts.push_back(std::move(part));
    if (i == n) return parts;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::size_t string_literal_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  const char quote = text[at];
  std::size_t j = at + 1;
  while (j < n) {
    if (text[j] == '\\') {
      j += 2;
      continue;
    }
    if (text[j] == quote) return j + 1;
    ++j;
  }
  return std::string_view::npos;
}

std::string decode_string_literal(std::string_view literal) {
  std::string out;
  const std::size_t n = literal.size();
  const std::size_t last = n - 1;  // the closing quote
  auto hex = [&](std::size_t from, int digits) -> long {
    if (from + digits > n) return -1;
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const char h = literal[from + k];
      if (!std::isxdigit(static_cast<unsigned char>(h))) return -1;
      v = v * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
    }
    return static_cast<long>(v);
  };
  auto octal = [&](std::size_t at) { return at < n && literal[at] >= '0' && literal[at] <= '7'; };
  std::size_t j = 1;
  while (j < last) {
    const char c = literal[j];
    if (c != '\\') {
      out += c;
      ++j;
      continue;
    }
    const char e = literal[j + 1];
    if (e == 'u' && hex(j + 2, 4) >= 0) {
      append_utf8(out, static_cast<char32_t>(hex(j + 2, 4)));
      j += 6;
      continue;
    }
    if (e == 'U' && hex(j + 2, 8) >= 0) {
      append_utf8(out, static_cast<char32_t>(hex(j + 2, 8)));
      j += 10;
      continue;
    }
    if (e >= '0' && e <= '3' && octal(j + 2) && octal(j + 3)) {
      const int v = (e - '0') * 64 + (literal[j + 2] - '0') * 8 + (literal[j + 3] - '0');
      append_utf8(out, static_cast<char32_t>(v));
      j += 4;
      continue;
    }
    switch (e) {
      case '0': out += '\0'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'Z': out += '\x1A'; break;
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      default: out += e; break;
    }
    j += 2;
  }
  return out;
}

std::optional<Token> Lexer::next() {
  const std::size_t n = text_.size();
  const std::size_t i = at_;
  if (i >= n) return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(text_[i]);
  Token token{TokenKind::Punct, i, i + 1, {}, {}};
  if (std::isspace(c)) {
    std::size_t j = i;
    while (j < n && std::isspace(static_cast<unsigned char>(text_[j]))) ++j;
    token.kind = TokenKind::Space;
    token.end = j;
  } else if (c == '-' && i + 1 < n && text_[i + 1] == '-') {
    const std::size_t j = text_.find('\n', i);
    token.kind = TokenKind::Comment;
    token.end = j == std::string_view::npos ? n : j;
  } else if (c == '/' && i + 1 < n && text_[i + 1] == '*') {
    // Spark allows nested bracketed comments.
    int depth = 0;
    std::size_t j = i;
    while (j < n) {
      if (text_.compare(j, 2, "/*") == 0) {
        ++depth;
        j += 2;
      } else if (text_.compare(j, 2, "*/") == 0) {
        j += 2;
        if (--depth == 0) break;
      } else {
        ++j;
      }
    }
    if (depth != 0) throw LexError(LexError::Problem::UNCLOSED_COMMENT, "Unclosed bracketed comment");
    token.kind = TokenKind::Comment;
    token.end = j;
  } else if (c == '\'' || c == '"') {
    token.kind = TokenKind::String;
    token.end = string_literal_end(text_, i);
    if (token.end == std::string_view::npos) {
      throw LexError(LexError::Problem::UNCLOSED_STRING, "Unclosed string literal");
    }
  } else if (c == '`') {
    token.kind = TokenKind::QuotedIdentifier;
    token.end = read_quoted_identifier(text_, i, &token.value);
    if (token.end == std::string_view::npos) {
      throw LexError(LexError::Problem::UNCLOSED_IDENTIFIER, "Unclosed backtick identifier");
    }
  } else if (std::isdigit(c) || (c == '.' && i + 1 < n && is_digit(text_[i + 1]))) {
    read_number(token);
  } else if (is_ident_start(c)) {
    std::size_t j = i;
    while (j < n && is_ident_char(static_cast<unsigned char>(text_[j]))) ++j;
    token.kind = TokenKind::Word;
    token.end = j;
    token.value = std::string(text_.substr(i, j - i));
  } else {
    for (const char* op : kMultiCharOperators) {
      const std::size_t len = std::char_traits<char>::length(op);
      if (text_.compare(i, len, op) == 0) {
        token.end = i + len;
        break;
      }
    }
  }
  at_ = token.end;
  return token;
}

void Lexer::read_number(Token& token) const {
  const std::size_t n = text_.size();
  const std::size_t i = token.begin;
  std::size_t j = i;
  while (j < n && is_digit(text_[j])) ++j;
  if (j < n && text_[j] == '.') {
    ++j;
    while (j < n && is_digit(text_[j])) ++j;
  }
  if (j < n && (text_[j] == 'e' || text_[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < n && (text_[k] == '+' || text_[k] == '-')) ++k;
    if (k < n && is_digit(text_[k])) {
      while (k < n && is_digit(text_[k])) ++k;
      j = k;
    }
  }
  token.kind = TokenKind::Number;
  token.value = std::string(text_.substr(i, j - i));
  std::size_t k = j;
  while (k < n && is_ident_char(static_cast<unsigned char>(text_[k]))) ++k;
  if (k > j) {
    const std::string suffix = ascii_upper(text_.substr(j, k - j));
    if (suffix == "L" || suffix == "S" || suffix == "Y" || suffix == "D" || suffix == "F" ||
        suffix == "BD") {
      token.suffix = suffix;
    } else {
      // Spark allows identifiers that begin with digits (e.g. 1st_col).
      token.kind = TokenKind::Word;
      token.value = std::string(text_.substr(i, k - i));
    }
  }
  token.end = k;
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  Lexer lexer(text);
  while (auto token = lexer.next()) tokens.push_back(std::move(*token));
  return tokens;
}

}  // namespace torma::common::spark_sql
