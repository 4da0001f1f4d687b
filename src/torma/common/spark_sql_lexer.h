#pragma once
// Spark SQL's lexical rules, in one place for every module that reads Spark SQL text (the
// engine's translator, the SQL builder's checks, identifier quoting): blanks, comments ("--"
// to the end of the line, nested "/* */"), words, backtick-quoted identifiers (a doubled
// backtick stands for one), string literals in ' or " with Spark's backslash escapes, numbers
// with their type suffixes, and punctuation. It only reads; rewriting is the translator's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/error.h"

namespace torma::common::spark_sql {

// A text Spark SQL cannot read. The message is the problem ("Unclosed string literal", ...).
class LexError : public ValueError {
 public:
  enum class Problem { UNCLOSED_IDENTIFIER, UNCLOSED_STRING, UNCLOSED_COMMENT };
  LexError(Problem problem, std::string message)
      : ValueError(std::move(message)), problem_(problem) {}
  Problem problem() const noexcept { return problem_; }

 private:
  Problem problem_;
};

// Reads the backtick-quoted identifier starting at text[at] (a backtick). Returns the index
// just after its closing backtick and appends the name it stands for to `name` (when given);
// npos when it is never closed.
std::size_t read_quoted_identifier(std::string_view text, std::size_t at,
                                   std::string* name = nullptr);

// One part of an attribute: its name, and whether it was written in backticks.
struct AttributePart {
  std::string name;
  bool quoted = false;
};

// The parts of an attribute ("a", "t.a", "`a.b`", "t.`c`", "t.*"): separated by dots, each
// in backticks or plain (a non-empty run of any characters but "." and backticks). Nothing
// when the text is not such a chain (empty, an empty part, an unclosed or misplaced backtick).
std::optional<std::vector<AttributePart>> split_attribute(std::string_view text);

// The index just after the string literal starting at text[at] (its quote, ' or "), stepping
// over backslash escapes; npos when it is never closed.
std::size_t string_literal_end(std::string_view text, std::size_t at);

// The text a string literal (quotes included) stands for: \b \n \r \t \Z, \uXXXX,
// \UXXXXXXXX and octal \ooo decoded, \% and \_ kept as written (for LIKE), any other escaped
// character standing for itself. \0, \000 and \u0000 give a NUL character, as in Spark.
std::string decode_string_literal(std::string_view literal);

enum class TokenKind { Space, Comment, Word, QuotedIdentifier, String, Number, Punct };

struct Token {
  TokenKind kind;
  std::size_t begin;  // the token is text[begin, end), as written
  std::size_t end;
  // Word: its text (also a word that begins with digits, "1st_col"); QuotedIdentifier: the
  // name; Number: its digits without the suffix; otherwise empty.
  std::string value;
  // Number: its type suffix upper-cased (L, S, Y, D, F, BD); otherwise empty.
  std::string suffix;
};

// Reads tokens one at a time, so a caller sees them (and may refuse one) in text order before
// a later lexical error is raised.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  // The next token, or nothing at the end of the text. Raises LexError for an unclosed
  // identifier, string or comment.
  std::optional<Token> next();

 private:
  void read_number(Token& token) const;
  std::string_view text_;
  std::size_t at_ = 0;
};

// Every token of `text`, blanks and comments included.
std::vector<Token> tokenize(std::string_view text);

}  // namespace torma::common::spark_sql
