#include "torma/vex/relational_schema/table/additional_fdws.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"

namespace torma::vex {
namespace {

using common::Json;

Duration d(std::int64_t q, const char* unit, bool original = true) {
  return Duration::create({q, unit}, original);
}

std::vector<std::string> texts(const Windows& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(std::to_string(w.duration()) + " " + w.time_unit());
  return out;
}

TEST(AdditionalFdwsTest, NormalMode) {
  const auto gap = d(-1, "DAY");
  struct Case {
    const char* what;
    Duration window;
    Json metadata;
    std::vector<std::string> windows;
  };
  const std::vector<Case> cases = {
      {"week, minutes", d(-7, "DAY"), {{"min_time_unit", "MINUTE"}}, {"1 HOUR", "6 HOUR", "1 DAY", "7 DAY"}},
      {"week, hours", d(-7, "DAY"), {{"min_time_unit", "HOUR"}}, {"6 HOUR", "1 DAY", "7 DAY"}},
      {"week, days", d(-7, "DAY"), Json::object(), {"7 DAY"}},
      {"day, seconds", d(-1, "DAY"), {{"min_time_unit", "SECOND"}}, {"1 HOUR", "6 HOUR", "1 DAY"}},
      {"ratio one half excluded", d(-2, "HOUR"), {{"min_time_unit", "SECOND"}}, {"1 MINUTE", "5 MINUTE", "2 HOUR"}},
      {"ratio 0.005 excluded", d(-200, "SECOND"), {{"min_time_unit", "SECOND"}}, {"5 SECOND", "1 MINUTE", "200 SECOND"}},
      {"three longest only", d(-2, "YEAR"), {{"min_time_unit", "SECOND"}}, {"1 MONTH", "1 QUARTER", "6 MONTH", "2 YEAR"}},
  };
  for (const auto& c : cases) {
    auto [windows, gaps] = generate_additional_fdws({c.window}, {gap}, c.metadata);
    EXPECT_EQ(texts(windows), c.windows) << c.what;
    ASSERT_EQ(gaps.size(), windows.size()) << c.what;
    for (const auto& g : gaps) EXPECT_EQ(g, gap) << c.what;
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) EXPECT_FALSE(windows[i].is_original());
    EXPECT_TRUE(windows.back().is_original());
  }

  // Several windows are left alone.
  auto [two, two_gaps] = generate_additional_fdws({d(-7, "DAY"), d(-1, "DAY")}, {gap},
                                                  Json{{"min_time_unit", "SECOND"}});
  EXPECT_EQ(texts(two), (std::vector<std::string>{"7 DAY", "1 DAY"}));
  EXPECT_EQ(two_gaps.size(), 1u);

  EXPECT_THROW(generate_additional_fdws({}, {gap}, Json::object()), common::IndexError);
  // A window of length zero is a division by zero, in both modes.
  for (bool is_rqa : {false, true}) {
    try {
      generate_additional_fdws({d(0, "DAY")}, {gap}, Json::object(), is_rqa);
      ADD_FAILURE() << "zero window accepted, is_rqa " << is_rqa;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.kind(), "ZeroDivisionError") << is_rqa;
    }
  }
}

TEST(AdditionalFdwsTest, AssessmentMode) {
  const auto g1 = d(-1, "HOUR");
  const auto g2 = d(-2, "HOUR");
  struct Case {
    const char* what;
    Windows windows;
    Gaps gaps;
    std::vector<std::string> result;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"three hours", {d(-3, "HOUR")}, {g1}, {"6 HOUR", "3 HOUR"}, 1},
      {"two windows", {d(-1, "DAY"), d(-1, "HOUR")}, {g1, g2}, {"1 WEEK", "6 HOUR", "1 DAY", "1 HOUR"}, 2},
      {"nothing twice as long", {d(-3, "YEAR")}, {g1}, {"3 YEAR"}, 0},
  };
  for (const auto& c : cases) {
    auto [windows, gaps] = generate_additional_fdws(c.windows, c.gaps, Json::object(), true);
    EXPECT_EQ(texts(windows), c.result) << c.what;
    ASSERT_EQ(gaps.size(), c.added + c.gaps.size()) << c.what;
    for (std::size_t i = 0; i < c.added; ++i) {
      ASSERT_TRUE(gaps[i]) << c.what;
      EXPECT_FALSE(gaps[i]->is_original()) << c.what;
      EXPECT_EQ(gaps[i]->duration(), c.gaps[i]->duration()) << c.what;
    }
    for (std::size_t i = 0; i < c.gaps.size(); ++i) EXPECT_EQ(gaps[c.added + i], c.gaps[i]) << c.what;
  }
  // An absent gap stays absent; a missing one fails.
  auto [windows, gaps] = generate_additional_fdws({d(-3, "HOUR")}, {std::nullopt}, Json::object(), true);
  EXPECT_EQ(gaps, (Gaps{std::nullopt, std::nullopt}));
  EXPECT_THROW(generate_additional_fdws({d(-3, "HOUR")}, {}, Json::object(), true), common::IndexError);
}

// A suggestion that is already one of the user's windows, the gap included, or that an earlier
// window already suggested, is not added: its derived columns would have the same names.
TEST(AdditionalFdwsTest, AssessmentModeSkipsWindowsAlreadyListed) {
  const auto week = d(-7, "DAY");
  struct Case {
    const char* what;
    Windows windows;
    Gaps gaps;
    std::vector<std::string> result;
    std::vector<std::string> gap_texts;  // "-" for an absent gap
  };
  const std::vector<Case> cases = {
      // 30 days suggests a quarter, which is the user's 90 days before the same gap.
      {"user's window", {d(-30, "DAY"), d(-90, "DAY")}, {week, week},
       {"6 MONTH", "30 DAY", "90 DAY"}, {"7 DAY", "7 DAY", "7 DAY"}},
      {"same length, other gap", {d(-30, "DAY"), d(-90, "DAY")}, {week, d(-1, "DAY")},
       {"1 QUARTER", "6 MONTH", "30 DAY", "90 DAY"}, {"7 DAY", "1 DAY", "7 DAY", "1 DAY"}},
      {"gap of the same length in another unit", {d(-30, "DAY"), d(-90, "DAY")}, {d(-1, "WEEK"), week},
       {"6 MONTH", "30 DAY", "90 DAY"}, {"7 DAY", "1 WEEK", "7 DAY"}},
      {"no gaps", {d(-1, "DAY"), d(-1, "WEEK")}, {std::nullopt, std::nullopt},
       {"1 MONTH", "1 DAY", "1 WEEK"}, {"-", "-", "-"}},
      // 30 days and 1 month both suggest a quarter: it is added once.
      {"earlier suggestion", {d(-30, "DAY"), d(-1, "MONTH")}, {week, week},
       {"1 QUARTER", "30 DAY", "1 MONTH"}, {"7 DAY", "7 DAY", "7 DAY"}},
  };
  for (const auto& c : cases) {
    auto [windows, gaps] = generate_additional_fdws(c.windows, c.gaps, Json::object(), true);
    EXPECT_EQ(texts(windows), c.result) << c.what;
    std::vector<std::string> gap_texts;
    for (const auto& g : gaps) gap_texts.push_back(g ? texts({*g})[0] : "-");
    EXPECT_EQ(gap_texts, c.gap_texts) << c.what;
  }
}

}  // namespace
}  // namespace torma::vex
