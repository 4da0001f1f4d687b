#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/test_fixture.h"

namespace torma::orn::link_appraiser {
namespace {

using testing::make_assessor;
using testing::window;
using A = RelationshipQualityAssessor;

Json column(const std::string& name, Json fdw, Json bhg) { return Json{{"name", name}, {"fdw", fdw}, {"bhg", bhg}}; }

TEST(FindBiggerFdwAndBhg, SuggestsTheShortestCandidateAtLeastTwiceAsLong) {
  struct Case {
    std::int64_t count;
    const char* unit;
    Json bigger;
  } cases[] = {
      {1, "HOUR", window(6, "HOUR", false)},    {6, "HOUR", window(1, "DAY", false)},
      {1, "DAY", window(1, "WEEK", false)},     {30, "DAY", window(1, "QUARTER", false)},
      {2, "YEAR", window(5, "YEAR", false)},    {3, "YEAR", nullptr},
      {5, "YEAR", nullptr},
  };
  for (const auto& c : cases) {
    const auto [fdw, bhg] = A::_find_bigger_fdw_and_bhg(window(c.count, c.unit), nullptr);
    EXPECT_EQ(fdw, c.bigger) << c.count << c.unit;
    EXPECT_TRUE(bhg.is_null());
  }
  const auto [fdw, bhg] = A::_find_bigger_fdw_and_bhg(window(30, "DAY"), window(7, "DAY"));
  EXPECT_EQ(bhg, window(7, "DAY", false));
  EXPECT_EQ(A::_find_bigger_fdw_and_bhg(window(30, "DAY"), Json::object()).second, nullptr);
}

TEST(DetermineEnrichmentRate, CoversEachFormOfTheSummary) {
  auto a = make_assessor();
  const Json counts = {{"t[TORMA_DUMMY] a", 30}, {"t[TORMA_DUMMY] b", 45}, {"o", 20}, {"s", 50}, {"s2", 70}};
  // No match columns: the integer 0, even over zero rows.
  for (const Json& none : {Json(nullptr), Json::array()}) {
    EXPECT_EQ(a->_determine_enrichment_rate(none, counts, 0, 0).dump(), R"({"enrichment_rate":0})");
  }
  const Json plain = {column("t[TORMA_DUMMY] a", nullptr, nullptr), column("t[TORMA_DUMMY] b", nullptr, nullptr)};
  EXPECT_EQ(a->_determine_enrichment_rate(plain, counts, 100, 0).dump(), R"({"enrichment_rate":0.45})");
  EXPECT_THROW(a->_determine_enrichment_rate(plain, counts, 0, 0), common::ZeroDivisionError);

  const Json windowed = {column("o", window(30, "DAY"), nullptr), column("s", window(1, "QUARTER", false), nullptr)};
  EXPECT_EQ(a->_determine_enrichment_rate(windowed, counts, 100, 2).dump(),
            R"({"30 days":{"enrichment_rate":0.2,"enrichment_rate_bigger_fdw":0.5}})");
  // The suggested gap must match too: a column built with the original gap does not.
  const Json gapped = {column("o", window(30, "DAY"), window(7, "DAY")),
                       column("s", window(1, "QUARTER", false), window(7, "DAY")),
                       column("s2", window(1, "QUARTER", false), window(7, "DAY", false))};
  EXPECT_EQ(a->_determine_enrichment_rate(gapped, counts, 100, 2).dump(),
            R"({"37 to 7 days":{"enrichment_rate":0.2,"enrichment_rate_bigger_fdw":0.7}})");
  const Json unmatched = {column("o", window(30, "DAY"), nullptr), column("s", window(1, "WEEK", false), nullptr)};
  EXPECT_EQ(a->_determine_enrichment_rate(unmatched, counts, 100, 2).dump(), R"({"30 days":{"enrichment_rate":0.2}})");
  // A suggestion that is one of the user's windows (a quarter for 30 days, the user having 90
  // days before the same gap) is not derived again: that window's column gives the bigger rate.
  const Json users = {column("o", window(30, "DAY"), window(7, "DAY")), column("s", window(90, "DAY"), window(7, "DAY")),
                      column("s2", window(6, "MONTH", false), window(7, "DAY", false))};
  EXPECT_EQ(a->_determine_enrichment_rate(users, counts, 100, 3).dump(),
            R"({"37 to 7 days":{"enrichment_rate":0.2,"enrichment_rate_bigger_fdw":0.5},)"
            R"("97 to 7 days":{"enrichment_rate":0.5,"enrichment_rate_bigger_fdw":0.7}})");
  // Before another gap it is not the same window.
  const Json other_gap = {column("o", window(30, "DAY"), window(7, "DAY")), column("s", window(90, "DAY"), window(1, "DAY"))};
  EXPECT_EQ(a->_determine_enrichment_rate(other_gap, counts, 100, 2).dump(),
            R"({"37 to 7 days":{"enrichment_rate":0.2},"91 to 1 day":{"enrichment_rate":0.5}})");
  const Json added_only = Json::array({column("s", window(1, "QUARTER", false), nullptr)});
  EXPECT_EQ(a->_determine_enrichment_rate(added_only, counts, 100, 1).dump(), "{}");
  EXPECT_THROW(a->_determine_enrichment_rate(Json::array({column("missing", nullptr, nullptr)}), counts, 100, 0), common::KeyError);
}

TEST(ExtractOriginalAndSuggestedFdws, PairsOriginalWindowsWithTheirGapsByPosition) {
  auto a = make_assessor();
  EXPECT_TRUE(a->_extract_original_and_suggested_fdws(nullptr, nullptr).is_null());
  EXPECT_TRUE(a->_extract_original_and_suggested_fdws(Json::array(), nullptr).is_null());
  EXPECT_EQ(a->_extract_original_and_suggested_fdws(Json::array({window(1, "WEEK", false)}), nullptr), Json::array());

  const Json windows = {window(30, "DAY"), window(1, "QUARTER", false), window(3, "YEAR")};
  const Json gaps = {window(7, "DAY"), window(7, "DAY", false), nullptr};
  const Json pairs = a->_extract_original_and_suggested_fdws(windows, gaps);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].dump(),
            Json::array({{{"fdw_string", "37 to 7 days"}, {"is_original", true}, {"fdw_string_translated", "37 to 7 days"}},
                         {{"fdw_string", "97 to 7 days"}, {"is_original", false}, {"fdw_string_translated", "97 to 7 days"}},
                         windows[0], gaps[0]})
                .dump());
  EXPECT_EQ(pairs[1][0]["fdw_string"], "3 years");
  EXPECT_TRUE(pairs[1][1].is_null());
  EXPECT_TRUE(pairs[1][3].is_null());
  // One gap for every window; a gap list shorter than the windows fails.
  EXPECT_EQ(a->_extract_original_and_suggested_fdws(Json::array({window(30, "DAY")}), window(7, "DAY"))[0][3], window(7, "DAY"));
  EXPECT_THROW(a->_extract_original_and_suggested_fdws(windows, Json::array({nullptr})), common::IndexError);
  EXPECT_THROW(a->_extract_original_and_suggested_fdws(Json::array({Json{{"duration", 1}, {"time_unit", "DAY"}}}), nullptr),
               common::KeyError);
}

