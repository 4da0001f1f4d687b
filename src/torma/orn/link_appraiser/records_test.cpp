#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/test_fixture.h"

namespace torma::orn::link_appraiser {
namespace {

using testing::make_assessor;
using testing::window;
using A = RelationshipQualityAssessor;

const std::string HEAD = std::string(R"({"assessment_id": ")") + testing::ASSESSMENT_ID + R"(", )";
const std::string NONE_ENRICHED =
    R"({"category": "yellow", "message": "None of the primary dataset records can be enriched by the T dataset.", )"
    R"("action": "Consider reviewing the T dataset and relationship."})";

std::vector<std::string> texts(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(helpers::generic_json_dumps(r));
  return out;
}

TEST(OrigTableColumnLookup, GroupsDummyColumnsByTheTextBeforeTheMarker) {
  const Json tables = {{"QV_PRIMARY_TABLE",
                        {{"columns",
                          {{"T[TORMA_DUMMY] (30 days sum)", {{"name", "a"}}},
                           {"plain", {{"name", "p"}}},
                           {"T[TORMA_DUMMY] (1 week sum)", {{"name", "b"}}},
                           {"[TORMA_DUMMY] x", {{"name", "c"}}},
                           {"U[TORMA_DUMMY] [TORMA_DUMMY]", {{"name", "d"}}}}}}}};
  EXPECT_EQ(A::_create_orig_table_column_lookup(tables).dump(),
            R"({"T":[{"name":"a"},{"name":"b"}],"":[{"name":"c"}],"U":[{"name":"d"}]})");
  EXPECT_THROW(A::_create_orig_table_column_lookup(Json::object()), common::KeyError);
  EXPECT_THROW(A::_create_orig_table_column_lookup({{"QV_PRIMARY_TABLE", {{"columns", nullptr}}}}), common::TypeError);
}

TEST(RelationshipRecords, OnePerHashSharingOneSummary) {
  auto a = make_assessor();
  const Json rate0 = {{"enrichment_rate", 0}};
  const std::string rating = R"("relationship_quality_summary": {"enrichment_rate": 0, "overall_category": "yellow", )"
                             R"("formatted_summary": {"enrichment_rate": )" + NONE_ENRICHED + "}}}";
  EXPECT_EQ(texts(a->_generate_non_time_aware_assessment_record({{"hash", Json::array({"h1", "h2"})}}, "T", rate0)),
            (std::vector<std::string>{HEAD + R"("relationship_hash": "h1", )" + rating,
                                      HEAD + R"("relationship_hash": "h2", )" + rating}));
  EXPECT_EQ(a->_generate_non_time_aware_assessment_record({{"hash", "h1"}}, "T", rate0).size(), 1u);
  EXPECT_TRUE(a->_generate_non_time_aware_assessment_record({{"hash", Json::array()}}, "T", rate0).empty());
  EXPECT_THROW(a->_generate_non_time_aware_assessment_record(Json::object(), "T", rate0), common::KeyError);
}

TEST(WindowRecords, CarryTheWindowTextWhereTheirKindPutsIt) {
  auto a = make_assessor();
  const std::string half =
      R"({"category": "green", "message": "50.0% of primary dataset records can be enriched by the T dataset. No problem detected.", "action": null})";
  EXPECT_EQ(texts(a->_generate_assessment_record_non_time_aware_with_time_aware_ancestors(
                {{"hash", "h"}}, "T", {{"30 days", {{"enrichment_rate", 0.5}, {"enrichment_rate_bigger_fdw", 0.9}}}})),
            std::vector<std::string>{HEAD + R"("relationship_hash": "h", "relationship_quality_summary": {"enrichment_rate": 0.5, )"
                                            R"("overall_category": "green", "fdw_str": "30 days", "formatted_summary": {"enrichment_rate": )" +
                                     half + "}}}"});
  EXPECT_EQ(helpers::generic_json_dumps(a->_generate_assessment_record_fdw_dropped({{"hash", "h"}}, "T", "5 years")),
            HEAD + R"("relationship_hash": "h", "relationship_quality_summary": {"enrichment_rate": 0, "overall_category": "yellow", )"
                   R"("formatted_summary": {"enrichment_rate": )" + NONE_ENRICHED +
                R"(, "window_settings": {"category": "yellow", "message": "The feature derivation window was too large to derive features.", )"
                R"("action": "Consider reviewing the window settings."}}, "fdw_str": "5 years"}})");
}

TEST(TimeAwareRecords, AddWindowAndRecencyWarningsOnlyWhenThePairsAndRateAllowIt) {
  auto a = make_assessor();
  engine::SQLContext context;
  // Without a frame column the recency input fails, so these cases show Spark is not asked.
  const engine::DataFrame df = context.sql("SELECT 1 AS other");
  const Json pair = Json::array({{{"fdw_string_translated", "30 days"}}, nullptr, window(30, "DAY"), nullptr});
  struct Case {
    Json rel;
    Json rate;
    std::vector<std::string> kinds;
  } cases[] = {
      {{{"hash", "h"}}, {{"enrichment_rate", 0.5}}, {"enrichment_rate"}},
      {{{"hash", "h"}, {"extras", Json::array()}}, {{"enrichment_rate", 0.5}}, {"enrichment_rate"}},
      {{{"hash", "h"}, {"extras", Json::array({pair})}}, {{"enrichment_rate", 0}}, {"enrichment_rate", "window_settings"}},
  };
  for (const auto& c : cases) {
    const Json r = a->_generate_time_aware_assessment_record(c.rel, "T", df, "cut", "d", Json::object(), Json::object(),
                                                            c.rate, "30 days");
    std::vector<std::string> kinds;
    for (const auto& [k, v] : r["relationship_quality_summary"]["formatted_summary"].items()) kinds.push_back(k);
    EXPECT_EQ(kinds, c.kinds) << c.rel.dump();
    EXPECT_EQ(r["extras"], c.rel.contains("extras") ? c.rel["extras"] : Json(nullptr));
    EXPECT_EQ(r["relationship_quality_summary"]["fdw_str"], "30 days");
  }
  // With pairs and a positive rate the recency warning is asked for.
  EXPECT_THROW(a->_generate_time_aware_assessment_record({{"hash", "h"}, {"extras", Json::array({pair})}}, "T", df, "cut",
                                                         "d", {{"cutoff_fmt", "%Y"}}, Json::object(),
                                                         {{"enrichment_rate", 0.5}}, "30 days"),
               common::Error);
}

}  // namespace
}  // namespace torma::orn::link_appraiser
