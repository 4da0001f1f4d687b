#include "torma/common/query_session/query_session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "torma/common/enums.h"
#include "torma/common/error_text.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/query_session/test_support.h"
#include "torma/engine/frame.h"
#include "torma/engine/test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace torma::common {
namespace {

using engine::test::rows_text;
using test::eda;
using test::make_pipeline;
using test::TempDir;

class QuerySessionTest : public ::testing::Test {
 protected:
  void SetUp() override { test::stop_active_session(); }
  void TearDown() override { test::stop_active_session(); }

  // A parquet file written through the engine from a Spark SQL query.
  std::string parquet(const std::string& name, const std::string& query) {
    engine::SQLContext context;
    const std::string path = dir.file(name);
    context.write_parquet(context.sql(query), path);
    return path;
  }

  std::string type_of(const engine::SQLContext& c, const std::string& view, const std::string& column) {
    return c.table(view).schema()[column].data_type.type_name();
  }

  TempDir dir;
};

Json file_doc(const char* type, const std::string& path) { return Json{{"type", type}, {"config", {{"path", path}}}}; }

TEST_F(QuerySessionTest, LoadsEveryKindOfSourceWithConversionsProgressAndLog) {
  const std::string csv = dir.write("primary.csv", "id,cutoff,target\n1,2020-01-10,0\n2,2020-02-10,1\n3,2020-03-10,0\n");
  const std::string orders = parquet("orders.parquet",
                                     "SELECT * FROM VALUES (1.0D, 1.0D, '05/01/2020', 5.0D), (2.0D, 2.0D, '06/02/2020', 20.0D),"
                                     " (3.0D, 2.0D, '07/02/2020', 30.0D) AS t(order_id, customer_id, order_date, amount)");
  Json config{{"QV_PRIMARY_TABLE", file_doc("csv", csv)},
              {"orders", file_doc("parquet", orders)},
              {"products", {{"type", "rows"}, {"config", {{"col_names", {"product_id", "name"}}, {"rows", {{1, "a"}, {2, "b"}}}}}}},
              {"big_orders",
               {{"type", "spark"},
                {"config", {{"query", "SELECT * FROM orders_in WHERE amount > 10"}, {"input_datasources", {{"orders_in", file_doc("parquet", orders)}}}}}}}};
  Json metadata{{"QV_PRIMARY_TABLE", eda({{"id", "C"}, {"cutoff", "D"}, {"target", "N"}})},
                {"orders", eda({{"order_id", "N"}, {"customer_id", "N"}, {"order_date", "C"}, {"amount", "N"}},
                               {{"order_date", "%d/%m/%Y"}})}};
  Json relationships{{"foreign_keys", {{"QV_PRIMARY_TABLE", {{"orders", {{{"left_keys", {"id"}}, {"right_keys", {"customer_id"}}}}}}}}}};
  auto pipeline = make_pipeline({{.name = "orders", .columns = {{"order_date", "datetime"}, {"amount", "numeric"}}}});

  SparkSQLContext context(config, {.eda_metadata = metadata, .row_idx_col = "TORMA_ROW_NUMBER"});
  test::RecordingProgress progress;
  LogCapture logs("torma.common.query_session");
  Json extras{{"pid", 5}};
  auto sql = context.get_sql_context({.progress = &progress, .progress_start = 0, .progress_end = 10, .pipeline = pipeline,
                                      .relationships = relationships, .logging_extras = &extras});

  EXPECT_EQ(sql.table_names(), (std::vector<std::string>{"QV_PRIMARY_TABLE", "big_orders", "orders", "orders_in", "products"}));
  EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", "id"), "StringType");  // declared a category: its text
  EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", "cutoff"), "DateType");
  EXPECT_EQ(rows_text(sql.table("QV_PRIMARY_TABLE").select({"TORMA_ROW_NUMBER"}).distinct()).size() > 0, true);
  EXPECT_EQ(sql.table("QV_PRIMARY_TABLE").select({"TORMA_ROW_NUMBER"}).distinct().count(), 3);
  EXPECT_TRUE(sql.is_cached("QV_PRIMARY_TABLE"));
  EXPECT_EQ(type_of(sql, "orders", "order_date"), "TimestampType");
  EXPECT_EQ(rows_text(sql.table("orders").select({"order_date"}).limit(1)), "2020-01-05 00:00:00");
  EXPECT_EQ(type_of(sql, "orders", "customer_id"), "StringType");
  EXPECT_EQ(rows_text(sql.table("orders").select({"customer_id"})), "1;2;2");
  EXPECT_EQ(type_of(sql, "products", "product_id"), "IntegerType");
  EXPECT_EQ(rows_text(sql.table("products")), "1|a;2|b");
  EXPECT_EQ(rows_text(sql.table("big_orders").select({"amount"})), "20.0;30.0");
  EXPECT_EQ(type_of(sql, "orders_in", "order_date"), "StringType");  // inputs keep their dates

  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front(), std::make_tuple(std::string("LOAD_DATASETS"), 0.0, std::string("Loading datasets")));
  EXPECT_EQ(progress.calls.back(), std::make_tuple(std::string("LOAD_DATASETS"), 10.0, std::string("Completed")));
  EXPECT_NE(std::find(progress.calls.begin(), progress.calls.end(),
                      std::make_tuple(std::string("LOAD_DATASETS"), 5.0, std::string("Loading dataset orders"))),
            progress.calls.end());
  const auto record = logs.find("TORMA SQL context initiated");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extras, (Json{{"pid", 5}, {"is_relationship_quality_assessment", false},
                                  {"is_snowflake_push_down_enabled", false}, {"is_low_latency", false}}));
  EXPECT_EQ(extras.size(), 4u);
}