TEST(FindCorespondingBiggerFdwCol, PicksTheFirstTripleWithTheSuggestedWindowAndGap) {
  auto a = make_assessor();
  const Json orig = Json::array({"o", window(30, "DAY"), nullptr});
  const Json first = Json::array({"s1", window(1, "QUARTER", false), nullptr});
  const Json second = Json::array({"s2", window(1, "QUARTER", false), nullptr});
  EXPECT_EQ(a->_find_coresponding_bigger_fdw_col(orig, Json::array({first, second})), first);
  EXPECT_TRUE(a->_find_coresponding_bigger_fdw_col(orig, Json::array()).is_null());
  EXPECT_TRUE(a->_find_coresponding_bigger_fdw_col(orig, Json::array({Json::array({"x", window(1, "QUARTER", true), nullptr})})).is_null());
  EXPECT_TRUE(a->_find_coresponding_bigger_fdw_col(orig, Json::array({Json::array({"x", window(1, "QUARTER", false), window(1, "DAY")})})).is_null());
  EXPECT_TRUE(a->_find_coresponding_bigger_fdw_col(Json::array({"o", window(5, "YEAR"), nullptr}), Json::array({first})).is_null());
  EXPECT_THROW(a->_find_coresponding_bigger_fdw_col(Json::array({"o", window(30, "DAY")}), Json::array({first})), common::ValueError);
}

TEST(FindTableDummyColByFdw, MatchesTheWindowAndGapOfTheFirstEntryWithTheText) {
  const Json rec30 = {{"fdw_string_translated", "30 days"}};
  const Json extras = {Json::array({rec30, nullptr, window(30, "DAY"), nullptr}),
                       Json::array({rec30, nullptr, window(30, "DAY"), window(7, "DAY")})};
  const Json columns = {Json{{"name", "a"}, {"fdw", window(30, "DAY")}, {"bhg", window(7, "DAY")}},
                        Json{{"name", "b"}, {"fdw", window(30, "DAY")}},
                        Json{{"name", "c"}, {"fdw", window(30, "DAY")}, {"bhg", nullptr}}};
  EXPECT_EQ(A::_find_table_dummy_col_by_fdw(columns, extras, "30 days"), "b");
  EXPECT_EQ(A::_find_table_dummy_col_by_fdw(columns, extras, "7 days"), std::nullopt);
  EXPECT_THROW(A::_find_table_dummy_col_by_fdw(columns, nullptr, "30 days"), common::TypeError);
}

TEST(IsFdwDroppedFromTable, LooksForTheExactTextInTheMetadata) {
  const Json table = {{"metadata", {{"dropped_original_fdws", Json::array({"30 days", "37 to 7 days"})}}}};
  EXPECT_TRUE(A::_is_fdw_dropped_from_table(table, "37 to 7 days"));
  EXPECT_FALSE(A::_is_fdw_dropped_from_table(table, "30 Days"));
  EXPECT_FALSE(A::_is_fdw_dropped_from_table(Json::object(), "30 days"));
  EXPECT_FALSE(A::_is_fdw_dropped_from_table(Json{{"metadata", Json::object()}}, "30 days"));
  EXPECT_THROW(A::_is_fdw_dropped_from_table(nullptr, "30 days"), common::TypeError);
}

}  // namespace
}  // namespace torma::orn::link_appraiser
