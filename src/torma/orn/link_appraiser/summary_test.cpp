#include <gtest/gtest.h>

#include <functional>

#include "torma/common/logging.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/api/test_server.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/test_fixture.h"

namespace torma::orn::link_appraiser {
namespace {

using testing::make_assessor;
using testing::window;

Json column(const std::string& name, Json fdw, Json bhg) { return Json{{"name", name}, {"fdw", fdw}, {"bhg", bhg}}; }

void add_relationship(v1::ColumnCullingOutput& fr, const std::string& alias, const std::string& hash) {
  auto& rel = *fr.add_relationships_config()->mutable_relationships();
  rel["joined_to"] = Json(alias).dump();
  rel["hash"] = Json(hash).dump();
}

void add_eda(v1::ColumnCullingOutput& fr, const std::string& alias, const Json& max_time) {
  auto& info = (*fr.mutable_secondary_eda_info())[alias];
  for (int i = 0; i < 9; ++i) info.add_summary(i == 6 ? max_time.dump() : i == 4 ? "\"2020-01-01\"" : "0");
  info.set_summary_date_format("%Y-%m-%d");
}

// Ten primary rows, prediction points 2021-01-01 to 2021-01-10, and the dummy columns of a
// lookup table (8 rows), a time-aware table with a 30-day window and a one-week window, both
// with a 7-day gap (4 and 3 rows), the 30-day window's suggested quarter (9 rows), and a
// time-aware table whose exploration summary has no latest time (5 rows), and the one-week
// window's suggested month (10 rows).
struct Fixture {
  engine::SQLContext context;
  static constexpr const char* SQL =
      "SELECT concat('2021-01-', lpad(CAST(id AS STRING), 2, '0')) AS cut, "
      "CASE WHEN id <= 8 THEN 1 END AS `look[TORMA_DUMMY]`, "
      "CASE WHEN id <= 4 THEN 1.0 END AS `txn[TORMA_DUMMY] m30`, "
      "CASE WHEN id <= 9 THEN 1.0 END AS `txn[TORMA_DUMMY] mq`, "
      "CASE WHEN id <= 3 THEN 2.0 WHEN id = 4 THEN CAST('NaN' AS DOUBLE) END AS `txn[TORMA_DUMMY] m7`, "
      "CASE WHEN id <= 5 THEN 1 END AS `bad[TORMA_DUMMY] m30`, "
      "1 AS `txn[TORMA_DUMMY] mm` "
      "FROM range(1, 11) AS r(id)";
  engine::DataFrame df = context.sql(SQL);
  Json tables = {
      {"QV_PRIMARY_TABLE",
       {{"columns",
         {{"cut", column("cut", nullptr, nullptr)},
          {"look[TORMA_DUMMY]", column("look[TORMA_DUMMY]", nullptr, nullptr)},
          {"txn[TORMA_DUMMY] m30", column("txn[TORMA_DUMMY] m30", window(30, "DAY"), window(7, "DAY"))},
          {"txn[TORMA_DUMMY] mq", column("txn[TORMA_DUMMY] mq", window(1, "QUARTER", false), window(7, "DAY", false))},
          {"txn[TORMA_DUMMY] m7", column("txn[TORMA_DUMMY] m7", window(7, "DAY"), window(7, "DAY"))},
          {"txn[TORMA_DUMMY] mm", column("txn[TORMA_DUMMY] mm", window(1, "MONTH", false), window(7, "DAY", false))},
          {"bad[TORMA_DUMMY] m30", column("bad[TORMA_DUMMY] m30", window(30, "DAY"), nullptr)}}}}},
      {"look", {{"time_index", nullptr}}},
      {"txn",
       {{"time_index", "ts"},
        {"fdw_windows", Json::array({window(30, "DAY"), window(1, "QUARTER", false), window(7, "DAY")})},
        {"bhg", Json::array({window(7, "DAY"), window(7, "DAY", false), window(7, "DAY")})},
        {"metadata", Json::object()}}},
      {"bad", {{"time_index", "ts"}, {"fdw_windows", Json::array({window(30, "DAY")})}, {"bhg", nullptr}}},
  };
  v1::ColumnCullingOutput fr;
  Fixture() {
    add_relationship(fr, "look", "h1");
    add_relationship(fr, "bad", "h3");
    add_relationship(fr, "txn", "h2");
    add_eda(fr, "txn", "2020-12-25");
    add_eda(fr, "bad", nullptr);
    (*fr.mutable_cutoff_eda_doc())["cutoff_fmt"] = "%Y-%m-%d";
    (*fr.mutable_cutoff_eda_doc())["upper_quartile_cutoff"] = "2021-01-08";
  }
};

TEST(GenerateCounts, CountsValuesThatAreNeitherNullNorNaN) {
  Fixture f;
  auto a = make_assessor(f.fr);
  EXPECT_EQ(a->_generate_counts(f.df, {"txn[TORMA_DUMMY] m7", "look[TORMA_DUMMY]", "cut"}).dump(),
            R"({"txn[TORMA_DUMMY] m7":3,"look[TORMA_DUMMY]":8,"cut":10})");
  EXPECT_EQ(a->_generate_counts(f.df, {}).dump(), "{}");
}

TEST(LastJoinedPredictionPoint, IsTheLatestEnrichedPredictionPoint) {
  Fixture f;
  auto a = make_assessor(f.fr);
  EXPECT_EQ(a->_get_last_joined_prediction_point(f.df, "cut", "txn[TORMA_DUMMY] m30", "%Y-%m-%d"), "2021-01-04");
  EXPECT_EQ(a->_get_last_joined_prediction_point(f.df, "cut", "txn[TORMA_DUMMY] m7", "v2%Y-%m-%d"), "2021-01-03");
  // A prediction point stored as a date or a time is taken as it is, whatever its format; the
  // latest one is written in that format.
  for (const char* type : {"TIMESTAMP", "DATE"}) {
    const engine::DataFrame stored = f.df.with_column("cut", std::string("CAST(`cut` AS ") + type + ")");
    EXPECT_EQ(a->_get_last_joined_prediction_point(stored, "cut", "txn[TORMA_DUMMY] m30", "%d/%m/%Y"), "04/01/2021") << type;
  }
  common::LogCapture logs("torma.orn.link_appraiser");
  EXPECT_EQ(a->_get_last_joined_prediction_point(f.df, "cut", "txn[TORMA_DUMMY] m30", "%d/%m/%Y"), "");
  const auto line = logs.find("The cutoff date column cannot be parsed to compute last_join_date.", common::ERROR);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->extras.dump(), R"({"pid":"p1","uid":"u1"})");
}

TEST(TimeLimits, ComeFromTheExplorationSummaries) {
  Fixture f;
  auto a = make_assessor(f.fr);
  EXPECT_EQ(a->_extract_time_limits_sec_ds(f.fr.relationships_config()).dump(),
            R"({"bad":{"min_time_index":"2020-01-01","max_time_index":null,"time_index_format":"%Y-%m-%d"},)"
            R"("txn":{"min_time_index":"2020-01-01","max_time_index":"2020-12-25","time_index_format":"%Y-%m-%d"}})");
  v1::ColumnCullingOutput short_summary = f.fr;
  (*short_summary.mutable_secondary_eda_info())["txn"].mutable_summary()->DeleteSubrange(3, 6);
  EXPECT_THROW(make_assessor(short_summary)->_extract_time_limits_sec_ds(f.fr.relationships_config()), common::IndexError);
}

// The relationships of the fixture that can be rated: the lookup table and the time-aware one.
v1::ColumnCullingOutput without_bad(v1::ColumnCullingOutput fr) {
  fr.mutable_relationships_config()->DeleteSubrange(1, 1);
  return fr;
}

// The error a summary ends with, as its kind and message.
std::string failure_of(const std::function<void()>& summarise) {
  try {
    summarise();
  } catch (const common::Error& error) {
    return error.kind() + ": " + error.message();
  }
  return "no failure";
}

TEST(Summary, RatesEveryRelationship) {
  Fixture f;
  f.fr = without_bad(f.fr);
  auto a = make_assessor(f.fr);
  const auto records = a->_summarise_output_dataframe(f.df, f.fr.relationships_config(), 10, f.tables, "cut");
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(helpers::generic_json_dumps(r));
  const std::string id = testing::ASSESSMENT_ID;
  const std::vector<std::string> expected = {
      R"({"assessment_id": ")" + id +
          R"(", "relationship_hash": "h1", "relationship_quality_summary": {"enrichment_rate": 0.8, "overall_category": "green", )"
          R"("formatted_summary": {"enrichment_rate": {"category": "green", "message": "80.0% of primary dataset records can be enriched by the look dataset. No problem detected.", "action": null}}}})",
      R"({"assessment_id": ")" + id +
          R"(", "relationship_hash": "h2", "relationship_quality_summary": {"enrichment_rate": 0.4, "overall_category": "yellow", )"
          R"("formatted_summary": {"enrichment_rate": {"category": "green", "message": "40.0% of primary dataset records can be enriched by the txn dataset. No problem detected.", "action": null}, )"
          R"("window_settings": {"category": "yellow", "message": "The feature derivation window of 37 to 7 days is restricting the enrichment rate.", "action": "Consider using a larger window such as 97 to 7 days."}, )"
          R"("most_recent_data": {"category": "yellow", "message": "Primary dataset records with a prediction point after 2021-01-04 haven't been enriched by dataset txn. This may be the result of missing recent records.", "action": "Consider reviewing the txn dataset."}}, )"
          R"("fdw_str": "37 to 7 days"}, "extras": [[{"fdw_string": "37 to 7 days", "is_original": true, "fdw_string_translated": "37 to 7 days"}, )"
          R"({"fdw_string": "97 to 7 days", "is_original": false, "fdw_string_translated": "97 to 7 days"}, {"duration": 30, "time_unit": "DAY", "is_original": true}, {"duration": 7, "time_unit": "DAY", "is_original": true}]]})",
  };
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], expected[0]);
  EXPECT_EQ(texts[1], expected[1]);
  // The second window is rated with its own pair: its warning names it and its suggestion.
  const Json& second = records[2];
  EXPECT_EQ(second["relationship_quality_summary"]["enrichment_rate"], 0.3);
  EXPECT_EQ(second["relationship_quality_summary"]["formatted_summary"]["window_settings"]["message"],
            "The feature derivation window of 14 to 7 days is restricting the enrichment rate.");
  EXPECT_EQ(second["relationship_quality_summary"]["formatted_summary"]["window_settings"]["action"],
            "Consider using a larger window such as 37 to 7 days.");
  ASSERT_EQ(second["extras"].size(), 1u);
  EXPECT_EQ(second["extras"][0][2], window(7, "DAY"));
}