TEST_F(QuerySessionTest, OrderMetadataRoutingDummyColumnAndTrainingTypes) {
  auto rows = [](std::vector<std::string> names, Json values) {
    return Json{{"type", "rows"}, {"config", {{"col_names", names}, {"rows", values}}}};
  };
  const Json config{{"z", {{"type", "spark"},
                           {"config", {{"query", "SELECT a.k, b.v FROM a JOIN b ON a.k = b.k"},
                                       {"input_datasources", {{"a", rows({"k"}, {{1}, {2}})}, {"b", rows({"k", "v"}, {{1, "x"}})}}}}}}},
                    {"QV_PRIMARY_TABLE", rows({"k"}, {{1}})},
                    {"c", rows({"k", "n"}, {{1, "5"}})}};
  // Metadata of the SQL-defined table routes its result and its input a; input b falls back to
  // the context's own entry. Every entry trims to its columns, which shows where it went.
  const Json metadata{{"z", {{"output_data", eda({{"k", "N"}, {"v", "C"}, {"only_z", "C"}})},
                             {"input_datasources", {{"a", eda({{"k", "N"}, {"only_a", "C"}})}}}}},
                      {"b", eda({{"k", "N"}, {"v", "C"}, {"only_b", "C"}})},
                      {"QV_PRIMARY_TABLE", eda({{"k", "N"}})}};
  test::RecordingProgress progress;
  SparkSQLContext context(config, {.eda_metadata = metadata});
  auto sql = context.get_sql_context({.progress = &progress, .progress_start = 0, .progress_end = 40,
                                      .is_relationship_quality_assessment = true,
                                      .training_eda_metadata = {{"c", eda({{"k", "N"}, {"n", "N"}})}}});
  std::vector<std::string> loading;
  for (const auto& [state, percent, message] : progress.calls) {
    if (message.starts_with("Loading dataset ") && (loading.empty() || loading.back() != message)) loading.push_back(message);
  }
  EXPECT_EQ(loading, (std::vector<std::string>{"Loading dataset z", "Loading dataset QV_PRIMARY_TABLE", "Loading dataset c"}));
  EXPECT_EQ(context._created_table_names, (std::vector<std::string>{"`a`", "`b`", "`z`", "`QV_PRIMARY_TABLE`", "`c`"}));
  EXPECT_EQ(context._created_datasources[0].second["columns"].size(), 1u);  // a: A, trimmed to k
  EXPECT_EQ(context._created_datasources[1].second["columns"].size(), 2u);  // b: the context's entry
  EXPECT_EQ(context._created_datasources[2].second["columns"].size(), 3u);  // z: O (a frame: not trimmed)
  EXPECT_EQ(rows_text(sql.table("z")), "1|x|1");
  // Every view but the inputs of the SQL-defined table gets the dummy column; the training
  // types bring "n" back to a number on the secondary table.
  EXPECT_EQ(sql.table("QV_PRIMARY_TABLE").columns(), (std::vector<std::string>{"k", "TORMA_DUMMY"}));
  EXPECT_EQ(sql.table("a").columns(), (std::vector<std::string>{"k"}));
  EXPECT_EQ(type_of(sql, "c", "n"), "DoubleType");

  // A failing query leaves its inputs registered.
  SparkSQLContext failing(Json{{"q", {{"type", "spark"},
                                      {"config", {{"query", "SELECT * FROM nowhere"}, {"input_datasources", {{"in", rows({"k"}, {{1}})}}}}}}}},
                          {});
  EXPECT_THROW(failing.get_sql_context(), engine::SQLError);
  EXPECT_TRUE(failing.sql_context.table_exists("in"));
  EXPECT_FALSE(failing.sql_context.table_exists("q"));
}

TEST_F(QuerySessionTest, PartitionCountsFollowJobsSourcesAndBatch) {
  struct Recording : orn::SessionSource {
    orn::SessionRequest last;
    std::shared_ptr<engine::SparkSession> get_spark_session(const orn::SessionRequest& r) override {
      last = r;
      return engine::SparkSession::builder().config("spark.sql.shuffle.partitions", "7").get_or_create();
    }
  };
  struct Case {
    std::optional<int> n_jobs;
    bool batch;
    int expected;
  };
  const Json three{{"a", {}}, {"b", {}}, {"c", {}}};
  for (const Case& c : {Case{2, false, 6}, Case{2, true, 8}, Case{std::nullopt, false, cpu_count() * 3},
                        Case{0, true, cpu_count() * 4}}) {
    auto source = std::make_shared<Recording>();
    SparkSQLContext context(three, {.n_jobs = c.n_jobs, .is_batch_job = c.batch, .session_source = source});
    EXPECT_EQ(source->last.num_partitions, c.expected);
    EXPECT_EQ(source->last.n_jobs, c.n_jobs);
    EXPECT_EQ(context.num_partitions, 7);
    EXPECT_EQ(context.primary_table_name, "QV_PRIMARY_TABLE");
    EXPECT_EQ(context.pushdown_temp_primary_table_name.size(), std::string("_TMP_VESTREL_").size() + 24);
    test::stop_active_session();
  }
}

