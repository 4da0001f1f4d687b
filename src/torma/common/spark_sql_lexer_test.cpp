#include "torma/common/spark_sql_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torma::common::spark_sql {
namespace {

// Each token as "<kind letter>:<written text>[=<value>][/<suffix>]", blanks left out.
std::string describe(std::string_view text) {
  std::string out;
  for (const Token& t : tokenize(text)) {
    if (t.kind == TokenKind::Space) continue;
    static const char letters[] = {'_', 'C', 'W', 'Q', 'S', 'N', 'P'};
    out += std::string(out.empty() ? "" : " ") + letters[static_cast<int>(t.kind)] + ":" +
           std::string(text.substr(t.begin, t.end - t.begin));
    if (!t.value.empty() && t.value != text.substr(t.begin, t.end - t.begin)) out += "=" + t.value;
    if (!t.suffix.empty()) out += "/" + t.suffix;
  }
  return out;
}

TEST(SparkSqlLexer, SplitsTextIntoTokens) {
  const struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"SELECT `a``b`.c, 'x' FROM t", "W:SELECT Q:`a``b`=a`b P:. W:c P:, S:'x' W:FROM W:t"},
      {"1 2L 3.5e2 .5 7BD 1st_col 2e", "N:1 N:2L=2/L N:3.5e2 N:.5 N:7BD=7/BD W:1st_col W:2e"},
      {"a<=>b <> c::int -- rest\nd", "W:a P:<=> W:b P:<> W:c P::: W:int C:-- rest W:d"},
      {"/* outer /* inner */ still */x", "C:/* outer /* inner */ still */ W:x"},
      {"\"it's\" 'a\\'b' `` ", "S:\"it's\" S:'a\\'b' Q:``"},
      {"f(x);", "W:f P:( W:x P:) P:;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.text), c.tokens) << c.text;
}

TEST(SparkSqlLexer, DecodesStringEscapes) {
  const struct {
    const char* literal;
    std::string text;
  } cases[] = {
      {R"('plain')", "plain"},
      {R"('a\nb\tc\\d\'e')", "a\nb\tc\\d'e"},
      {R"("\u00e9\U0001F600")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"('\101\x')", "Ax"},            // octal; an unknown escape stands for its character
      {R"('50\% a\_b')", "50\\% a\\_b"},  // kept for LIKE
      {R"('\u12')", "u12"},             // too few hex digits: not an escape
      // NUL, in each of Spark's spellings.
      {R"('\0')", std::string(1, '\0')},
      {R"('a\000b')", std::string("a\0b", 3)},
      {R"('ph\u0000one')", std::string("ph\0one", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_string_literal(c.literal), c.text) << c.literal;
}

TEST(SparkSqlLexer, UnclosedTokensAreRefusedInTextOrder) {
  const struct {
    const char* text;
    LexError::Problem problem;
    const char* message;
  } cases[] = {
      {"`a", LexError::Problem::UNCLOSED_IDENTIFIER, "Unclosed backtick identifier"},
      {"`a``", LexError::Problem::UNCLOSED_IDENTIFIER, "Unclosed backtick identifier"},
      {"'a\\'", LexError::Problem::UNCLOSED_STRING, "Unclosed string literal"},
      {"x /* /* */", LexError::Problem::UNCLOSED_COMMENT, "Unclosed bracketed comment"},
  };
  for (const auto& c : cases) {
    try {
      tokenize(c.text);
      ADD_FAILURE() << c.text;
    } catch (const LexError& e) {
      EXPECT_EQ(e.problem(), c.problem) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  // Tokens before the error are handed out first.
  Lexer lexer("a; 'open");
  EXPECT_EQ(lexer.next()->kind, TokenKind::Word);
  EXPECT_EQ(lexer.next()->kind, TokenKind::Punct);
  EXPECT_EQ(lexer.next()->kind, TokenKind::Space);
  EXPECT_THROW(lexer.next(), LexError);
}

TEST(SparkSqlLexer, ReadsOneQuotedIdentifier) {
  std::string name;
  EXPECT_EQ(read_quoted_identifier("`a``b`.c", 0, &name), 6u);
  EXPECT_EQ(name, "a`b");
  EXPECT_EQ(read_quoted_identifier("x.`c`", 2), 5u);
  EXPECT_EQ(read_quoted_identifier("`never", 0), std::string_view::npos);
}

TEST(SparkSqlLexer, SplitsAttributesIntoParts) {
  // Parts shown as name, or [name] when quoted; "-" for no attribute at all.
  const auto shown = [](std::string_view text) {
    const auto parts = split_attribute(text);
    if (!parts) return std::string("-");
    std::string out;
    for (const auto& p : *parts) out += (out.empty() ? "" : "|") + (p.quoted ? "[" + p.name + "]" : p.name);
    return out;
  };
  const struct {
    const char* text;
    const char* parts;
  } cases[] = {
      {"a", "a"},          {"t.a", "t|a"},     {"`a.b`", "[a.b]"},   {"t.`c``d`", "t|[c`d]"},
      {"t.*", "t|*"},      {"``.x", "[]|x"},   {"a b.c", "a b|c"},   {"", "-"},
      {"a.", "-"},         {".a", "-"},        {"a..b", "-"},        {"`a`b", "-"},
      {"a`b`", "-"},       {"`a", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.parts) << c.text;
}

}  // namespace
}  // namespace torma::common::spark_sql
