#include "torma/vex/relational_schema/records/time_naming.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {
namespace {

TEST(TimeNamingTest, IntervalTexts) {
  struct Case {
    long long qty;
    const char* unit;
    const char* days;
    const char* interval;
  };
  const std::vector<Case> cases = {
      {-1, "YEAR", "-366 days", "-1 years"},       {-2, "QUARTER", "-184 days", "-6 months"},
      {-1, "MONTH", "-31 days", "-1 months"},      {-3, "WEEK", "-21 days", "-3 weeks"},
      {-30, "DAY", "-30 days", "-30 days"},        {-6, "HOUR", "-6 hours", "-6 hours"},
      {-500, "MILLISECOND", "-500 milliseconds", "-500 milliseconds"},
      {7, "DAY", "7 days", "7 days"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_time_units_to_days(c.qty, c.unit), c.days) << c.unit;
    EXPECT_EQ(get_time_interval_expr(c.qty, c.unit), c.interval) << c.unit;
  }
  for (const char* unit : {"day", "Year", "FORTNIGHT"}) {
    EXPECT_THROW(convert_time_units_to_days(1, unit), common::KeyError) << unit;
    EXPECT_THROW(get_time_interval_expr(1, unit), common::KeyError) << unit;
  }
}

TEST(TimeNamingTest, BucketWidthCoversTheLongestCalendarSpan) {
  auto d = [](std::int64_t n, const char* unit) { return Duration::create({-n, unit}); };
  struct Case {
    std::optional<Duration> gap;
    Duration window;
    const char* width;
  };
  const std::vector<Case> cases = {
      {std::nullopt, d(30, "DAY"), "30 days"}, {d(7, "DAY"), d(30, "DAY"), "37 days"},
      {d(1, "DAY"), d(1, "MONTH"), "32 days"}, {d(1, "MONTH"), d(1, "WEEK"), "38 days"},
      {d(1, "WEEK"), d(1, "QUARTER"), "99 days"}, {d(1, "MONTH"), d(1, "YEAR"), "397 days"},
      {d(12, "HOUR"), d(2, "MONTH"), "1500 hours"}, {d(90, "MINUTE"), d(1, "HOUR"), "150 minutes"},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_width(c.gap, c.window), c.width) << c.width;
}

TEST(TimeNamingTest, DurationTextsAndSuffixes) {
  EXPECT_EQ(format_duration_string(1, "DAY"), "1 day");
  EXPECT_EQ(format_duration_string(2, "DAY"), "2 days");
  EXPECT_EQ(format_duration_string(-30, "DAY"), "-30 day");
  EXPECT_EQ(format_duration_string(0, "HOUR"), "0 hour");

  const auto gap = Duration::create({-1, "DAY"}, true);
  const auto window = Duration::create({-30, "DAY"}, true);
  EXPECT_EQ(get_bhg_fdw_suffixes(std::nullopt, std::nullopt), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(get_bhg_fdw_suffixes(gap, std::nullopt), std::make_pair(std::string(" (BHG 1 day)"), std::string()));
  EXPECT_EQ(get_bhg_fdw_suffixes(std::nullopt, window), std::make_pair(std::string(), std::string(" (30 days)")));
  auto [bhg_suffix, fdw_suffix] = get_bhg_fdw_suffixes(gap, window);
  EXPECT_EQ("orders" + bhg_suffix + fdw_suffix, "orders (BHG 1 day) (30 days)");
}

TEST(TimeNamingTest, RoundedCutoffColumnName) {
  const auto day = rounded_cutoff_column_name(Duration::create({1, "DAY"}));
  EXPECT_EQ(day, "TORMA_CUTOFF_1_DAY");
  EXPECT_NE(day, rounded_cutoff_column_name(Duration::create({24, "HOUR"})));
  EXPECT_EQ(rounded_cutoff_column_name(Duration::create({6, "HOUR"})), "TORMA_CUTOFF_6_HOUR");
}

TEST(ConstantsTest, UnitWordsAndPairBudget) {
  EXPECT_EQ(TIMEUNIT_TO_SQL.size(), 9u);
  EXPECT_EQ(timeunit_to_sql("WEEK"), "weeks");
  EXPECT_EQ(timeunit_to_sql("QUARTER"), "quarters");
  // The per-table budget of per-category statistics pairs.
  const std::vector<std::pair<int, int>> budgets = {{1, 30}, {4, 30}, {5, 30}, {6, 25},
                                                    {7, 21}, {150, 1}, {151, 0}};
  for (auto [tables, budget] : budgets) {
    EXPECT_EQ(std::min(MAX_NUM_CATEGORY_COMPOSITION_PER_PROJECT / tables, MAX_NUM_CATEGORY_COMPOSITION),
              budget)
        << tables;
  }
}

}  // namespace
}  // namespace torma::vex
