#include "torma/vex/duration/duration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::vex {
namespace {

using common::Json;

TEST(Duration, CreateKeepsMagnitudes) {
  struct Case {
    DurationPair pair;
    std::int64_t duration;
    double seconds;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{-30, "DAY"}, 30, 30 * 86400.0, "30 days"},
      {{30, "DAY"}, 30, 30 * 86400.0, "30 days"},
      {{-1, "WEEK"}, 1, 604800, "1 week"},
      {{0, "HOUR"}, 0, 0, "0 hours"},
      {{-1, "MILLISECOND"}, 1, 0.001, "1 millisecond"},
      {{-5, "SECOND"}, 5, 5, "5 seconds"},
      {{-6, "HOUR"}, 6, 21600, "6 hours"},
      {{1, "MINUTE"}, 1, 60, "1 minute"},
      {{-2, "MONTH"}, 2, 2 * 2592000.0, "2 months"},
      {{-1, "QUARTER"}, 1, 7776000, "1 quarter"},
      {{-5, "YEAR"}, 5, 5 * 31536000.0, "5 years"},
  };
  for (const auto& c : cases) {
    Duration d = Duration::create(c.pair);
    EXPECT_EQ(d.duration(), c.duration) << c.text;
    EXPECT_EQ(d.time_unit(), c.pair.time_unit);
    EXPECT_DOUBLE_EQ(d.duration_in_seconds(), c.seconds) << c.text;
    EXPECT_EQ(d.formatted_string(), c.text);
    EXPECT_TRUE(d.is_original());  // a given duration is original unless told otherwise
  }
  EXPECT_FALSE(Duration::create({-30, "DAY"}, false).is_original());
}

TEST(Duration, CreateFromJsonValues) {
  struct Case {
    Json value;
    std::int64_t duration;
    std::string unit;
    bool original;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"([-30, "DAY"])"), 30, "DAY", true},
      {Json::parse(R"([-7.0, "DAY"])"), 7, "DAY", true},
      // a dict form keeps its own flag
      {Json::parse(R"({"duration": 2, "time_unit": "HOUR", "is_original": false})"), 2, "HOUR",
       false},
  };
  for (const auto& c : cases) {
    Duration d = Duration::create(c.value);
    EXPECT_EQ(d.duration(), c.duration) << c.value.dump();
    EXPECT_EQ(d.time_unit(), c.unit);
    EXPECT_EQ(d.is_original(), c.original);
  }
  EXPECT_FALSE(Duration::create(Json::parse(R"([-1, "WEEK"])"), false).is_original());
  Duration existing = Duration::create({-3, "DAY"}, true);
  EXPECT_EQ(Duration::create(existing), existing);
}

TEST(Duration, CreateRefusesBadValues) {
  for (const char* text : {R"([-30, "day"])", R"([-30, "DAYS"])", R"([-30, ""])",
                           R"([-7.5, "DAY"])", R"(["-30", "DAY"])", R"([-30])",
                           R"([-30, "DAY", 1])", R"("30 DAY")", "null", R"([null, "DAY"])"})
    EXPECT_THROW(Duration::create(Json::parse(text)), common::ValueError) << text;
  EXPECT_THROW(Duration::create({-1, "Day"}), common::ValueError);
}

TEST(Duration, DictFormRoundTrip) {
  Duration d = Duration::create({-30, "DAY"}, true);
  Json form = d.to_dict();
  EXPECT_EQ(form.dump(), R"({"duration":30,"time_unit":"DAY","is_original":true})");
  EXPECT_EQ(Duration::from_dict(form), d);

  // Through the stored JSON text, as pipelines and messages carry it.
  std::string text = common::pyjson::dumps(form);
  EXPECT_EQ(text, R"({"duration": 30, "time_unit": "DAY", "is_original": true})");
  EXPECT_EQ(Duration::from_dict(common::pyjson::loads(text)), d);

  Duration plain = Duration::from_dict(Json::parse(R"({"duration": -1, "time_unit": "WEEK"})"));
  EXPECT_EQ(plain.duration(), 1);
  EXPECT_FALSE(plain.is_original());
}