TEST_F(QuerySessionTest, DateConversionOutcomes) {
  // Column "d" of table t read as text or as a timestamp, with a parsing entry or not, with the
  // pipeline's "date_format" cast or not.
  struct Case {
    bool timestamp;
    bool accepted;
    bool render;
    std::string type;
    std::string value;
  };
  const std::vector<Case> cases{
      {false, true, false, "TimestampType", "2020-03-01 00:00:00"},
      {false, true, true, "StringType", "2020/03/01"},
      {false, false, true, "StringType", "2020/03/01"},
      {false, false, false, "StringType", "2020-03-01"},
      {true, false, true, "StringType", "2020/03/01"},
      {true, false, false, "TimestampType", "2020-03-01 00:00:00"},
  };
  SparkSQLContext context(Json::object(), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timestamp << c.accepted << c.render);
    const auto frame = context.sql_context.sql(c.timestamp ? "SELECT CAST('2020-03-01' AS TIMESTAMP) AS d, 1 AS x"
                                                           : "SELECT '2020-03-01' AS d, 1 AS x");
    Json column_metadata = Json::object();
    if (c.render) column_metadata = {{"casts", {"date_format"}}, {"date_format", "yyyy/MM/dd"}};
    auto pipeline = make_pipeline({{.name = "t", .columns = {{"d", "datetime", column_metadata}, {"x", "numeric"}}}});
    const Json metadata{{"typeConvert", {{"d", c.accepted ? Json("%Y-%m-%d") : Json("text")}}}};
    const auto out = context.handle_date_conversions(frame, pipeline.get(), "t", metadata, false);
    EXPECT_EQ(out.schema()["d"].data_type.type_name(), c.type);
    EXPECT_EQ(rows_text(out.select({"d"})), c.value);
  }
  // Whatever type the column is stored in, it is read from its declared format: a date as its
  // midnight, whatever the format, and an integer through its text.
  const std::vector<std::pair<std::string, std::string>> stored{
      {"SELECT DATE '2020-03-01' AS d, 1 AS x", "%d/%m/%Y"},
      {"SELECT CAST(20200301 AS BIGINT) AS d, 1 AS x", "%Y%m%d"},
      {"SELECT CAST(200301 AS INT) AS d, 1 AS x", "%y%m%d"},
      {"SELECT '03/01/2020' AS d, 1 AS x", "%m/%d/%Y"},
  };
  for (const auto& [select, format] : stored) {
    SCOPED_TRACE(select);
    auto pipeline = make_pipeline({{.name = "t", .columns = {{"d", "datetime", Json::object()}, {"x", "numeric"}}}});
    const auto out = context.handle_date_conversions(context.sql_context.sql(select), pipeline.get(), "t",
                                                     Json{{"typeConvert", {{"d", format}}}}, false);
    EXPECT_EQ(out.schema()["d"].data_type.type_name(), "TimestampType");
    EXPECT_EQ(rows_text(out.select({"d"})), "2020-03-01 00:00:00");
  }
  const auto frame = context.sql_context.sql("SELECT '2020-03-01' AS d");
  auto pipeline = make_pipeline({{.name = "t", .columns = {{"d", "datetime", {{"casts", {"date_format"}}}}}}});
  // Early returns: skipped, no metadata, the primary table; a missing "typeConvert" fails even
  // without a pipeline, and a "date_format" cast without its pattern fails.
  EXPECT_EQ(context.handle_date_conversions(frame, pipeline.get(), "t", Json::object(), false).sql(), frame.sql());
  EXPECT_EQ(context.handle_date_conversions(frame, pipeline.get(), "QV_PRIMARY_TABLE", Json{{"a", 1}}, false).sql(), frame.sql());
  EXPECT_EQ(context.handle_date_conversions(frame, pipeline.get(), "t", Json{{"a", 1}}, true).sql(), frame.sql());
  EXPECT_EQ(common::test::error_of([&] { context.handle_date_conversions(frame, nullptr, "t", Json{{"a", 1}}, false); }),
            "KeyError: 'typeConvert': the exploration metadata of t has no date formats");
  EXPECT_THROW(context.handle_date_conversions(frame, pipeline.get(), "t", Json{{"typeConvert", Json::object()}}, false), KeyError);
}

Json fk(const std::string& from, const std::string& to, std::vector<std::string> left, std::vector<std::string> right) {
  return Json{{from, {{to, {{{"left_keys", left}, {"right_keys", right}}}}}}};
}

Json merge(std::initializer_list<Json> parts) {
  Json out = Json::object();
  for (const auto& p : parts) {
    for (const auto& [t, joined] : p.items()) {
      for (const auto& [j, list] : joined.items()) out[t][j] = list;
    }
  }
  return out;
}

TEST(JoinCasts, DetectionCases) {
  struct Case {
    std::string name;
    Json metadata;
    Json foreign_keys;
    JoinCasts expected;
  };
  const std::vector<Case> cases{
      {"numeric primary to categorical", {{"P", eda({{"k", "N"}})}, {"D", eda({{"k", "C"}})}}, fk("P", "D", {"k"}, {"k"}), {{"P", {"k"}}}},
      {"categorical primary to numeric", {{"P", eda({{"k", "C"}})}, {"D", eda({{"k", "N"}})}}, fk("P", "D", {"k"}, {"k"}), {{"D", {"k"}}}},
      {"same types", {{"P", eda({{"k", "N"}})}, {"D", eda({{"k", "N"}})}}, fk("P", "D", {"k"}, {"k"}), {}},
      {"unknown code", {{"P", eda({{"k", "D"}})}, {"D", eda({{"k", "N"}})}}, fk("P", "D", {"k"}, {"k"}), {}},
      {"chain propagates",
       {{"P", eda({{"x", "N"}})}, {"D1", eda({{"x", "N"}})}, {"D2", eda({{"x", "C"}})}},
       merge({fk("P", "D1", {"x"}, {"x"}), fk("D1", "D2", {"x"}, {"x"})}),
       {{"P", {"x"}}, {"D1", {"x"}}}},
      {"listed towards the primary", {{"P", eda({{"k", "C"}})}, {"D3", eda({{"k", "N"}})}}, fk("D3", "P", {"k"}, {"k"}), {{"D3", {"k"}}}},
      {"composite key, middle position",
       {{"P", eda({{"a", "N"}, {"b", "C"}, {"c", "N"}})}, {"D", eda({{"a", "N"}, {"b", "N"}, {"c", "N"}})}},
       fk("P", "D", {"a", "b", "c"}, {"a", "b", "c"}),
       {{"D", {"b"}}}},
      {"unconnected table ignored",
       {{"P", eda({{"k", "N"}})}, {"X", eda({{"k", "C"}})}, {"Y", eda({{"k", "N"}})}},
       fk("X", "Y", {"k"}, {"k"}),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_required_join_casts(c.metadata, Json{{"foreign_keys", c.foreign_keys}}, "P"), c.expected) << c.name;
  }
  // A reached table without metadata is an error.
  EXPECT_EQ(common::test::error_of([] {
              detect_required_join_casts(Json{{"P", eda({{"k", "N"}})}}, Json{{"foreign_keys", fk("P", "D", {"k"}, {"k"})}}, "P");
            }),
            "KeyError: 'D': the table has no exploration metadata (eda_metadata)");
}

