#include "torma/common/link_finder/link_finder.h"

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"
#include "torma/engine/errors.h"
#include "torma/pipeline/pipeline/pipeline.h"

namespace torma::common {
namespace {

using engine::SQLContext;
using vex::Duration;

using Views = std::vector<std::pair<std::string, std::string>>;

SQLContext make_context(const Views& views) {
  SQLContext context;
  for (const auto& [name, sql] : views) {
    context.create_or_replace_temp_view(sql_escape_string(name), context.sql(sql));
  }
  return context;
}

// n rows whose key k takes `distinct` values.
std::string repeated_keys(int rows, int distinct) {
  return "SELECT CAST(i % " + std::to_string(distinct) + " AS INT) AS k, i AS v FROM range(" +
         std::to_string(rows) + ") t(i)";
}

constexpr double kDay = 86400;

TEST(RelationshipDetectorTest, KindFollowsKeysWindowsAndSpan) {
  struct Case {
    std::string label;
    std::string sql;
    std::vector<std::string> keys;
    bool time_index;
    std::vector<Duration> windows;
    double span;
    std::string_view expected;
  };
  const Duration d30 = Duration::create({-30, "DAY"});
  const std::vector<Case> cases = {
      {"empty table", "SELECT 1 AS k FROM range(0) t(i)", {"k"}, false, {}, 0,
       Relationships::FK_LOOKUP_RELATION},
      {"empty table with a time index", "SELECT 1 AS k FROM range(0) t(i)", {"k"}, true, {d30},
       30 * kDay, Relationships::FK_LOOKUP_RELATION},
      {"unique keys and long windows", repeated_keys(10, 10), {"k"}, true,
       {Duration::create({-365, "DAY"})}, 30 * kDay, Relationships::FK_LOOKUP_RELATION},
      {"repeats without a time index", repeated_keys(10, 9), {"k"}, false, {}, 0,
       Relationships::FK_COLLECTION_RELATION},
      {"2 rows a key, window 30 of 365 days", repeated_keys(1000, 500), {"k"}, true, {d30},
       365 * kDay, Relationships::FK_LOOKUP_COLLECTION_RELATION},
      {"product exactly 1", repeated_keys(200, 100), {"k"}, true,
       {Duration::create({-15, "DAY"}), Duration::create({-2, "DAY"})}, 30 * kDay,
       Relationships::FK_LOOKUP_COLLECTION_RELATION},
      {"window as long as the span", repeated_keys(200, 100), {"k"}, true,
       {Duration::create({-60, "DAY"})}, 30 * kDay, Relationships::FK_COLLECTION_RELATION},
      {"span of zero", repeated_keys(200, 100), {"k"}, true, {d30}, 0,
       Relationships::FK_COLLECTION_RELATION},
      {"window of zero", repeated_keys(200, 100), {"k"}, true, {Duration::create({0, "DAY"})},
       30 * kDay, Relationships::FK_LOOKUP_COLLECTION_RELATION},
      {"repeated null keys", "SELECT * FROM (VALUES (NULL), (NULL), (1)) t(k)", {"k"}, false, {},
       0, Relationships::FK_COLLECTION_RELATION},
      {"repeated null pairs", "SELECT * FROM (VALUES (1, NULL), (1, NULL)) t(a, b)", {"a", "b"},
       false, {}, 0, Relationships::FK_COLLECTION_RELATION},
      {"unique pairs of repeating columns", "SELECT * FROM (VALUES (1, 1), (1, 2), (2, 1)) t(a, b)",
       {"a", "b"}, false, {}, 0, Relationships::FK_LOOKUP_RELATION},
      // Without windows a table is aggregated over its whole history: keys that repeat in it
      // make a collection, however long the span; unique keys stay a lookup.
      {"2 rows a key, no windows", repeated_keys(1000, 500), {"k"}, true, {}, 365 * kDay,
       Relationships::FK_COLLECTION_RELATION},
      {"unique keys, no windows", repeated_keys(10, 10), {"k"}, true, {}, 30 * kDay,
       Relationships::FK_LOOKUP_RELATION},
      {"2 rows a key, no windows, span of zero", repeated_keys(200, 100), {"k"}, true, {}, 0,
       Relationships::FK_COLLECTION_RELATION},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context({{"orders", c.sql}});
    Json time_index = Json::object();
    TimeIndexSizes sizes;
    if (c.time_index) {
      time_index["orders"] = Json::array({"when", "yyyy-MM-dd"});
      sizes["orders"] = c.span;
    }
    // Windowless tables come in three forms: an empty window list, an entry without one, no entry.
    std::vector<FdwDefinitions> forms(1);
    if (c.time_index) forms[0]["orders"]["FDWs"] = c.windows;
    if (c.time_index && c.windows.empty()) {
      forms.emplace_back()["orders"]["BHG"] = {};
      forms.emplace_back();
    }
    for (const FdwDefinitions& windows : forms) {
      RelationshipDetector detector(context, time_index, windows);
      EXPECT_EQ(detector.get_relationship("orders", c.keys, sizes), c.expected) << c.label;
    }
  }
}

TEST(RelationshipDetectorTest, CachesFramesCountsAndKeyTypes) {
  const SQLContext context =
      make_context({{"orders", "SELECT * FROM (VALUES (1, 1), (1, 2), (2, 2)) t(a, b)"}});
  const Json extras = {{"pid", 7}};
  LogCapture capture("torma.common.link_finder", DEBUG);
  RelationshipDetector detector(context, Json::object(), {});

  EXPECT_EQ(detector.get_relationship("orders", {"a", "b"}, {}, extras),
            Relationships::FK_LOOKUP_RELATION);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "Table orders: 3 rows");
  EXPECT_EQ(capture.records()[0].level, DEBUG);
  EXPECT_EQ(capture.records()[0].extras, extras);