// Each way one time-aware relationship's rating can fail ends the whole assessment with an
// error of the failure's kind that names the relationship: no relationship is left out in
// silence. (The lookup relationship before it would have been rated.)
TEST(Summary, AFailingRelationshipEndsTheAssessmentWhateverTheFailure) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
    const char* kind;
  } cases[] = {
      {"no latest time", [](Fixture& f) { (void)f; }, "TypeError"},
      {"unparsable quartile", [](Fixture& f) { (*f.fr.mutable_cutoff_eda_doc())["upper_quartile_cutoff"] = "8 Jan"; },
       "ValueError"},
      {"no exploration summary", [](Fixture& f) { f.fr.mutable_secondary_eda_info()->erase("txn"); }, "KeyError"},
      {"no prediction-point format", [](Fixture& f) { f.fr.mutable_cutoff_eda_doc()->erase("cutoff_fmt"); }, "KeyError"},
      {"no counts for a column", [](Fixture& f) {
         f.tables["QV_PRIMARY_TABLE"]["columns"]["txn[TORMA_DUMMY] gone"] =
             column("txn[TORMA_DUMMY] gone", window(1, "DAY"), nullptr);
       }, "KeyError"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const bool spoils_txn = std::string(c.name) != "no latest time";
    if (spoils_txn) f.fr = without_bad(f.fr);
    c.spoil(f);
    auto a = make_assessor(f.fr);
    const std::string failure = failure_of(
        [&] { a->_summarise_output_dataframe(f.df, f.fr.relationships_config(), 10, f.tables, "cut"); });
    const std::string expected = std::string(c.kind) + ": The quality assessment of the relationship to " +
                                 (spoils_txn ? "txn" : "bad") + " failed: ";
    EXPECT_EQ(failure.rfind(expected, 0), 0u) << c.name << ": " << failure;
  }
}