TEST(JoinCasts, BiDirectionalCopy) {
  const Json e1{{"left_keys", {"a"}}, {"right_keys", {"b"}}, {"extra", 1}};
  const Json e2{{"left_keys", {"c"}}, {"right_keys", {"d"}}};
  const Json out = bi_directionalize_foreign_keys(Json{{"P", {{"D2", {e1}}}}, {"D3", {{"D2", {e2}}}}, {"S", {{"S", {e2}}}}, {"E", Json::object()}});
  EXPECT_EQ(out["P"]["D2"], Json::array({e1}));
  EXPECT_EQ(out["D2"]["P"], (Json::array({{{"left_keys", {"b"}}, {"right_keys", {"a"}}}})));
  EXPECT_EQ(out["D2"]["D3"], (Json::array({{{"left_keys", {"d"}}, {"right_keys", {"c"}}}})));
  EXPECT_EQ(out["S"]["S"], Json::array({e2}));
  EXPECT_FALSE(out.contains("E"));
  // The first listing of a pair fixes both directions.
  const Json both = bi_directionalize_foreign_keys(Json{{"P", {{"D", {e1}}}}, {"D", {{"P", {e2}}}}});
  EXPECT_EQ(both["D"]["P"][0]["left_keys"], Json::array({"b"}));
}

TEST_F(QuerySessionTest, JoinKeyConversion) {
  struct Case {
    std::string values;  // a Spark VALUES list of one column
    std::string expected;  // rows, or "error"
  };
  const std::vector<Case> cases{
      {"(1.0D), (2.0D), (CAST(NULL AS DOUBLE))", "1;2;NULL"},
      {"(12.5D)", "error"},
      {"(3.000000001D)", "3"},
      {"(2.999999999D)", "error"},
      {"(250.002D)", "250"},
      {"(2.002D)", "error"},
      {"(5000000000.0D)", "5000000000"},  // beyond 32 bits: kept whole
      {"('7'), ('x7')", "7;x7"},          // text that is no number keeps its text
      {"(9007199254740993L)", "9007199254740993"},  // integers are never rounded through a double
  };
  SparkSQLContext context(Json::object(), {});
  context.required_join_casts = {{"orders", {"id"}}};
  for (const auto& c : cases) {
    const auto frame = context.sql_context.sql("SELECT * FROM VALUES " + c.values + " AS t(id)");
    if (c.expected == "error") {
      try {
        context.handle_join_key_conversions(frame, "orders");
        ADD_FAILURE() << c.values;
      } catch (const InvalidJoinKeyFormat& e) {
        EXPECT_STREQ(e.what(), "Detected fractional decimal values in join key 'id' of 'orders', this key cannot be "
                               "joined with a Numeric type column.");
      }
    } else {
      const auto out = context.handle_join_key_conversions(frame, "orders");
      EXPECT_EQ(rows_text(out), c.expected) << c.values;
      EXPECT_EQ(out.schema()["id"].data_type.type_name(), "StringType");
    }
  }
  const auto other = context.sql_context.sql("SELECT 1.5D AS id");
  EXPECT_EQ(context.handle_join_key_conversions(other, "customers").sql(), other.sql());
  EXPECT_EQ(rows_text(context.handle_join_key_conversions(context.sql_context.sql("SELECT 1.5D AS id WHERE false"), "orders")), "");
}

TEST_F(QuerySessionTest, RegistrationCopiesIdenticalSourcesAndTrimsRows) {
  const std::string csv = dir.write("a.csv", "k,v\n1,x\n2,y\n");
  Json config{{"a", file_doc("csv", csv)}, {"b", file_doc("csv", csv)}, {"c", file_doc("csv", csv)}};
  SparkSQLContext context(config, {});
  context.get_sql_context();
  EXPECT_EQ(context._created_table_names, std::vector<std::string>{"`a`"});
  EXPECT_EQ(rows_text(context.sql_context.table("c")), "1|x;2|y");

  // Low-latency registration reads every time, on a new SQL context of its own.
  const auto before = context.sql_context;
  SparkSQLContext::RegisterOptions low;
  low.low_latency = true;
  context.register_table("d", file_doc("csv", csv), low);
  EXPECT_EQ(context._created_table_names, (std::vector<std::string>{"`a`", "`d`"}));
  EXPECT_TRUE(context.sql_context.table_exists("d"));
  EXPECT_FALSE(context.sql_context.table_exists("a"));
  EXPECT_FALSE(before.table_exists("d"));

  // An empty configuration only registers the clean-up.
  SparkSQLContext empty_config(Json::object(), {});
  test::RecordingProgress progress;
  bool cleaned = false;
  empty_config.stop_callbacks.push_back([&] { cleaned = true; });
  empty_config.get_sql_context({.progress = &progress});
  EXPECT_TRUE(progress.calls.empty());

  // Row sources trim their metadata to the listed columns, in the metadata's order, in the
  // context's own copy.
  auto entry = [](const char* n) { return Json::array({"i", n}); };
  Json metadata{{"r", {{"columns", Json::array({entry("a"), entry("b"), entry("c")})}, {"var_types", {"x", "y", "z"}},
                       {"typeConvert", {{"a", 1}, {"b", 2}}}, {"other", true}}}};
  Json rows{{"type", "rows"}, {"config", {{"col_names", {"c", "a"}}, {"rows", {{1, 2}}}}}};
  SparkSQLContext trimmed(Json{{"r", rows}}, {.eda_metadata = metadata});
  trimmed.register_table("r", rows);
  EXPECT_EQ(trimmed.eda_metadata["r"], (Json{{"columns", Json::array({entry("a"), entry("c")})}, {"var_types", {"x", "z"}},
                                             {"typeConvert", {{"a", 1}}}, {"other", true}}));
  EXPECT_EQ(metadata["r"]["var_types"].size(), 3u);  // the caller's mapping is not changed

  // The default primary table needs metadata.
  try {
    context.register_table("QV_PRIMARY_TABLE", file_doc("csv", csv));
    ADD_FAILURE() << "the primary table was registered without metadata";
  } catch (const AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "the primary table QV_PRIMARY_TABLE has no exploration metadata (eda_metadata)");
  }
  SparkSQLContext::RegisterOptions empty;
  empty.table_eda_metadata = Json::object();
  EXPECT_NO_THROW(context.register_table("QV_PRIMARY_TABLE", file_doc("csv", csv), empty));
  context.spark_session->stop();
  EXPECT_TRUE(cleaned);
}