TEST(Duration, FromDictRefusals) {
  EXPECT_THROW(Duration::from_dict(Json::parse(R"({"time_unit": "DAY"})")), common::KeyError);
  EXPECT_THROW(Duration::from_dict(Json::parse(R"({"duration": 1})")), common::KeyError);
  EXPECT_THROW(Duration::from_dict(Json::parse("{}")), common::KeyError);
  EXPECT_THROW(Duration::from_dict(Json::parse("[1, \"DAY\"]")), common::TypeError);
  EXPECT_THROW(
      Duration::from_dict(Json::parse(R"({"duration": 1, "time_unit": "DAY", "is_original": 1})")),
      common::ValueError);
  EXPECT_THROW(Duration::from_dict(Json::parse(R"({"duration": 1, "time_unit": 5})")),
               common::ValueError);
}

TEST(Duration, CopiesAreIndependent) {
  Duration original = Duration::create({-7, "DAY"}, true);
  Duration copy = original;
  copy.set_duration(-3);
  copy.set_is_original(false);
  EXPECT_EQ(copy.duration(), 3);
  EXPECT_EQ(original.duration(), 7);
  EXPECT_TRUE(original.is_original());
  EXPECT_NE(copy, original);
}

TEST(Duration, EqualityAndHashing) {
  std::unordered_set<Duration> set = {
      Duration::create({-1, "DAY"}), Duration::create({1, "DAY"}), Duration::create({-24, "HOUR"}),
      Duration::create({-1, "DAY"}, false)};
  EXPECT_EQ(set.size(), 3u);  // 1 DAY twice; 24 HOUR and the original flag make others
  EXPECT_NE(Duration::create({-1, "DAY"}), Duration::create({-24, "HOUR"}));
}

TEST(Duration, Combine) {
  struct Case {
    DurationPair gap, window;
    std::int64_t duration;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {{-7, "DAY"}, {-30, "DAY"}, 37, "DAY"},
      {{-1, "WEEK"}, {-30, "DAY"}, 37, "DAY"},
      {{-1, "WEEK"}, {-2, "WEEK"}, 3, "WEEK"},
      {{-1, "MONTH"}, {-1, "YEAR"}, 395, "DAY"},
      {{-1, "QUARTER"}, {-6, "MONTH"}, 3, "QUARTER"},
      {{-1, "MONTH"}, {-1, "QUARTER"}, 4, "MONTH"},
      {{-30, "MINUTE"}, {-1, "HOUR"}, 90, "MINUTE"},
      {{-1, "SECOND"}, {-1, "MILLISECOND"}, 1001, "MILLISECOND"},
      {{0, "DAY"}, {-2, "WEEK"}, 2, "WEEK"},
  };
  for (const auto& c : cases) {
    Duration gap = Duration::create(c.gap, true);
    Duration span = gap.combine(Duration::create(c.window, true));
    EXPECT_EQ(span.duration(), c.duration) << c.gap.time_unit << "+" << c.window.time_unit;
    EXPECT_EQ(span.time_unit(), c.unit);
    EXPECT_DOUBLE_EQ(span.duration_in_seconds(),
                     gap.duration_in_seconds() + Duration::create(c.window).duration_in_seconds());
    EXPECT_FALSE(span.is_original());
  }
}

TEST(Duration, WindowTexts) {
  struct Case {
    DurationPair fdw;
    std::optional<DurationPair> bhg;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{-30, "DAY"}, std::nullopt, "30 days"},
      {{-1, "WEEK"}, std::nullopt, "1 week"},
      {{-30, "DAY"}, DurationPair{-7, "DAY"}, "37 to 7 days"},
      {{-1, "MONTH"}, DurationPair{-1, "MONTH"}, "2 to 1 month"},
      {{-30, "DAY"}, DurationPair{0, "DAY"}, "30 days"},  // a zero gap is no gap
      {{-30, "DAY"}, DurationPair{-1, "WEEK"}, "37 to 7 days"},
      {{-1, "WEEK"}, DurationPair{-7, "DAY"}, "14 to 7 days"},
      {{-7, "DAY"}, DurationPair{-7, "DAY"}, "14 to 7 days"},
      {{-1, "WEEK"}, DurationPair{-1, "WEEK"}, "2 to 1 week"},
      {{-2, "WEEK"}, DurationPair{-1, "DAY"}, "15 to 1 day"},
      {{-12, "HOUR"}, DurationPair{-1, "DAY"}, "36 to 24 hours"},
      {{-1, "YEAR"}, DurationPair{-1, "MONTH"}, "395 to 30 days"},
      {{-6, "MONTH"}, DurationPair{-1, "QUARTER"}, "3 to 1 quarter"},
      {{-90, "MINUTE"}, DurationPair{-1, "HOUR"}, "150 to 60 minutes"},
      {{-1, "HOUR"}, DurationPair{-30, "MINUTE"}, "90 to 30 minutes"},
      {{-1, "MILLISECOND"}, DurationPair{-1, "SECOND"}, "1001 to 1000 milliseconds"},
      {{0, "HOUR"}, std::nullopt, "0 hours"},
  };
  for (const auto& c : cases) {
    std::optional<Duration> bhg;
    if (c.bhg) bhg = Duration::create(*c.bhg);
    EXPECT_EQ(get_fdw_string(Duration::create(c.fdw), bhg), c.text);
    // The sign the user wrote does not matter.
    DurationPair positive{-c.fdw.quantity, c.fdw.time_unit};
    EXPECT_EQ(get_fdw_string(Duration::create(positive), bhg), c.text);
  }
}