TEST(Summary, WithoutAPredictionPointNoRelationshipIsTimeAware) {
  Fixture f;
  auto a = make_assessor(f.fr);
  const auto records = a->_summarise_output_dataframe(f.df, f.fr.relationships_config(), 10, f.tables, std::nullopt);
  ASSERT_EQ(records.size(), 4u);  // look, bad (one window), txn (two windows)
  for (const auto& r : records) EXPECT_FALSE(r.contains("extras"));
  EXPECT_EQ(records[3]["relationship_quality_summary"]["fdw_str"], "14 to 7 days");
}

// A relationship listed under several hashes carries one window per hash; each hash gets the
// record of its own window, the dropped-window record when generation dropped that window.
TEST(Summary, ARelationshipUnderSeveralHashesGetsOneRecordPerWindow) {
  Fixture f;
  f.tables["txn"]["metadata"] = {{"dropped_original_fdws", Json::array({"14 to 7 days"})}};
  v1::ColumnCullingOutput fr = f.fr;
  fr.clear_relationships_config();
  auto& rel = *fr.add_relationships_config()->mutable_relationships();
  rel["joined_to"] = "\"txn\"";
  rel["hash"] = R"(["h1", "h2"])";
  rel["feature_derivation_window"] = R"([[-37, -7, "DAY"], [-14, -7, "DAY"]])";
  auto a = make_assessor(fr);
  const auto records = a->_summarise_output_dataframe(f.df, fr.relationships_config(), 10, f.tables, "cut");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["relationship_hash"], "h1");
  EXPECT_EQ(records[0]["relationship_quality_summary"]["fdw_str"], "37 to 7 days");
  EXPECT_EQ(records[0]["relationship_quality_summary"]["enrichment_rate"], 0.4);
  ASSERT_EQ(records[0]["extras"].size(), 1u);
  EXPECT_EQ(records[0]["extras"][0][2], window(30, "DAY"));
  EXPECT_EQ(records[1]["relationship_hash"], "h2");
  EXPECT_EQ(records[1]["relationship_quality_summary"]["formatted_summary"]["window_settings"]["message"],
            "The feature derivation window was too large to derive features.");
  EXPECT_FALSE(records[1].contains("extras"));

  // Fewer windows than hashes end the assessment.
  auto& uneven = *fr.add_relationships_config()->mutable_relationships();
  uneven["joined_to"] = "\"txn\"";
  uneven["hash"] = R"(["h3", "h4"])";
  uneven["feature_derivation_window"] = R"([[-37, -7, "DAY"]])";
  auto b = make_assessor(fr);
  EXPECT_EQ(failure_of([&] { b->_summarise_output_dataframe(f.df, fr.relationships_config(), 10, f.tables, "cut"); }),
            "ValueError: The quality assessment of the relationship to txn failed: the relationship lists 2 hashes "
            "and 1 windows");
}