  // The view changes under the detector: it keeps answering from the frame and count it took.
  context.create_or_replace_temp_view(
      "orders", context.sql("SELECT * FROM (VALUES (1, 1), (1, 1)) t(a, b)"));
  EXPECT_EQ(detector.get_relationship("orders", {"a"}, {}), Relationships::FK_COLLECTION_RELATION);
  EXPECT_EQ(detector.get_relationship("orders", {"b"}, {}), Relationships::FK_COLLECTION_RELATION);
  EXPECT_EQ(detector.get_relationship("orders", {"a", "b"}, {}), Relationships::FK_LOOKUP_RELATION);
  EXPECT_EQ(detector.get_df_with_counts("orders", nullptr).second, 3);
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(detector.sampled_tables.size(), 1u);
}

TEST(RelationshipDetectorTest, CacheKeysDoNotCollide) {
  // Joined with "_", both questions would read "a_b_c".
  const SQLContext context = make_context({
      {"a_b", "SELECT * FROM (VALUES (1), (2)) t(c)"},
      {"a", "SELECT * FROM (VALUES (1, 1), (1, 1)) t(b, c)"},
  });
  RelationshipDetector detector(context, Json::object(), {});
  EXPECT_EQ(detector.get_relationship("a_b", {"c"}, {}), Relationships::FK_LOOKUP_RELATION);
  EXPECT_EQ(detector.get_relationship("a", {"b", "c"}, {}), Relationships::FK_COLLECTION_RELATION);
}

TEST(RelationshipDetectorTest, KeyOrderMakesASeparateEntryAndCachedTypesIgnoreLaterSpans) {
  // 200 rows, 100 combinations of k and w in either order.
  const SQLContext context = make_context(
      {{"orders", "SELECT CAST(i % 100 AS INT) AS k, CAST(i % 50 AS INT) AS w FROM range(200) t(i)"}});
  FdwDefinitions windows;
  windows["orders"]["FDWs"] = {Duration::create({-30, "DAY"})};
  RelationshipDetector detector(context, Json{{"orders", {"when", nullptr}}}, windows);
  const TimeIndexSizes long_span = {{"orders", 365 * kDay}};
  const TimeIndexSizes short_span = {{"orders", 30 * kDay}};
  EXPECT_EQ(detector._update_key_type("orders", {"k", "w"}, long_span, nullptr), "one_or_many");
  // Cached: the shorter span of a later question changes nothing.
  EXPECT_EQ(detector._update_key_type("orders", {"k", "w"}, short_span, nullptr), "one_or_many");
  // The other order is a question of its own, computed with the span it is given.
  EXPECT_EQ(detector._update_key_type("orders", {"w", "k"}, short_span, nullptr), "many");
  // Keys not asked before need their span.
  EXPECT_THROW(detector._update_key_type("orders", {"w"}, {}, nullptr), KeyError);
}

TEST(RelationshipDetectorTest, StoredPairsAreUsedAsGiven) {
  const SQLContext context = make_context({{"source", repeated_keys(4, 2)}});
  LogCapture capture("torma.common.link_finder", DEBUG);
  RelationshipDetector detector(context, Json::object(), {});
  // "ghost" is not registered: the detector must not look for it in the context.
  detector.sampled_tables.insert_or_assign("ghost",
                                           std::make_pair(context.table("source"), std::int64_t{4}));
  EXPECT_EQ(detector.get_relationship("ghost", {"k"}, {}), Relationships::FK_COLLECTION_RELATION);
  EXPECT_EQ(detector.get_df_with_counts("ghost", nullptr).second, 4);
  EXPECT_TRUE(capture.records().empty());
}

TEST(RelationshipDetectorTest, FailuresCacheNothingPastWhatWasRead) {
  const SQLContext context = make_context({{"orders", repeated_keys(4, 2)}});
  struct Case {
    std::string label;
    std::string table;
    std::vector<std::string> keys;
    Json time_index;
    FdwDefinitions windows;
    TimeIndexSizes sizes;
    std::string kind;
    bool frame_cached;
  };
  const Json indexed = {{"orders", {"when", nullptr}}};
  const std::vector<Case> cases = {
      {"unregistered table", "missing", {"k"}, Json::object(), {}, {}, "AnalysisException", false},
      {"missing key column", "orders", {"nope"}, Json::object(), {}, {}, "AnalysisException", true},
      {"no span", "orders", {"k"}, indexed, {}, {}, "KeyError", true},
  };
  for (const Case& c : cases) {
    RelationshipDetector detector(context, c.time_index, c.windows);
    try {
      detector.get_relationship(c.table, c.keys, c.sizes);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label << ": " << e.message();
    }
    EXPECT_EQ(detector.sampled_tables.count(c.table), c.frame_cached ? 1u : 0u) << c.label;
  }
}

TEST(DetermineTimeIndexSizesTest, SpanOfEachTimeIndex) {
  const SQLContext context = make_context({
      {"texts", "SELECT * FROM (VALUES ('2020-01-01'), ('2020-01-31'), (NULL)) t(d)"},
      {"stamps",
       "SELECT * FROM (VALUES (TIMESTAMP '2020-01-01 00:00:00'), (TIMESTAMP '2020-01-01 01:00:00')) "
       "t(d)"},
      {"empty", "SELECT '2020-01-01' AS d FROM range(0) t(i)"},
  });
  const Json time_index = {{"texts", {"d", "yyyy-MM-dd"}},
                           {"stamps", {"d", "yyyy-MM-dd HH:mm:ss"}},
                           {"empty", {"d", "yyyy-MM-dd"}}};
  const TimeIndexSizes sizes = determine_time_index_sizes(context, time_index);
  EXPECT_EQ(sizes, (TimeIndexSizes{{"texts", 30 * kDay}, {"stamps", 3600}, {"empty", 0}}));
}

// A table's dict form as a stored pipeline holds it.
Json table(const std::string& name, Json foreign_keys = Json::object()) {
  return {{"name", name},         {"raw_table_name", nullptr}, {"time_index", nullptr},
          {"fdw_windows", nullptr}, {"foreign_keys", std::move(foreign_keys)}};
}

Json relation(std::string_view type, std::vector<std::string> right_keys) {
  return {{"left_keys", right_keys}, {"right_keys", right_keys}, {"type", type},
          {"ambiguous", nullptr}};
}

Json pipeline_dict(Json tables) {
  return {{"target", "y"},     {"cutoff", nullptr},
          {"output_columns", Json::array()}, {"primary_table", "customers"},
          {"row_idx_col", nullptr}, {"metadata", Json::object()},
          {"relational_schema", {{"tables", std::move(tables)}}}};
}

const std::string kPrimary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
constexpr std::string_view kLookup = Relationships::FK_LOOKUP_RELATION;
constexpr std::string_view kCollection = Relationships::FK_COLLECTION_RELATION;
constexpr std::string_view kMixed = Relationships::FK_LOOKUP_COLLECTION_RELATION;

std::string inconsistent(const std::string& table, const std::string& neighbour) {
  return "Inconsistent relationship between tables detected. Each row in table " + table +
         " sometimes matches to multiple rows in table " + neighbour;
}

TEST(PredictionTimeRelationshipsTest, StoredLookupsAreDetectedAgain) {
  const Views views = {
      {"customers", "SELECT * FROM (VALUES (1), (1), (2)) t(k)"},
      {"unique", "SELECT * FROM (VALUES (1, '2020-01-01'), (2, '2020-01-02')) t(k, d)"},
      {"repeated", "SELECT * FROM (VALUES (1), (1)) t(k)"},
      // 4 rows, 2 keys, a window of 1 day over a span of 10 days: mixed.
      {"mixed",
       "SELECT * FROM (VALUES (1, '2020-01-01'), (1, '2020-01-11'), (2, '2020-01-01'), "
       "(2, '2020-01-05')) t(k, d)"},
  };
  auto with_index = [](Json t, int window_days) {
    t["time_index"] = Json::array({"d", "yyyy-MM-dd"});
    t["fdw_windows"] = Json::array({Duration::create({-window_days, "DAY"}).to_dict()});
    return t;
  };
  struct Case {
    std::string label;
    Json tables;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"primary table without foreign keys", {{kPrimary, table(kPrimary)}}, std::nullopt},
      {"lookup whose keys now repeat",
       {{kPrimary, table(kPrimary, {{"repeated", {relation(kLookup, {"k"})}}})},
        {"repeated", table("repeated")}},
       inconsistent(kPrimary, "repeated")},
      {"lookup that became mixed, lookup still unique",
       {{kPrimary,
         table(kPrimary, {{"mixed", {relation(kLookup, {"k"})}},
                          {"unique", {relation(kLookup, {"k"})}}})},
        {"mixed", with_index(table("mixed"), 1)},
        {"unique", with_index(table("unique"), 30)}},
       std::nullopt},
      {"stored collection and mixed are not detected again, their neighbours are",
       {{kPrimary,
         table(kPrimary, {{"unique", {relation(kCollection, {"k"}), relation(kMixed, {"k"})}}})},
        {"unique", table("unique", {{"repeated", {relation(kLookup, {"k"})}}})},
        {"repeated", table("repeated")}},
       inconsistent("unique", "repeated")},
      {"stored collection whose keys repeat",
       {{kPrimary, table(kPrimary, {{"repeated", {relation(kCollection, {"k"})}}})},
        {"repeated", table("repeated")}},
       std::nullopt},
      {"derived table brings no time index and is still walked",
       {{kPrimary, table(kPrimary, {{"derived", {relation(kCollection, {"k"})}}})},
        {"derived", [] {
           Json t = table("derived", {{"repeated", {relation(kLookup, {"k"})}}});
           t["raw_table_name"] = "repeated";
           t["time_index"] = Json::array({"d", "yyyy-MM-dd"});
           return t;
         }()},
        {"repeated", table("repeated")}},
       inconsistent("derived", "repeated")},
      {"lookup back to the primary table reads the pipeline's primary view",
       {{kPrimary, table(kPrimary, {{"unique", {relation(kCollection, {"k"})}}})},
        {"unique", table("unique", {{kPrimary, {relation(kLookup, {"k"})}}})}},
       inconsistent("unique", kPrimary)},
      {"cycle of unique lookups ends",
       {{kPrimary, table(kPrimary, {{"unique", {relation(kLookup, {"k"})}}})},
        {"unique", table("unique", {{"mixed", {relation(kCollection, {"k"})}}})},
        {"mixed", table("mixed", {{"unique", {relation(kLookup, {"k", "d"})}},
                                  {kPrimary, {relation(kCollection, {"k"})}}})}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context(views);
    const Json pipeline = pipeline_dict(c.tables);
    try {
      validate_prediction_time_relationships(context, pipeline);
      EXPECT_FALSE(c.error) << c.label << ": no error";
    } catch (const PredictionTimeRelationshipError& e) {
      EXPECT_EQ(e.message(), c.error.value_or("<none>")) << c.label;
    }
    EXPECT_EQ(context.table_names(), (std::vector<std::string>{"customers", "mixed", "repeated",
                                                               "unique"}))
        << c.label;
  }
}

TEST(PredictionTimeRelationshipsTest, ManyPathsToATableAreWalkedOnce) {
  // Layers of two tables, each pointing to both tables of the next layer: 2^40 paths lead to
  // the last layer, whose lookup on repeated keys must still be found.
  const int layers = 40;
  auto name = [](int layer, int side) {
    return "t" + std::to_string(layer) + (side ? "b" : "a");
  };
  Json tables = Json::object();
  tables[kPrimary] = table(kPrimary, {{name(0, 0), {relation(kCollection, {"k"})}},
                                      {name(0, 1), {relation(kCollection, {"k"})}}});
  for (int layer = 0; layer < layers; ++layer) {
    for (int side = 0; side < 2; ++side) {
      Json next = Json::object();
      if (layer + 1 < layers) {
        next[name(layer + 1, 0)] = {relation(kCollection, {"k"})};
        next[name(layer + 1, 1)] = {relation(kCollection, {"k"})};
      } else {
        next["repeated"] = {relation(kLookup, {"k"})};
      }
      tables[name(layer, side)] = table(name(layer, side), next);
    }
  }
  tables["repeated"] = table("repeated");
  const SQLContext context = make_context({{"repeated", "SELECT * FROM (VALUES (1), (1)) t(k)"}});
  try {
    validate_prediction_time_relationships(context, pipeline_dict(tables));
    ADD_FAILURE() << "no error";
  } catch (const PredictionTimeRelationshipError& e) {
    EXPECT_EQ(e.message(), inconsistent(name(layers - 1, 0), "repeated"));
  }
}

class DictSchema : public pipeline::PipelineSchema {
 public:
  explicit DictSchema(Json data) : data_(std::move(data)) {}
  Json to_dict() const override { return data_; }

 private:
  Json data_;
};

TEST(PredictionTimeRelationshipsTest, RecordAndDictFormAgree) {
  const Json tables = {{kPrimary, table(kPrimary, {{"repeated", {relation(kLookup, {"k"})}}})},
                       {"repeated", table("repeated")}};
  const pipeline::Pipeline record("y", std::nullopt,
                                  std::make_shared<DictSchema>(Json{{"tables", tables}}), {},
                                  "customers", std::nullopt);
  const SQLContext context = make_context({{"repeated", "SELECT * FROM (VALUES (1), (1)) t(k)"}});
  std::string from_record, from_dict;
  try {
    validate_prediction_time_relationships(context, record);
  } catch (const PredictionTimeRelationshipError& e) {
    from_record = e.message();
  }
  try {
    validate_prediction_time_relationships(context, record.to_dict());
  } catch (const PredictionTimeRelationshipError& e) {
    from_dict = e.message();
  }
  EXPECT_EQ(from_record, inconsistent(kPrimary, "repeated"));
  EXPECT_EQ(from_dict, from_record);
}

TEST(PredictionTimeRelationshipsTest, MalformedFormsAreRefused) {
  const SQLContext context = make_context({});
  struct Case {
    std::string label;
    Json pipeline;
    std::string kind;
  };
  Json no_foreign_keys = table(kPrimary);
  no_foreign_keys.erase("foreign_keys");
  Json numbered_keys = relation(kLookup, {"k"});
  numbered_keys["right_keys"] = Json::array({1});
  const std::vector<Case> cases = {
      {"no tables", {{"relational_schema", Json::object()}, {"primary_table", "p"}}, "KeyError"},
      {"no primary table", pipeline_dict({{"other", table("other")}}), "KeyError"},
      {"table without foreign keys", pipeline_dict({{kPrimary, no_foreign_keys}}), "KeyError"},
      {"neighbour missing from tables",
       pipeline_dict({{kPrimary, table(kPrimary, {{"gone", {relation(kCollection, {"k"})}}})}}),
       "KeyError"},
      {"right keys that are not column names",
       pipeline_dict({{kPrimary, table(kPrimary, {{"other", {numbered_keys}}})},
                      {"other", table("other")}}),
       "TypeError"},
      {"not a mapping", Json::array({1}), "TypeError"},
  };
  for (const Case& c : cases) {
    try {
      validate_prediction_time_relationships(context, c.pipeline);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label << ": " << e.message();
    }
  }
}

}  // namespace
}  // namespace torma::common
