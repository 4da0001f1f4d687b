#pragma once
// Lexical helpers of the SQL builder, over the shared Spark SQL lexer: they check that a
// text written by the system is one well-formed expression (it cannot close the parentheses
// around it, end the statement or start a comment) and to read the output name of a select
// item without executing anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torma::pipeline::detail {

struct Token {
  enum class Kind { Word, Quoted, String, Punct };
  Kind kind;
  std::string_view text;  // the token as written (quotes included)
  int depth;              // parenthesis depth at which the token stands
};

// The tokens of `text`. Raises ValueError, naming `what` and the text, for an unterminated
// quoted identifier or string, a comment, a ";", or unbalanced parentheses.
std::vector<Token> tokenize(std::string_view text, std::string_view what);

// The name a quoted identifier token stands for: "`a``b`" gives "a`b".
std::string unquote(std::string_view quoted);

// The name of a Word or Quoted token.
std::string identifier_name(const Token& token);
bool is_identifier(const Token& token);

// The parts of `tokens` when they form a chain of identifiers ("a", "`t`.`c`", "`t`.c"), or
// nothing. With `quoted_only`, every part must be a quoted identifier.
std::optional<std::vector<std::string>> identifier_chain(const std::vector<Token>& tokens,
                                                         bool quoted_only = false);

// What a select item yields.
struct SelectItem {
  enum class Kind { AllColumns, AllOfRelation, Named };
  Kind kind;
  std::string name;  // the qualifier for AllOfRelation, the output name for Named
  bool windowed;     // the item uses a window (uses_window of its tokens)
};

// Reads a select item: "*", "<qualifier>.*", an identifier chain (named after its last part)
// or an expression ending in "AS <name>". Raises ValueError for any other item, whose output
// name only an engine could make up.
SelectItem read_select_item(std::string_view item);

// Whether an expression uses a window (an OVER clause).
bool uses_window(const std::vector<Token>& tokens);

}  // namespace torma::pipeline::detail
