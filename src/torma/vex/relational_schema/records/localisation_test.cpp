#include "torma/vex/relational_schema/records/localisation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

#include "torma/common/error.h"
#include "torma/common/enums.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"
#include "torma/vex/relational_schema/records/column.h"

namespace torma::vex {
namespace {

using common::Json;

TEST(TranslateTest, EnglishNamesWithoutCatalogue) {
  const std::string window = common::hex_encode_fdw_name("30 days");
  struct Case {
    std::string name;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain name", "plain name"},
      {"c{78} (sum)", "c{78} (sum)"},
      {"c{78} (sum) (log)", "c{78} (sum) (log)"},
      {"c{78} (" + window + " sum) (log)", "c{78} (30 days sum) (log)"},
      {"c{78} (" + window + ")", "c{78} (30 days)"},
      {"c{78} (stats by c{79}=v{7a}) (avg)", "c{78} (stats by c{79}=v{7a}) (avg)"},
      {"X (A) tail", "X (A)tail"},
      {"X (A) Y (B)", "X (A)Y (B)"},
      {"X (A)Z", "X (A)"},
      {"(A) rest", " (A)rest"},
      {"X (a) b) (c)", "X (a) b) (c)"},
      {"X (braces {x}) (y)", "X (braces {x}) (y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.name), c.result) << c.name;
}

TEST(TranslateTest, MalformedActsLeaveTheNameAndLog) {
  for (const std::string name : {"X (a (b) c)", "X (sum) foo)", "X (sum) (c (d) e)"}) {
    common::LogCapture capture("torma.vex.relational_schema");
    EXPECT_EQ(translate(name), name);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].level, common::ERROR);
    EXPECT_EQ(records[0].message.rfind("failed to translate " + name +
                                           " with error invalid pattern for localization: ",
                                       0),
              0u)
        << records[0].message;
    EXPECT_EQ(records[0].message.substr(records[0].message.size() - 2), "  ");
    EXPECT_TRUE(records[0].extras.empty());
  }
  try {
    translate_next_act("", "X (sum) foo)");
    FAIL() << "accepted";
  } catch (const common::ValueError& e) {
    EXPECT_EQ(e.message(), "invalid pattern for localization: (sum) foo) ");
  }
}

TEST(TranslateTest, StepsOverActs) {
  struct Case {
    std::string prefix, name, result;
    std::optional<std::string> remainder;
  };
  const std::vector<Case> cases = {
      {"", "no acts", "no acts", std::nullopt},
      {"P", " tail", "P tail", std::nullopt},
      {"", "X (A) (B)", "X (A)", "(B)"},
      {"X (A)", "(B)", "X (A) (B)", ""},
      {"", "X (A)Z", "X (A)", std::nullopt},
      {"", "X (A)ZW", "X (A)", "ZW"},
  };
  for (const auto& c : cases) {
    auto [result, remainder] = translate_next_act(c.prefix, c.name);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(remainder, c.remainder) << c.name;
  }
}

// A localisation component with fixed answers, to reach the translation paths.
ActLocalizer fixed_localizer(common::ActFormat act, common::FdwFormat fdw,
                             std::vector<std::string>* plural_calls = nullptr) {
  return ActLocalizer{
      [act](const std::string&) { return act; }, [fdw](const std::string&) { return fdw; },
      [](const std::string& text) { return text == "{prefix} ({fdw} sum)" ? "Summe {fdw} von {prefix}" : text; },
      [plural_calls](const std::string& s, const std::string& p, long long n) {
        if (plural_calls) plural_calls->push_back(s + "|" + p + "|" + std::to_string(n));
        return n == 1 ? std::string("{n} Tag") : std::string("{n} Tage");
      }};
}

TEST(TranslateTest, TranslatedTemplatesAndTheirValues) {
  std::vector<std::string> calls;
  const common::FdwFormat days{"{n} days", Json{{"n", "30"}}, 30};
  auto localizer = fixed_localizer({"{prefix} ({fdw} sum)", Json::object(), "30 days"}, days, &calls);
  EXPECT_EQ(translate("c{78} (f{00} sum)", localizer), "Summe 30 Tage von c{78}");
  EXPECT_EQ(calls, std::vector<std::string>{"{n} days|{n} days|30"});

  // Two values for one placeholder, or a placeholder without value: the name stays.
  struct Case {
    const char* what;
    common::ActFormat act;
  };
  const std::vector<Case> failing = {
      {"variable named prefix", {"{prefix} (x)", Json{{"prefix", "p"}}, std::nullopt}},
      {"variable named fdw with a window", {"{prefix} ({fdw})", Json{{"fdw", "w"}}, "30 days"}},
      {"missing value", {"{prefix} ({what})", Json::object(), std::nullopt}},
  };
  for (const auto& c : failing) {
    common::LogCapture capture("torma.vex.relational_schema");
    EXPECT_EQ(translate("c{78} (x)", fixed_localizer(c.act, days)), "c{78} (x)") << c.what;
    EXPECT_EQ(capture.records().size(), 1u) << c.what;
  }
  // Without a window, fdw is an ordinary value.
  EXPECT_EQ(translate("X (y)", fixed_localizer({"{prefix} ({fdw})", Json{{"fdw", "w"}}, std::nullopt}, days)),
            "X (w)");
}

// Writes a GNU message catalogue (.mo) holding `messages` (msgid -> msgstr; plural entries
// as "singular\0plural" -> "form0\0form1").
void write_catalogue(const std::filesystem::path& file, std::map<std::string, std::string> messages) {
  messages[""] = "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n != 1);\n";
  const auto n = static_cast<std::uint32_t>(messages.size());
  std::vector<std::uint32_t> header = {0x950412de, 0, n, 28, 28 + 8 * n, 0, 28 + 16 * n};
  std::string strings;
  std::vector<std::uint32_t> originals, translations;
  const std::uint32_t base = 28 + 16 * n;
  for (const auto& [id, text] : messages) {
    originals.insert(originals.end(), {static_cast<std::uint32_t>(id.size()),
                                       static_cast<std::uint32_t>(base + strings.size())});
    strings += id + '\0';
  }
  for (const auto& [id, text] : messages) {
    translations.insert(translations.end(), {static_cast<std::uint32_t>(text.size()),
                                             static_cast<std::uint32_t>(base + strings.size())});
    strings += text + '\0';
  }
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const auto* table : {&header, &originals, &translations}) {
    out.write(reinterpret_cast<const char*>(table->data()), table->size() * 4);
  }
  out << strings;
}

TEST(TranslateTest, DisplayNamesInTheInstalledLanguage) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("torma-localisation-" + std::to_string(::getpid()));
  write_catalogue(dir / "de" / "LC_MESSAGES" / "torma.mo",
                  {{"{prefix} ({fdw} sum)", "{prefix} ({fdw} Summe)"},
                   {"{prefix} (log)", "Logarithmus von {prefix}"},
                   {std::string("{n} days\0{n} days", 17), std::string("{n} Tag\0{n} Tage", 16)}});
  common::set_locale_dir(dir);
  common::install_language("de");

