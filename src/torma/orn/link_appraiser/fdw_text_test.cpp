#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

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

// A window and a gap of different units are written as one range in one unit, the gap's when
// the window is a whole number of it: 1 week before 7 days is "14 to 7 days", never "2 to 7
// days" (the window's weeks with the gap's days) nor "2 to 7 weeks". Checked over every window
// unit, gap unit and a few counts against a text made here from the lengths of the units, and
// against the window-list route given the same range.
TEST(WindowTexts, AWindowAndAGapOfDifferentUnitsShareOneUnit) {
  auto a = make_assessor();
  struct Unit {
    const char* name;
    const char* singular;
    long long ms;
  };
  const Unit units[] = {{"MILLISECOND", "millisecond", 1},        {"SECOND", "second", 1000},
                        {"MINUTE", "minute", 60000},              {"HOUR", "hour", 3600000},
                        {"DAY", "day", 86400000},                 {"WEEK", "week", 7 * 86400000LL},
                        {"MONTH", "month", 30 * 86400000LL},      {"QUARTER", "quarter", 90 * 86400000LL},
                        {"YEAR", "year", 365 * 86400000LL}};
  // The coarsest unit, up to the gap's own, that counts both the window and the gap.
  const auto hand_made = [&](long long window_ms, long long gap_ms, long long gap_unit_ms) {
    const Unit* best = &units[0];
    for (const Unit& u : units) {
      if (u.ms <= gap_unit_ms && window_ms % u.ms == 0 && gap_ms % u.ms == 0) best = &u;
    }
    const long long end = gap_ms / best->ms;
    return std::pair(std::to_string((window_ms + gap_ms) / best->ms) + " to " + std::to_string(end) + " " +
                         best->singular + (end == 1 ? "" : "s"),
                     std::string(best->name));
  };
  const struct {
    Json window, gap;
    const char* text;
  } spot[] = {{window(1, "WEEK"), window(7, "DAY"), "14 to 7 days"},
              {window(30, "DAY"), window(1, "WEEK"), "37 to 7 days"},
              {window(1, "WEEK"), window(1, "WEEK"), "2 to 1 week"},
              {window(12, "HOUR"), window(1, "DAY"), "36 to 24 hours"},
              {window(1, "DAY"), window(1, "HOUR"), "25 to 1 hour"}};
  for (const auto& c : spot) {
    EXPECT_EQ(a->_extract_original_and_suggested_single_fdw(c.window, c.gap)["fdw_string_translated"], c.text);
  }
  for (const Unit& wu : units) {
    for (const Unit& gu : units) {
      for (std::int64_t count : {1, 2, 7, 30}) {
        for (std::int64_t gap : {1, 7}) {
          const auto [text, unit] = hand_made(count * wu.ms, gap * gu.ms, gu.ms);
          SCOPED_TRACE(std::to_string(count) + " " + wu.name + " before " + std::to_string(gap) + " " + gu.name);
          const Json record = a->_extract_original_and_suggested_single_fdw(window(count, wu.name), window(gap, gu.name));
          EXPECT_EQ(record["fdw_string"], text);
          EXPECT_EQ(record["fdw_string_translated"], text);
          // The window-list route, given that range, writes the same text.
          long long start = 0, end = 0;
          ASSERT_EQ(std::sscanf(text.c_str(), "%lld to %lld", &start, &end), 2);
          const auto route2 = _single_fdw_formatted_string(Json::array({-start, -end, unit}));
          ASSERT_TRUE(route2);
          Json vars = route2->fdw_variables;
          vars["time_unit"] = translate_timeunit(unit, route2->n, "en");
          EXPECT_EQ(fill_named(common::translate(route2->formatted_fdw_str, "en"), vars), text);
          EXPECT_EQ(route2->fdw_str_en, text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace torma::orn::link_appraiser
