#include "torma/common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torma::common {
namespace {

TEST(AsciiCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string text, lower, upper;
  };
  // Bytes of UTF-8 sequences must pass unchanged whatever the C library's locale thinks of them.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Select_1 AS x", "select_1 as x", "SELECT_1 AS X"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
  }
}

TEST(AsciiCase, ComparesIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"over", "OVER", true}, {"", "", true},      {"as", "ASC", false},
      {"asc", "as", false},   {"a_b", "A-B", false}, {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(QuoteDoubling, DoublesOnlyTheQuoteCharacter) {
  struct Case {
    std::string text;
    char quote;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", '"', "\"\""},
      {"a\"b", '"', "\"a\"\"b\""},
      {"it's \"x\"", '\'', "'it''s \"x\"'"},
      {"``", '`', "``````"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_doubling(c.text, c.quote), c.quoted) << c.text;
}

TEST(ClosestTexts, NearestByEditsCaseAsideTiesInOrder) {
  const std::vector<std::string> names = {"signup_date", "customer_id", "Segment", "churned", "customer"};
  struct Case {
    const char* text;
    std::size_t most;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"customerid", 2, {"customer_id", "customer"}},  // one insertion, then two deletions
      {"SEGMENT", 1, {"Segment"}},
      {"x", 10, {"Segment", "churned", "customer", "signup_date", "customer_id"}},
      {"churned", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(closest_texts(c.text, names, c.most), c.expected) << c.text;
  EXPECT_TRUE(closest_texts("a", {}).empty());
}

}  // namespace
TEST(ReplaceAll, ReplacesEveryOccurrenceWithoutOverlaps) {
  struct Case {
    const char* text;
    const char* old;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"a (stats by c) (stats x)", "stats ", "sum ", "a (sum by c) (sum x)"},
      {"ends in stats", "stats ", "sum ", "ends in stats"},
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.old, c.replacement), c.expected) << c.text;
}

}  // namespace torma::common