  const std::string base = common::hex_encode_column_name("amount");
  const std::string window = common::hex_encode_fdw_name("30 days");
  const std::string one_day = common::hex_encode_fdw_name("1 days");
  struct Case {
    std::string safe_name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {base + " (" + window + " sum) (log)", "Logarithmus von amount (30 Tage Summe)"},
      {base + " (" + one_day + " sum)", "amount (1 Tag Summe)"},
      {base + " (" + window + " max) (log)", "Logarithmus von amount (30 Tage max)"},
      {base + " (median)", "amount (median)"},
  };
  for (const auto& c : cases) {
    auto column = Column::create(
        {.dtype = "numeric", .table_name = std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE),
         .name = c.safe_name,
         .definition = std::make_shared<ColumnDefinition>(
             Inputs{{"orders", "amount"}}, std::nullopt, nullptr,
             std::make_shared<Join>("orders", std::vector<std::string>{"id"}, std::vector<std::string>{"id"}))});
    EXPECT_EQ(column->name(), c.shown) << c.safe_name;
    EXPECT_EQ(column->safe_name, c.safe_name);
  }
  // Columns of other tables are shown untranslated.
  auto secondary = Column::create(
      {.dtype = "numeric", .table_name = "orders", .name = base + " (log)",
       .definition = std::make_shared<ColumnDefinition>(
           Inputs{{"orders", "amount"}}, std::nullopt, nullptr,
           std::make_shared<Join>("x", std::vector<std::string>{"id"}, std::vector<std::string>{"id"}))});
  EXPECT_EQ(secondary->name(), "amount (log)");
  common::install_language("en");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace torma::vex