// The declared kinds decide how a column is read: a column declared as a number stays a number
// whatever text stands among its numbers (placeholders, a late odd value the reader's sample
// missed), each such value NULL as Spark's cast makes it, for every kind of source; a column
// declared as a category or a text keeps its text exactly as written, never a guessed boolean
// or number.
TEST_F(QuerySessionTest, DeclaredKindsDecideHowColumnsAreRead) {
  const std::vector<std::string> placeholders = {"n/a", "?", "", "NA", "NULL"};
  const int rows = 30000;
  std::string text = "id,amount,units,late,answer,yn,flag,tf,code,note\n";
  double amount_sum = 0, units_sum = 0, late_sum = 0;
  int amount_odd = 0, units_odd = 0;
  std::map<std::string, std::set<std::string>> written;
  for (int i = 0; i < rows; ++i) {
    std::string amount = fmt::format("{}.5", i % 50), units = std::to_string(i % 20), late = std::to_string(i % 100);
    if (i % 1000 == 7) {
      amount = placeholders[(i / 1000) % placeholders.size()];
      amount_odd += amount.empty() ? 0 : 1;
    } else {
      amount_sum += i % 50 + 0.5;
    }
    if (i % 1000 == 3) {
      units = placeholders[(i / 1000 + 2) % placeholders.size()];
      units_odd += units.empty() ? 0 : 1;
    } else {
      units_sum += i % 20;
    }
    if (i == rows - 10) late = "abc"; else late_sum += i % 100;
    const std::vector<std::pair<std::string, std::string>> categories = {
        {"answer", i % 2 ? "yes" : "no"},         {"yn", i % 2 ? "Y" : "N"},
        {"flag", i % 3 == 0 ? "true" : i % 3 == 1 ? "false" : "TRUE"},
        {"tf", i % 2 ? "T" : "F"},                {"code", i % 2 ? "007" : "1"},
        {"note", i % 2 ? "2024-01-05" : "12"}};
    text += fmt::format("{},{},{},{}", i, amount, units, late);
    for (const auto& [column, value] : categories) {
      text += "," + value;
      written[column].insert(value);
    }
    text += "\n";
  }
  const std::string csv = dir.write("declared.csv", text);
  const Json metadata = eda({{"id", "N"}, {"amount", "N"}, {"units", "N"}, {"late", "N"}, {"answer", "C"}, {"yn", "C"},
                             {"flag", "C"}, {"tf", "C"}, {"code", "C"}, {"note", "T"}});
  const std::string typed = parquet("typed.parquet", "SELECT * FROM VALUES ('5', 'x'), ('n/a', 'y'), (' 12 ', 'z') AS t(n, c)");
  const Json rows_doc{{"type", "rows"}, {"config", {{"col_names", {"n", "c"}}, {"rows", Json::array({Json::array({"1.5", "u"}), Json::array({"?", "v"})})}}}};
  const Json small = eda({{"n", "N"}, {"c", "C"}});
  SparkSQLContext context(Json{{"QV_PRIMARY_TABLE", file_doc("csv", csv)}, {"typed", file_doc("parquet", typed)},
                               {"listed", rows_doc}},
                          {.eda_metadata = Json{{"QV_PRIMARY_TABLE", metadata}, {"typed", small}, {"listed", small}}});
  LogCapture logs("torma.common.query_session");
  const auto sql = context.get_sql_context();

  EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", "amount"), "DoubleType");
  EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", "units"), "LongType");  // integers stay integers
  EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", "late"), "LongType");
  const engine::Frame sums =
      sql.sql("SELECT sum(amount), sum(units), sum(late), count(amount), count(units), count(late) FROM QV_PRIMARY_TABLE")
          .collect();
  EXPECT_DOUBLE_EQ(sums.column(0).at(0).as_float(), amount_sum);
  EXPECT_EQ(sums.column(1).at(0).as_int(), static_cast<long long>(units_sum));
  EXPECT_EQ(sums.column(2).at(0).as_int(), static_cast<long long>(late_sum));
  EXPECT_EQ(sums.column(3).at(0).as_int(), rows - rows / 1000);
  EXPECT_EQ(sums.column(4).at(0).as_int(), rows - rows / 1000);
  EXPECT_EQ(sums.column(5).at(0).as_int(), rows - 1);
  for (const auto& [column, odd] : std::vector<std::pair<std::string, int>>{{"amount", amount_odd}, {"units", units_odd}, {"late", 1}}) {
    EXPECT_TRUE(logs.find(fmt::format("Column {} of table QV_PRIMARY_TABLE is declared as a number (N): {} of its {} values "
                                      "are not numbers and are read as missing",
                                      column, odd, column == "late" ? rows : rows - rows / 1000 + odd)))
        << column;
  }
  EXPECT_FALSE(logs.find_containing("Column id of table"));
  for (const auto& [column, values] : written) {
    SCOPED_TRACE(column);
    EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", column), "StringType");
    const engine::Frame distinct = sql.table("QV_PRIMARY_TABLE").select({column}).distinct().collect();
    std::set<std::string> read;
    for (std::size_t r = 0; r < distinct.num_rows(); ++r) read.insert(distinct.column(0).at(r).as_string());
    EXPECT_EQ(read, values);
  }
  // Typed sources: a declared number held as text is converted the same way.
  EXPECT_EQ(type_of(sql, "typed", "n"), "LongType");
  EXPECT_EQ(rows_text(sql.table("typed").select({"n"})), "5;NULL;12");
  EXPECT_EQ(type_of(sql, "listed", "n"), "DoubleType");
  EXPECT_EQ(rows_text(sql.table("listed")), "1.5|u;NULL|v");
}

