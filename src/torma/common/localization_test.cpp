#include "torma/common/localization.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/utils.h"

namespace torma::common {
namespace {

TEST(LocalizationTest, ActTemplates) {
  const std::string window = hex_encode_fdw_name("37 to 7 days");
  struct Case {
    std::string act;
    std::string format_str;
    Json variables;
    std::optional<std::string> fdw;
  };
  const std::vector<Case> cases = {
      {"(sum)", "{prefix} (sum)", Json::object(), std::nullopt},
      {"(" + window + " sum)", "{prefix} ({fdw} sum)", Json::object(), "37 to 7 days"},
      {"(" + window + ")", "{prefix} ({fdw})", Json::object(), "37 to 7 days"},
      {"(stats by c{61}=v{62})", "{prefix} (stats by {column}={value})",
       Json{{"column", "c{61}"}, {"value", "v{62}"}}, std::nullopt},
      {"(c{61} minus c{62})", "{prefix} ({column} minus {column2})",
       Json{{"column", "c{61}"}, {"column2", "c{62}"}}, std::nullopt},
      {"(" + window + "x)", "{prefix} ({window}x)", Json{{"window", window}}, std::nullopt},
      {"(a {b} c)", "{prefix} (a {{b}} c)", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = extract_format_and_var(c.act);
    EXPECT_EQ(result.format_str, c.format_str) << c.act;
    EXPECT_EQ(result.variables, c.variables) << c.act;
    EXPECT_EQ(result.fdw, c.fdw) << c.act;
    // Untranslated, the template gives the act back (windows in plain text).
    Json values = result.variables;
    values["prefix"] = "X";
    if (result.fdw) values["fdw"] = *result.fdw;
    const std::string shown = c.fdw ? "X (" + *c.fdw + c.act.substr(window.size() + 1) : "X " + c.act;
    EXPECT_EQ(fill_template(result.format_str, values), shown) << c.act;
  }
  EXPECT_THROW(extract_format_and_var("(f{zz} sum)"), ValueError);
}

TEST(LocalizationTest, WindowTemplates) {
  struct Case {
    std::string fdw;
    std::string format;
    Json variables;
    long long n;
  };
  const std::vector<Case> cases = {
      {"30 days", "{n} days", Json{{"n", "30"}}, 30},
      {"1 day", "{n} day", Json{{"n", "1"}}, 1},
      {"37 to 7 days", "{n1} to {n} days", Json{{"n1", "37"}, {"n", "7"}}, 7},
      {"a {x}", "a {{x}}", Json::object(), 1},
  };
  for (const auto& c : cases) {
    const auto result = extract_fdw_format_str(c.fdw);
    EXPECT_EQ(result.fdw_format_str, c.format) << c.fdw;
    EXPECT_EQ(result.fdw_variables, c.variables) << c.fdw;
    EXPECT_EQ(result.n, c.n) << c.fdw;
    EXPECT_EQ(fill_template(result.fdw_format_str, result.fdw_variables), c.fdw);
  }
}

TEST(LocalizationTest, FillTemplate) {
  const Json values = {{"prefix", "c{61}"}, {"n", 3}, {"none", nullptr}};
  EXPECT_EQ(fill_template("{prefix} ({n}) {none} {{x}}", values), "c{61} (3) None {x}");
  EXPECT_THROW(fill_template("{missing}", values), KeyError);
  for (const char* bad : {"{prefix", "a } b", "{}", "{n:02d}"}) {
    EXPECT_THROW(fill_template(bad, values), ValueError) << bad;
  }
}

}  // namespace
}  // namespace torma::common