// Every window unit before every gap unit, at several counts: the text reads back as one range
// in one unit that spans exactly the window and the gap, in the gap's own unit whenever the
// window is a whole number of it, else in the coarsest unit that counts both exactly.
TEST(Duration, WindowTextsOverEveryPairOfUnits) {
  // Seconds per unit, written out here rather than taken from the code under test.
  const std::vector<std::pair<std::string, long long>> units = {
      {"MILLISECOND", 0}, {"SECOND", 1}, {"MINUTE", 60}, {"HOUR", 3600}, {"DAY", 86400}, {"WEEK", 7 * 86400},
      {"MONTH", 30 * 86400}, {"QUARTER", 90 * 86400}, {"YEAR", 365 * 86400}};
  const auto ms = [&](const std::string& unit) {
    for (const auto& [name, seconds] : units) {
      if (name == unit) return seconds == 0 ? 1LL : seconds * 1000;
    }
    throw std::logic_error(unit);
  };
  for (const auto& [window_unit, unused_w] : units) {
    for (const auto& [gap_unit, unused_g] : units) {
      for (const std::int64_t window_count : {1, 2, 7, 12, 30}) {
        for (const std::int64_t gap_count : {1, 3, 7}) {
          const std::string text = get_fdw_string(Duration::create({-window_count, window_unit}),
                                                  Duration::create({-gap_count, gap_unit}));
          SCOPED_TRACE(std::to_string(window_count) + " " + window_unit + " before " + std::to_string(gap_count) +
                       " " + gap_unit + ": " + text);
          long long start = 0, end = 0;
          char word[32] = {};
          ASSERT_EQ(std::sscanf(text.c_str(), "%lld to %lld %31s", &start, &end, word), 3);
          std::string unit = word;
          const bool plural = !unit.empty() && unit.back() == 's';
          EXPECT_EQ(plural, end != 1);
          if (plural) unit.pop_back();
          std::transform(unit.begin(), unit.end(), unit.begin(), [](char c) { return c - 'a' + 'A'; });
          EXPECT_EQ(std::to_string(start) + " to " + std::to_string(end) + " " + word, text);
          const long long window_ms = window_count * ms(window_unit), gap_ms = gap_count * ms(gap_unit);
          EXPECT_EQ(end * ms(unit), gap_ms);
          EXPECT_EQ((start - end) * ms(unit), window_ms);
          EXPECT_LE(ms(unit), ms(gap_unit));
          if (window_ms % ms(gap_unit) == 0) EXPECT_EQ(unit, gap_unit);
          // No coarser unit up to the gap's counts both.
          for (const auto& [other, unused] : units) {
            if (ms(other) > ms(unit) && ms(other) <= ms(gap_unit)) {
              EXPECT_FALSE(window_ms % ms(other) == 0 && gap_ms % ms(other) == 0) << other;
            }
          }
        }
      }
    }
  }
}

TEST(Duration, LargestWindow) {
  std::vector<Duration> fdws = {Duration::create({-2, "DAY"}), Duration::create({-1, "WEEK"}),
                                Duration::create({-168, "HOUR"}), Duration::create({-3, "DAY"})};
  EXPECT_EQ(&get_largest_fdw(fdws), &fdws[1]);  // the first of the two equally long ones
  EXPECT_THROW(get_largest_fdw({}), common::ValueError);
}

}  // namespace
}  // namespace torma::vex