// Many declared numbers read as text, among categories: each column is converted by its own
// counts (integers, fractions, no number at all) in its own place, however many there are.
TEST_F(QuerySessionTest, ManyDeclaredNumbersAreEachConvertedByTheirOwnValues) {
  const int columns = 150, rows = 20;
  std::vector<std::pair<std::string, std::string>> kinds = {{"id", "N"}};
  std::string text = "id";
  for (int c = 0; c < columns; ++c) {
    text += fmt::format(",n{}", c);
    kinds.emplace_back(fmt::format("n{}", c), c % 5 == 4 ? "C" : "N");
  }
  text += "\n";
  std::vector<double> sums(columns, 0);
  for (int r = 0; r < rows; ++r) {
    text += std::to_string(r);
    for (int c = 0; c < columns; ++c) {
      std::string value = r == 3 ? "n/a" : c % 3 == 0 ? std::to_string(c + r) : fmt::format("{}.25", c + r);
      if (c % 3 == 2) value = r == 0 ? std::to_string(c) : "x";  // one number among words
      if (r != 3 && c % 3 != 2) sums[c] += c % 3 == 0 ? c + r : c + r + 0.25;
      if (r == 0 && c % 3 == 2) sums[c] += c;
      text += "," + value;
    }
    text += "\n";
  }
  SparkSQLContext context(Json{{"QV_PRIMARY_TABLE", file_doc("csv", dir.write("many.csv", text))}},
                          {.eda_metadata = Json{{"QV_PRIMARY_TABLE", eda(kinds)}}});
  LogCapture logs("torma.common.query_session");
  const auto sql = context.get_sql_context();
  const engine::DataFrame table = sql.table("QV_PRIMARY_TABLE");
  ASSERT_EQ(table.columns().size(), static_cast<std::size_t>(columns + 1));
  for (int c = 0; c < columns; ++c) {
    const std::string name = fmt::format("n{}", c);
    SCOPED_TRACE(name);
    EXPECT_EQ(table.columns()[c + 1], name);
    if (c % 5 == 4) {
      EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", name), "StringType");
      continue;
    }
    EXPECT_EQ(type_of(sql, "QV_PRIMARY_TABLE", name), c % 3 == 1 ? "DoubleType" : "LongType");
    const engine::Frame sum = sql.sql(fmt::format("SELECT sum({0}), count({0}) FROM QV_PRIMARY_TABLE", name)).collect();
    const auto& total = sum.column(0).at(0);
    EXPECT_DOUBLE_EQ(c % 3 == 1 ? total.as_float() : static_cast<double>(total.as_int()), sums[c]);
    EXPECT_EQ(sum.column(1).at(0).as_int(), c % 3 == 2 ? 1 : rows - 1);
    EXPECT_TRUE(logs.find(fmt::format("Column {} of table QV_PRIMARY_TABLE is declared as a number (N): {} of its {} values "
                                      "are not numbers and are read as missing",
                                      name, c % 3 == 2 ? rows - 1 : 1, rows)));
  }
}

// Each table of two identical sources (same file, same exploration document) gets its own
// conversions from the one read: join-key casts, alignment with the training types and date
// conversions follow the table, not the source, in both directions.
TEST_F(QuerySessionTest, IdenticalSourcesAreReadOnceAndConvertedPerTable) {
  const std::string csv = dir.write("same.csv", "k,day,n\n1,20240105,5\n2,20240212,7\n");
  const Json metadata = eda({{"k", "N"}, {"day", "N"}, {"n", "N"}}, {{"day", "%Y%m%d"}});
  Json config{{"QV_PRIMARY_TABLE", file_doc("csv", dir.write("p.csv", "k\n1\n"))},
              {"a", file_doc("csv", csv)}, {"b", file_doc("csv", csv)}, {"c", file_doc("csv", csv)}};
  // Only b holds "day" as a date; only a's key becomes text; c is aligned with its training
  // types ("n" a category there).
  auto pipeline = make_pipeline({{.name = "a", .columns = {{"k", "key"}, {"day", "numeric"}, {"n", "numeric"}}},
                                 {.name = "b", .columns = {{"k", "key"}, {"day", "datetime"}, {"n", "numeric"}}},
                                 {.name = "c", .columns = {{"k", "key"}, {"day", "numeric"}, {"n", "numeric"}}}});
  SparkSQLContext context(config, {.eda_metadata = Json{{"QV_PRIMARY_TABLE", eda({{"k", "N"}})}, {"a", metadata},
                                                        {"b", metadata}, {"c", metadata}}});
  context.required_join_casts = {{"a", {"k"}}};
  // get_sql_context would work the casts out from relationships; they are set here directly.
  SparkSQLContext::RegisterOptions with_pipeline;
  with_pipeline.pipeline = pipeline.get();
  for (const char* table : {"a", "b"}) context.register_table(table, config[table], with_pipeline);
  SparkSQLContext::RegisterOptions aligned = with_pipeline;
  aligned.training_eda_metadata = eda({{"k", "N"}, {"day", "N"}, {"n", "C"}});
  context.register_table("c", config["c"], aligned);
  const auto& sql = context.sql_context;
  EXPECT_EQ(context._created_table_names, std::vector<std::string>{"`a`"});  // read once
  EXPECT_EQ(type_of(sql, "a", "k"), "StringType");
  // A column given a date format is read as the file's text, whatever the pipeline makes of it.
  EXPECT_EQ(type_of(sql, "a", "day"), "StringType");
  EXPECT_EQ(type_of(sql, "b", "k"), "LongType");
  EXPECT_EQ(type_of(sql, "b", "day"), "TimestampType");
  EXPECT_EQ(rows_text(sql.table("b").select({"day"})), "2024-01-05 00:00:00;2024-02-12 00:00:00");
  EXPECT_EQ(type_of(sql, "c", "k"), "LongType");
  EXPECT_EQ(type_of(sql, "c", "day"), "DoubleType");
  EXPECT_EQ(type_of(sql, "c", "n"), "StringType");
  EXPECT_EQ(type_of(sql, "a", "n"), "LongType");
}