TEST(GenerationKeywords, FollowTheGeneratorsOrderAndGateTheSourceKeys) {
  const std::vector<std::string> order = {
      "sqlContext", "relationships", "primary_table", "target", "progress", "progress_start", "progress_end",
      "cutoff_date_col", "fdw_definitions", "eda_metadata", "row_idx_col", "pid", "skip_columns", "cutoff_rounding",
      "is_relationship_quality_assessment", "search_additional_fdws", "pushdown_enabled", "feature_complexity",
      "return_structured_result"};
  v1::ColumnCullingOutput fr;
  fr.mutable_source_config()->set_primary_table_name("customers");
  auto keys_of = [](const Json& k) {
    std::vector<std::string> keys;
    for (const auto& [name, value] : k.items()) keys.push_back(name);
    return keys;
  };
  EXPECT_EQ(keys_of(make_assessor(fr)->generation_keywords()), order);
  (*fr.mutable_source_config()->mutable_data_source_configs())["customers"].set_type("csv");
  const Json with_sources = make_assessor(fr)->generation_keywords();
  std::vector<std::string> longer = order;
  longer.push_back("secondary_sources");
  longer.push_back("cutoff_format");
  EXPECT_EQ(keys_of(with_sources), longer);
  EXPECT_TRUE(with_sources["cutoff_format"].is_null());
  EXPECT_EQ(with_sources["cutoff_date_col"], "");
  // A prediction-point column missing from the primary table's types fails before anything is sent.
  fr.mutable_source_config()->set_cutoff_date_col("pp");
  fr.mutable_source_config()->set_primary_table_type_convert_map("{}");
  EXPECT_THROW(make_assessor(fr)->generation_keywords(), common::KeyError);
}

// The shallow pipeline's schema as the generator hands it over: its dict form.
class SchemaOf : public pipeline::PipelineSchema {
 public:
  explicit SchemaOf(Json tables) : tables_(std::move(tables)) {}
  Json to_dict() const override { return Json{{"tables", tables_}}; }

 private:
  Json tables_;
};

