#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/orn/link_appraiser/py_datetime.h"

namespace torma::orn::link_appraiser {
namespace {

using A = RelationshipQualityAssessor;

TEST(EnrichmentRateWarnings, RateAndWordTheShare) {
  struct Case {
    Json rate;
    const char* category;
    const char* message;
    Json action;
  } cases[] = {
      {0, "yellow", "None of the primary dataset records can be enriched by the T dataset.",
       "Consider reviewing the T dataset and relationship."},
      {0.0, "yellow", "None of the primary dataset records can be enriched by the T dataset.",
       "Consider reviewing the T dataset and relationship."},
      {0.0019, "yellow",
       "Only 0.19% of primary dataset records can be enriched by the T dataset.This may be the result of an incomplete "
       "dataset.",
       "Consider reviewing the T dataset and relationship."},
      {0.00001, "yellow",
       "Only 0.0% of primary dataset records can be enriched by the T dataset.This may be the result of an incomplete "
       "dataset.",
       "Consider reviewing the T dataset and relationship."},
      {0.00125, "yellow",
       "Only 0.12% of primary dataset records can be enriched by the T dataset.This may be the result of an incomplete "
       "dataset.",
       "Consider reviewing the T dataset and relationship."},
      {0.002, "green", "0.2% of primary dataset records can be enriched by the T dataset. No problem detected.", nullptr},
      {0.123456, "green", "12.35% of primary dataset records can be enriched by the T dataset. No problem detected.",
       nullptr},
      {0.5, "green", "50.0% of primary dataset records can be enriched by the T dataset. No problem detected.", nullptr},
      {1.0, "green", "100.0% of primary dataset records can be enriched by the T dataset. No problem detected.", nullptr},
  };
  for (const auto& c : cases) {
    const Json w = A::generate_enrichment_rate_warnings(Json{{"enrichment_rate", c.rate}}, "T");
    EXPECT_EQ(w.dump(), Json({{"category", c.category}, {"message", c.message}, {"action", c.action}}).dump());
  }
  EXPECT_THROW(A::generate_enrichment_rate_warnings(Json::object(), "T"), common::KeyError);
}

TEST(WindowSettingsWarnings, CompareTheBiggerWindowBeforeTheThreshold) {
  const Json extras = {Json::array({{{"fdw_string_translated", "30 days"}}, {{"fdw_string_translated", "1 quarter"}},
                                    nullptr, nullptr})};
  const Json restricting = {{"category", "yellow"},
                            {"message", "The feature derivation window of 30 days is restricting the enrichment rate."},
                            {"action", "Consider using a larger window such as 1 quarter."}};
  const Json low = {{"category", "yellow"},
                    {"message", "The low enrichment rate may be caused by a too restrictive derivation window."},
                    {"action", "Consider reviewing the window settings."}};
  const Json green = {{"category", "green"}, {"message", "No window problems detected."}, {"action", nullptr}};
  struct Case {
    Json measurement;
    Json expected;
  } cases[] = {
      {{{"enrichment_rate", 0.2}, {"enrichment_rate_bigger_fdw", 0.5}}, restricting},
      {{{"enrichment_rate", 0.2}, {"enrichment_rate_bigger_fdw", 0.4}}, green},
      {{{"enrichment_rate", 0.001}, {"enrichment_rate_bigger_fdw", 0.0015}}, green},
      {{{"enrichment_rate", 0}, {"enrichment_rate_bigger_fdw", 0}}, green},
      {{{"enrichment_rate", 0}}, low},
      {{{"enrichment_rate", 0.001}}, low},
      {{{"enrichment_rate", 0.002}}, green},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(A::generate_window_settings_related_warnings(c.measurement, extras).dump(), c.expected.dump())
        << c.measurement.dump();
  }
  EXPECT_THROW(A::generate_window_settings_related_warnings(cases[1].measurement, Json::array()), common::IndexError);
}

TEST(OverallCategory, IsYellowWhenAnyWarningIs) {
  EXPECT_EQ(A::generate_relationship_quality_assessment_category(Json::object()), "green");
  EXPECT_EQ(A::generate_relationship_quality_assessment_category(
                {{"a", {{"category", "green"}}}, {"b", {{"category", "yellow"}}}}),
            "yellow");
  EXPECT_EQ(A::generate_relationship_quality_assessment_category({{"a", {{"category", "Yellow"}}}}), "green");
  EXPECT_THROW(A::generate_relationship_quality_assessment_category({{"a", Json::object()}}), common::KeyError);
}

TEST(PyDatetime, ReadsAndWritesPythonFormats) {
  struct Case {
    const char* text;
    const char* format;
    std::int64_t micros;
  } cases[] = {
      {"1970-01-01", "%Y-%m-%d", 0},
      {"2020-03-01 12:30:15", "%Y-%m-%d %H:%M:%S", 1583065815000000},
      {"2020-02-29T00:00:00.5", "%Y-%m-%dT%H:%M:%S.%f", 1582934400500000},
      {"01/Mar/1969  11:00 pm", "%d/%b/%Y %I:%M %p", -26438400000000 + 23 * 3600000000LL},
      {"2021-060", "%Y-%j", 1614556800000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_strptime(c.text, c.format), c.micros) << c.text;
  }
  for (const char* bad : {"2020-02-30", "2020-1-1x", "20-01-01", ""}) {
    EXPECT_THROW(py_strptime(bad, "%Y-%m-%d"), common::ValueError) << bad;
  }
  // Writing and reading back agree over a sweep of instants a prime number of seconds apart.
  for (std::int64_t t = -5'000'000'000'000'000; t < 5'000'000'000'000'000; t += 123'456'789'011'003) {
    const char* format = "%Y-%m-%d %H:%M:%S.%f";
    EXPECT_EQ(py_strptime(py_strftime(t, format), format), t) << t;
  }
  EXPECT_EQ(py_strftime(1583065815000000, "%d %B %Y (%a) %j %I%p"), "01 March 2020 (Sun) 061 12PM");
}

// The gap lies before the prediction point: it moves the threshold earlier, by its length in
// fixed seconds per unit, whatever sign it is stored with.
TEST(MostRecentDataWarnings, ThresholdIsTheUpperQuartileLessTheGap) {
  const Json cutoff_limits = {{"cutoff_fmt", "v2%Y-%m-%d %H:%M:%S.%f"}, {"upper_quartile_cutoff", "2021-06-30 00:00:00.000000"}};
  const std::int64_t uq = py_strptime("2021-06-30 00:00:00.000000", "%Y-%m-%d %H:%M:%S.%f");
  const char* units[] = {"MILLISECOND", "SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH", "QUARTER", "YEAR"};
  for (const char* unit : units) {
    for (std::int64_t count : {0, 1, 2, 7}) {
      for (std::int64_t sign : {1, -1}) {
        for (std::int64_t delta : {-1, 0, 1}) {
          const std::int64_t gap_us = count * common::TimeUnitInSeconds::milliseconds(unit) * 1000;
          const std::int64_t max_sec = uq - gap_us + delta;
          const Json limits = {{"max_time_index", py_strftime(max_sec, "%Y-%m-%dT%H:%M:%S.%f")},
                               {"time_index_format", "%Y-%m-%dT%H:%M:%S.%f"}};
          const Json gap = {{"duration", sign * count}, {"time_unit", unit}, {"is_original", true}};
          const Json w = generate_most_recent_data_warnings("cutoff", cutoff_limits, limits, gap, "T", "2021-01-01");
          EXPECT_EQ(w["category"], delta >= 0 ? "green" : "yellow") << unit << " " << sign * count << " " << delta;
        }
      }
    }
  }
}

TEST(MostRecentDataWarnings, WordsEachOutcome) {
  const Json cutoff_limits = {{"cutoff_fmt", "%Y-%m-%d"}, {"upper_quartile_cutoff", "2021-06-30"}};
  const Json old = {{"max_time_index", "2021-06-29 23:59:59"}, {"time_index_format", "%Y-%m-%d %H:%M:%S"}};
  const Json fresh = {{"max_time_index", "2021-06-30 00:00:00"}, {"time_index_format", "%Y-%m-%d %H:%M:%S"}};
  struct Case {
    Json limits, gap;
    const char* last;
    Json expected;
  } cases[] = {
      {old, nullptr, "",
       {{"category", "yellow"},
        {"message",
         "A significant number of recent records from the Primary dataset haven't been enriched by dataset T. This may "
         "be the result of missing recent records. The cut column cannot also be parsed to investigate this issue."},
        {"action", "Consider reviewing the T dataset and the cut column formatting."}}},
      {old, Json::object(), " ",
       {{"category", "yellow"},
        {"message",
         "Primary dataset records with a prediction point after   haven't been enriched by dataset T. This may be the "
         "result of missing recent records."},
        {"action", "Consider reviewing the T dataset."}}},
      {old, {{"duration", 1}, {"time_unit", "SECOND"}}, "",
       {{"category", "green"}, {"message", "No missing recent data detected."}, {"action", nullptr}}},
      {fresh, nullptr, "",
       {{"category", "green"}, {"message", "No missing recent data detected."}, {"action", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generate_most_recent_data_warnings("cut", cutoff_limits, c.limits, c.gap, "T", c.last).dump(),
              c.expected.dump());
  }
  EXPECT_THROW(generate_most_recent_data_warnings("cut", cutoff_limits, {{"max_time_index", nullptr}, {"time_index_format", "%Y"}},
                                                  nullptr, "T", ""),
               common::TypeError);
  EXPECT_THROW(generate_most_recent_data_warnings("cut", {{"cutoff_fmt", "%Y-%m-%d"}, {"upper_quartile_cutoff", "June"}},
                                                  fresh, nullptr, "T", ""),
               common::ValueError);
  EXPECT_THROW(generate_most_recent_data_warnings("cut", cutoff_limits, fresh, {{"duration", 1}, {"time_unit", "day"}},
                                                  "T", ""),
               common::KeyError);
}

}  // namespace
}  // namespace torma::orn::link_appraiser