// A time index names a column of its table: the reading of the tables refuses one it lacks for
// every job (the stored pipeline of a prediction would otherwise read the real column without
// the format the relationships give).
TEST_F(QuerySessionTest, ATimeIndexMustNameAColumnOfItsTable) {
  const std::string primary = dir.write("primary.csv", "id,cutoff\n1,2020-01-10\n2,2020-02-10\n");
  const std::string events = dir.write("events.csv", "id,day,amount\n1,2020-01-05,3\n2,2020-02-01,4\n");
  Json config{{"QV_PRIMARY_TABLE", file_doc("csv", primary)}, {"events", file_doc("csv", events)}};
  Json metadata{{"QV_PRIMARY_TABLE", eda({{"id", "N"}, {"cutoff", "D"}}, {{"cutoff", "%Y-%m-%d"}})},
                {"events", eda({{"id", "N"}, {"day", "D"}, {"amount", "N"}})}};
  for (const auto& [column, refused] : std::vector<std::pair<std::string, bool>>{{"day", false}, {"dy", true}}) {
    SCOPED_TRACE(column);
    Json relationships{{"foreign_keys", {{"QV_PRIMARY_TABLE", {{"events", {{{"left_keys", {"id"}}, {"right_keys", {"id"}}}}}}}}},
                       {"time_index", {{"events", {column, "%Y-%m-%d"}}}}};
    SparkSQLContext context(config, {.eda_metadata = metadata});
    try {
      const auto sql = context.get_sql_context({.relationships = relationships});
      EXPECT_FALSE(refused) << "the tables were read";
      EXPECT_EQ(sql.table("events").count(), 2);
    } catch (const InvalidColumnName& e) {
      EXPECT_TRUE(refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "Table events specified in time_index relationship doesnt have columns {'dy'}");
    }
  }
}

TEST_F(QuerySessionTest, ReadErrorsNameTheSourceAndGiveHints) {
  struct Case {
    Json document;
    std::string message_start;
    std::string hint;
    bool has_url;
  };
  const std::vector<Case> cases{
      {Json{{"type", "jdbc"}, {"config", {{"url", "jdbc:snowflake://acct/?user=u&password=hunter2"}, {"query", "SELECT 1"}}}},
       "An error occurred when loading the dataset t.",
       " Please ensure that the Snowflake JDBC driver verison >= 3.6.0.\n\n(java.sql.SQLException: No suitable driver found for jdbc:snowflake://acct/)",
       true},
      {Json{{"type", "jdbc"}, {"config", {{"url", "jdbc:postgresql://db:5432/x"}}}},
       "An error occurred when loading the dataset t.",
       " Please ensure that the JDBC driver is compatible with Java >= 1.8.\n\n(java.sql.SQLException: No suitable driver found for jdbc:postgresql://db:5432/x)",
       true},
      {Json{{"type", "snowflake"}, {"config", {{"sfURL", "nowhere"}}}},
       "An error occurred when loading the dataset t.",
       "\n\n(java.lang.ClassNotFoundException: net.snowflake.spark.snowflake)",
       false},
  };
  SparkSQLContext context(Json::object(), {});
  for (const auto& c : cases) {
    try {
      context.read_datasource(c.document, nullptr, false, "t");
      ADD_FAILURE();
    } catch (const DatasetReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message_start + c.hint);
      EXPECT_EQ(e.jdbc_url().has_value(), c.has_url);
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
      if (e.jdbc_url()) {
        EXPECT_EQ(e.jdbc_url()->find("hunter2"), std::string::npos);
      }
      EXPECT_TRUE(e.original_exception());
    }
  }
  // Reader errors name the source; other failures keep their cause and name the data set.
  const std::vector<std::pair<Json, std::string>> failures{
      {file_doc("csv", dir.file("missing.csv")), "Cannot read the csv source t: file " + dir.file("missing.csv") + " does not exist"},
      {Json{{"type", "xml"}, {"config", Json::object()}}, "Unknown data source type \"xml\" of t"},
      {Json{{"type", "csv"}}, "Malformed data source t: the document needs a mapping \"config\""},
      {Json{{"type", "rows"}, {"config", {{"col_names", {"a"}}, {"rows", {{1, 2}}}}}}, "Malformed data source t: every row must hold 1 values"},
  };
  for (const auto& [document, message] : failures) {
    try {
      context.read_datasource(document, nullptr, false, "t");
      ADD_FAILURE() << message;
    } catch (const DatasetReadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_TRUE(context.stop_callbacks.empty());
}

// Sum and count of the secondary's amounts in the 10 days before each prediction point after a
// 2-day gap, and (without windows) the count of every earlier row: the features a pipeline
// would derive.
std::string features(const engine::SQLContext& c, bool windowed) {
  const std::string window = "e.ts < p.cutoff_ts - INTERVAL 2 DAYS AND e.ts >= p.cutoff_ts - INTERVAL 12 DAYS";
  return rows_text(c.sql(
      "SELECT p.id, p.cutoff, sum(CASE WHEN " + window + " THEN e.amount END) AS s, count(CASE WHEN " +
      (windowed ? window : std::string("e.ts < p.cutoff_ts")) + " THEN 1 END) AS n "
      "FROM (SELECT *, to_timestamp(cutoff, 'yyyy-MM-dd') AS cutoff_ts FROM QV_PRIMARY_TABLE) p "
      "LEFT JOIN (SELECT *, to_timestamp(day, 'yyyy-MM-dd') AS ts FROM events) e ON p.id = e.id "
      "GROUP BY p.id, p.cutoff ORDER BY p.id, p.cutoff"));
}

TEST_F(QuerySessionTest, TimeIndexFilterKeepsFeaturesAndReadsLess) {
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const bool windowed = round % 2 == 0;
    std::string primary = "id,cutoff\n", events = "id,day,amount\n";
    for (int i = 0; i < 6; ++i) {
      primary += fmt::format("{},2020-{:02d}-{:02d}\n", random() % 3, 2 + random() % 3, 1 + random() % 28);
    }
    for (int i = 0; i < 80; ++i) {
      events += fmt::format("{},2020-{:02d}-{:02d},{}\n", random() % 3, 1 + random() % 6, 1 + random() % 28,
                            i % 9 == 0 ? std::string("") : std::to_string(random() % 100));
    }
    events += "1,,5\n";  // no time index: kept
    const Json config{{"QV_PRIMARY_TABLE", file_doc("csv", dir.write("p.csv", primary))},
                      {"events", file_doc("csv", dir.write("e.csv", events))}};
    const Json metadata{{"QV_PRIMARY_TABLE", Json::object()}};
    std::string without, with;
    std::int64_t rows_without = 0, rows_with = 0;
    for (bool filtered : {false, true}) {
      SparkSQLContext context(config, {.eda_metadata = metadata});
      auto c = context.get_sql_context();
      if (filtered) {
        TimeIndexFilterInput input{c, "QV_PRIMARY_TABLE", "cutoff", "%Y-%m-%d"};
        input.time_index = {{"events", {"day", "%Y-%m-%d"}}};
        input.fdw_definitions = {{"events", windowed ? Json{{"FDWs", {{10, "DAY"}}}, {"BHG", {2, "DAY"}}} : Json()}};
        input.cutoff_rounding = {{"events", {1, "DAY"}}};
        push_down_time_index_filter(input);
      }
      (filtered ? with : without) = features(c, windowed);
      (filtered ? rows_with : rows_without) = c.table("events").count();
      test::stop_active_session();
    }
    EXPECT_EQ(with, without) << primary;
    EXPECT_LT(rows_with, rows_without) << primary;
  }
}

