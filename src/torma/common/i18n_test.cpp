#include "torma/common/i18n.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "torma/common/error.h"

namespace torma::common {
namespace {

// The test catalogue of the made-up language "xx", compiled by the build apart from the
// product's catalogues.
class Translation : public ::testing::Test {
 protected:
  void SetUp() override { set_locale_dir(std::string(TORMA_BINARY_DIR) + "/test-data/locale"); }
  void TearDown() override {
    install_language("en");
    set_locale_dir({});
  }
};

const char* const SETTING = "Invalid quarn setting name {}";

TEST_F(Translation, InstalledLanguageTranslatesAndFallsBackToTheKey) {
  // Each step switches the language at run time; "xx" is visited twice to show that a
  // lookup in another language in between leaves no stale answer behind.
  const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
      {"xx", SETTING, "Ungültiger Name {} (xx)"},
      {"xx", "Not in any catalogue", "Not in any catalogue"},
      {"en", SETTING, SETTING},
      {"xx", SETTING, "Ungültiger Name {} (xx)"},
      {"yy", SETTING, SETTING},            // no catalogue for the language
      {"../locale/xx", SETTING, SETTING},  // would reach the xx catalogue if taken as a path
      {"", SETTING, SETTING},
  };
  for (const auto& [language, text, expected] : steps) {
    install_language(language);
    EXPECT_EQ(installed_language(), language);
    EXPECT_EQ(gettext(text), expected) << language;
  }
}

TEST_F(Translation, PluralFormsFollowTheCataloguesRule) {
  const std::vector<std::tuple<std::string, std::string, long long, std::string>> cases = {
      {"xx", "day", 1, "xday-one"},  {"xx", "day", 2, "xday-two"}, {"xx", "day", 5, "xday-many"},
      {"en", "day", 1, "day"},       {"en", "day", 0, "days"},     {"en", "day", -1, "days"},
      {"xx", "apple", 1, "apple"},   {"xx", "apple", 2, "apples"},
  };
  for (const auto& [language, singular, n, expected] : cases) {
    install_language(language);
    const std::string plural = singular + "s";
    EXPECT_EQ(ngettext(singular, plural, n), expected) << language << " " << n;
  }
}

TEST_F(Translation, ExplicitLanguageLeavesTheInstalledOneAlone) {
  install_language("en");
  EXPECT_EQ(translate(SETTING, "xx"), "Ungültiger Name {} (xx)");
  EXPECT_EQ(ntranslate("day", "days", 2, "xx"), "xday-two");
  EXPECT_EQ(gettext(SETTING), SETTING);
  EXPECT_EQ(installed_language(), "en");
  install_language("xx");
  EXPECT_EQ(translate(SETTING, "en"), SETTING);
  EXPECT_EQ(gettext(SETTING), "Ungültiger Name {} (xx)");
}

TEST(I18n, ProductCataloguesLieBesideTheLibraryFolder) {
  EXPECT_EQ(locale_dir(), std::filesystem::path(TORMA_BINARY_DIR "/share/locale").lexically_normal());
  EXPECT_EQ(i18n_config().at("default_language"), "en");
  EXPECT_STREQ(gettext_noop("Kept as is"), "Kept as is");
}

TEST(I18n, ExceptionMessageIsTheErrorText) {
  EXPECT_EQ(compat_exception_message(ValueError("bad value")), "bad value");
  EXPECT_EQ(compat_exception_message(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace torma::common