TEST(PerformAssessment, RecordsTheRecipeInOrderAndKeepsRatingsWhenStatisticsFail) {
  Fixture f;
  f.fr = without_bad(f.fr);
  api::testing::LoopbackServer server;
  Json seen_keywords;
  ShallowPipelineRunner runner;
  runner.generate = [&](const Json& keywords, const engine::SQLContext&, common::ProgressReporter*) {
    seen_keywords = keywords;
    return pipeline::Pipeline(std::nullopt, "cut", std::make_shared<SchemaOf>(f.tables), {}, "QV_PRIMARY_TABLE",
                              std::nullopt);
  };
  runner.generate_sql = [](const pipeline::Pipeline&) { return std::vector<std::string>{"SELECT 1 AS x", Fixture::SQL}; };
  auto execute = [&](const engine::SQLContext& context, const std::vector<std::string>& sqls,
                     common::ProgressReporter* progress) {
    server.answer_with(500);  // every later request fails: the statistics upload among them
    (void)progress;
    return context.sql(sqls.back());
  };
  runner.execute = execute;
  f.fr.mutable_source_config()->set_primary_table_name("QV_PRIMARY_TABLE");
  f.fr.mutable_source_config()->set_cutoff_date_col("cut");
  f.fr.set_primary_row_count(10);
  api::ServiceSettings services;
  services.base_url = server.base_url();
  auto a = make_assessor(f.fr, services, runner);
  common::LogCapture logs("torma.orn.link_appraiser");
  const auto records = a->perform_assessment(f.context);
  EXPECT_EQ(records.size(), 3u);
  EXPECT_TRUE(logs.find_containing("Saving the relationship quality assessment statistics failed"));

  std::vector<std::string> kinds;
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    kinds.push_back(request.path.rfind("/torma_recipe/u1/", 0) == 0 ? body.begin().key() : request.path);
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
            (std::vector<std::string>{"pipeline_parameters", "pipeline", "sqls", "job_completion"}));
  EXPECT_EQ(seen_keywords["feature_complexity"].dump(), R"(["BASIC"])");
  EXPECT_TRUE(seen_keywords["target"].is_null());
  EXPECT_FALSE(seen_keywords.contains("secondary_sources"));
}

TEST(PerformAssessment, AFailedGenerationSendsOnlyTheParameters) {
  Fixture f;
  api::testing::LoopbackServer server;
  ShallowPipelineRunner runner;
  runner.generate = [](const Json&, const engine::SQLContext&, common::ProgressReporter*) -> pipeline::Pipeline {
    throw common::ValueError("no candidates");
  };
  api::ServiceSettings services;
  services.base_url = server.base_url();
  auto a = make_assessor(f.fr, services, runner);
  common::LogCapture logs("torma.orn.link_appraiser");
  EXPECT_THROW(a->perform_assessment(f.context), common::ValueError);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("pipeline_parameters"), std::string::npos);
  EXPECT_TRUE(logs.find_containing("Error during relationship quality assessment pipeline generation"));
}

TEST(SubsamplePrimaryTable, SamplesOnlyBelowHalfTheRows) {
  struct Case {
    int rows;
    double fraction;
    bool sampled;
  } cases[] = {{1000, 0.01, true}, {150, 0.5, false}, {200, 0.0, false}, {50, 0.1, false}, {1000, 0.0, true}};
  for (const auto& c : cases) {
    engine::SQLContext context;
    context.create_or_replace_temp_view("p", context.sql("SELECT id FROM range(0, " + std::to_string(c.rows) + ") AS r(id)"));
    v1::ColumnCullingOutput fr;
    fr.mutable_source_config()->set_primary_table_name("p");
    fr.set_sampling_fraction(c.fraction);
    auto a = make_assessor(fr);
    common::LogCapture logs("torma.orn.link_appraiser");
    const std::int64_t n = a->subsample_primary_table(context);
    EXPECT_EQ(n, context.table("p").count());
    if (c.sampled) {
      EXPECT_GT(n, 50);
      EXPECT_LT(n, 160);
      EXPECT_TRUE(logs.find("Subsampled primary table"));
    } else {
      EXPECT_EQ(n, c.rows);
      const auto line = logs.find("Subsampling is not needed");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->extras["original_row_count"], c.rows);
    }
  }
  engine::SQLContext context;
  context.create_or_replace_temp_view("p", context.sql("SELECT 1 AS id WHERE false"));
  v1::ColumnCullingOutput fr;
  fr.mutable_source_config()->set_primary_table_name("p");
  EXPECT_THROW(make_assessor(fr)->subsample_primary_table(context), common::ZeroDivisionError);
}

}  // namespace
}  // namespace torma::orn::link_appraiser