TEST_F(QuerySessionTest, PushDownPredicateArguments) {
  using vex::Duration;
  auto pipeline = make_pipeline({{.name = "flagged", .columns = {}, .time_index = std::vector<std::string>{"ts"},
                                  .fdw_windows = std::vector<Duration>{Duration::create({-30, "DAY"})},
                                  .bhg = vex::GapList{Duration::create({-7, "DAY"}), std::nullopt},
                                  .cutoff_rounding = Duration::create({1, "DAY"}), .metadata = {{"pushdown_flag", true}}},
                                 {.name = "gap_only", .columns = {}, .bhg = Duration::create({-7, "DAY"}), .metadata = {{"pushdown_flag", false}}},
                                 {.name = "single_gap", .columns = {},
                                  .fdw_windows = std::vector<Duration>{Duration::create({-3, "HOUR"})},
                                  .bhg = Duration::create({-1, "HOUR"})}},
                                "cutoff");
  const Json sources{{"flagged", {{"time_index", {"ts", "%Y"}}}}, {"gap_only", Json::object()}, {"single_gap", Json::object()}, {"elsewhere", Json::object()}};
  std::optional<TimeIndexFilterInput> seen;
  SparkSQLContext context(Json::object(), {});
  apply_push_down_predicate(context.sql_context, *pipeline, "%Y", sources, "QV_PRIMARY_TABLE",
                            [&](const TimeIndexFilterInput& input) { seen = input; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->cutoff, "cutoff");
  EXPECT_EQ(seen->pushdown_meta, (Json{{"flagged", true}, {"gap_only", false}, {"single_gap", false}, {"elsewhere", false}}));
  EXPECT_TRUE(seen->pushdown_enabled);
  EXPECT_EQ(seen->time_index, (Json{{"flagged", {"ts", "%Y"}}}));
  EXPECT_EQ(seen->fdw_definitions, (Json{{"flagged", {{"FDWs", {{30, "DAY"}}}, {"BHG", {{7, "DAY"}, nullptr}}}},
                                         {"gap_only", nullptr},
                                         {"single_gap", {{"FDWs", {{3, "HOUR"}}}, {"BHG", {1, "HOUR"}}}}}));
  EXPECT_EQ(seen->cutoff_rounding, (Json{{"flagged", {1, "DAY"}}}));
}

TEST_F(QuerySessionTest, LowLatencyFilterNarrowsAlongThePath) {
  // P -> child (k) -> grandchild (g); P -> twice (two relationships: never filtered).
  const Json config{{"QV_PRIMARY_TABLE", {{"type", "rows"}, {"config", {{"col_names", {"k"}}, {"rows", {{1}, {2}}}}}}},
                    {"child", {{"type", "rows"}, {"config", {{"col_names", {"k", "g"}}, {"rows", {{1, 10}, {3, 30}, {nullptr, 40}}}}}}},
                    {"grandchild", {{"type", "rows"}, {"config", {{"col_names", {"g"}}, {"rows", {{10}, {30}, {50}}}}}}},
                    {"twice", {{"type", "rows"}, {"config", {{"col_names", {"k"}}, {"rows", {{1}, {9}}}}}}}};
  std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  auto pipeline = make_pipeline(
      {{.name = primary, .columns = {{"k", "numeric"}},
        .links = {{"child", {{{"k"}, {"k"}}}}, {"twice", {{{"k"}, {"k"}}, {{"k", "k"}, {"k", "k"}}}}}},
       {.name = "child", .columns = {{"k", "numeric"}, {"g", "numeric"}}, .links = {{"grandchild", {{{"g"}, {"g"}}}}}},
       {.name = "grandchild", .columns = {{"g", "numeric"}}},
       {.name = "twice", .columns = {{"k", "numeric"}}}});
  SparkSQLContext context(config, {.eda_metadata = {{"QV_PRIMARY_TABLE", Json::object()}}, .low_latency = true});
  auto c = context.get_sql_context({.pipeline = pipeline, .secondary_sources = {{"child", Json::object()}}});
  EXPECT_EQ(rows_text(c.table("child")), "1|10");
  EXPECT_EQ(rows_text(c.table("grandchild")), "10");
  EXPECT_EQ(rows_text(c.table("twice")), "1;9");
  EXPECT_EQ(rows_text(c.table("QV_PRIMARY_TABLE")), "1;2");
}

TEST_F(QuerySessionTest, CleanupRunsCallbacksAndPassesOverRefusedConnections) {
  SparkSQLContext context(Json::object(), {});
  std::vector<int> ran;
  context.stop_callbacks = {[&] { ran.push_back(1); throw ConnectionRefusedError("Connection refused"); }, [&] { ran.push_back(2); },
                            [&] { ran.push_back(3); throw ValueError("bad"); }, [&] { ran.push_back(4); }};
  LogCapture logs("torma.common.query_session");
  EXPECT_THROW(context.cleanup(), ValueError);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(logs.find("Error when stopping the Spark Context", ERROR));
  // The session runs the cleanup when it stops.
  SparkSQLContext loaded(Json{{"a", {{"type", "rows"}, {"config", {{"col_names", {"x"}}, {"rows", {{1}}}}}}}}, {});
  loaded.get_sql_context();
  bool stopped = false;
  loaded.stop_callbacks.push_back([&] { stopped = true; });
  loaded.spark_session->stop();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace torma::common
