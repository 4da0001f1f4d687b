#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/test_fixture.h"

namespace torma::orn::link_appraiser {
namespace {

using testing::make_assessor;
using testing::window;

TEST(TranslateTimeunit, GivesTheUnitWordForTheCount) {
  struct Case {
    const char* unit;
    long long n;
    const char* word;
  } cases[] = {{"DAY", 1, "day"},       {"DAY", 0, "days"},          {"DAY", -1, "days"},
               {"WEEK", 2, "weeks"},    {"MILLISECOND", 1, "millisecond"}, {"QUARTER", 3, "quarters"},
               {"YEAR", 1, "year"}};
  for (const auto& c : cases) EXPECT_EQ(translate_timeunit(c.unit, c.n, "en"), c.word) << c.unit << c.n;
  EXPECT_THROW(translate_timeunit("day", 1, "en"), common::KeyError);
}

TEST(SingleFdwFormattedString, FollowsTheWorkedExamples) {
  struct Case {
    Json window;
    const char* templ;
    long long n;
    const char* english;
  } cases[] = {
      {Json::array({-30, 0, "DAY"}), "{start} {time_unit}", 30, "30 days"},
      {Json::array({-1, 0, "WEEK"}), "{start} {time_unit}", 1, "1 week"},
      {Json::array({-37, -7, "DAY"}), "{start} to {end} {time_unit}", 7, "37 to 7 days"},
      {Json::array({-2, -1, "MONTH"}), "{start} to {end} {time_unit}", 1, "2 to 1 month"},
      {Json::array({0, 0, "HOUR"}), "{start} {time_unit}", 0, "0 hours"},
      {Json::array({30, 0, "DAY"}), "{start} {time_unit}", 30, "30 days"},
  };
  for (const auto& c : cases) {
    const auto text = _single_fdw_formatted_string(c.window);
    ASSERT_TRUE(text) << c.window.dump();
    EXPECT_EQ(text->formatted_fdw_str, c.templ);
    EXPECT_EQ(text->n, c.n);
    EXPECT_EQ(text->fdw_str_en, c.english);
    EXPECT_EQ(text->fdw_variables.dump(),
              Json({{"start", std::llabs(c.window[0].get<long long>())},
                    {"end", std::llabs(c.window[1].get<long long>())},
                    {"time_unit", c.window[2]}})
                  .dump());
  }
  EXPECT_FALSE(_single_fdw_formatted_string(nullptr));
  EXPECT_THROW(_single_fdw_formatted_string(Json::array({-30.0, 0, "DAY"})), common::AssertionFailure);
  EXPECT_THROW(_single_fdw_formatted_string(Json::array({-30, 0})), common::IndexError);
}

TEST(TranslateFdwStr, TakesTheCountFromTheTextAndTheUnitFromTheName) {
  auto a = make_assessor();
  const auto [long_t, long_v] = a->_translate_fdw_str("37 to 7 days", "DAY");
  EXPECT_EQ(long_t, "{start} to {end} {time_unit}");
  EXPECT_EQ(long_v.dump(), R"({"start":"37","end":"7","time_unit":"days"})");
  const auto [short_t, short_v] = a->_translate_fdw_str(" 1  week ", "DAY");
  EXPECT_EQ(fill_named(short_t, short_v), "1 day");
  EXPECT_THROW(a->_translate_fdw_str("x days", "DAY"), common::ValueError);
  for (const char* odd : {"days", "1 to days"}) {
    common::LogCapture logs("torma.orn.link_appraiser");
    const auto [t, v] = a->_translate_fdw_str(odd, "DAY");
    EXPECT_EQ(fill_named(t, v), odd);
    EXPECT_TRUE(logs.find("encountered unknown fdw format during translation.", common::ERROR)) << odd;
  }
}

TEST(FillNamed, ReplacesNamesAndRefusesMissingOnes) {
  EXPECT_EQ(fill_named("{a} {{x}} {b}", Json{{"a", 1}, {"b", "t"}}), "1 {x} t");
  EXPECT_THROW(fill_named("{c}", Json{{"a", 1}}), common::KeyError);
  EXPECT_THROW(fill_named("{a}", nullptr), common::TypeError);
}

// The localised text built from a window list must equal the one built from the window's
// Duration mappings, for every count, unit and gap, or windows are not matched across routes.
TEST(WindowTexts, BothRoutesAgreeOverAGridOfCountsUnitsAndGaps) {
  auto a = make_assessor();
  const char* units[] = {"MILLISECOND", "SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH", "QUARTER", "YEAR"};
  for (const char* unit : units) {
    for (std::int64_t count : {1, 2, 7, 30, 37}) {
      for (std::int64_t gap : {0, 1, 7}) {
        const Json list = Json::array({-(count + gap), -gap, unit});
        const auto route2 = _single_fdw_formatted_string(list);
        ASSERT_TRUE(route2);
        Json vars = route2->fdw_variables;
        vars["time_unit"] = translate_timeunit(unit, route2->n, "en");
        const std::string text2 = fill_named(common::translate(route2->formatted_fdw_str, "en"), vars);
        const Json record = a->_extract_original_and_suggested_single_fdw(
            window(count, unit), gap == 0 ? Json(nullptr) : window(gap, unit));
        EXPECT_EQ(record["fdw_string_translated"], text2) << list.dump();
        EXPECT_EQ(record["fdw_string"], route2->fdw_str_en) << list.dump();
      }
    }
  }
}

}  // namespace
}  // namespace torma::orn::link_appraiser
