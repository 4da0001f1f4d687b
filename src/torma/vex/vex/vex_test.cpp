// The generator end to end on the engine: customers (primary) with a churn target and a
// prediction point, a region lookup, orders with windows and a gap.
#include "torma/vex/vex/vex.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "torma/common/exceptions.h"
#include "torma/common/utils.h"
#include "torma/engine/frame_text.h"
#include "torma/engine/session.h"

namespace torma::vex {
namespace {

using common::Json;
using Names = std::vector<std::string>;

engine::SQLContext context_with_threads(int threads) {
  engine::SessionOptions options;
  options.threads = threads;
  return engine::SQLContext(engine::Session::create(options));
}

// 40 customers over three regions; customer i's prediction point lies i % 10 days and i hours
// after 2024-03-01. Odd customers churn and ordered little in the last weeks.
const std::int64_t MARCH_1_2024 = 1709251200;  // seconds since the epoch
std::int64_t prediction_point(int customer) { return MARCH_1_2024 + (customer % 10) * 86400 + customer * 3600; }

std::string timestamp_literal(std::int64_t ms) {
  return "TIMESTAMP '" + engine::timestamp_text(ms * 1000000, 3) + "'";
}

std::string customers_sql() {
  std::string rows;
  for (int i = 1; i <= 40; ++i) {
    rows += (rows.empty() ? "" : ", ") + fmt::format("({}, {}, {}, {}, 1)", i, 10 + i % 3,
                                                       timestamp_literal(prediction_point(i) * 1000), i % 2);
  }
  return "SELECT * FROM (VALUES " + rows + ") t(customer_id, region_id, pp, churned, one)";
}

// Each customer's orders at fixed day offsets before its prediction point; churners lack the
// recent ones. With a gap of 2 days and windows of 7 and 30, pairs of offsets sit just inside
// and just outside each bound (2, 9 and 32 days).
std::string orders_sql() {
  std::string rows;
  int order_id = 0;
  for (int i = 1; i <= 40; ++i) {
    for (const double days : {0.5, 1.99, 2.01, 6.0, 8.99, 9.01, 20.0, 31.99, 32.01, 60.0, 100.0}) {
      if (i % 2 == 1 && days <= 20) continue;
      const auto ms = prediction_point(i) * 1000 - static_cast<std::int64_t>(std::llround(days * 86400000));
      rows += (rows.empty() ? "" : ", ") +
              fmt::format("({}, {}, {}, CAST({} AS DOUBLE))", ++order_id, i, timestamp_literal(ms), i * 10 + days);
    }
  }
  return "SELECT * FROM (VALUES " + rows + ") t(order_id, customer_id, ts, amount)";
}

struct Fixture {
  engine::SQLContext ctx;
  FdwDefinitions windows = fdw_definitions_from_json(
      Json::parse(R"({"orders": {"FDWs": [[-7, "DAY"], [-30, "DAY"]], "BHG": [-2, "DAY"]}})"));
  CutoffRounding rounding;
  GeneratePipelineArgs args;

  // `threads`: the engine's threads; 0 for all cores.
  explicit Fixture(int threads = 1) : ctx(context_with_threads(threads)) {
    auto view = [&](const std::string& name, const std::string& sql) {
      ctx.create_or_replace_temp_view(common::sql_escape_string(name), ctx.sql(sql));
    };
    view("QV_PRIMARY_TABLE", customers_sql());
    view("regions", "SELECT * FROM (VALUES (10, 'north', 1.5), (11, 'south', 2.5), (12, 'east', 4.0)) t(region_id, region_name, rate)");
    view("orders", orders_sql());
    args.sqlContext = &ctx;
    args.relationships = Json::parse(R"({
      "foreign_keys": {
        "QV_PRIMARY_TABLE": {
          "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"]}],
          "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]}
      },
      "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
    })");
    args.primary_table = "customers";
    args.target = "churned";
    args.cutoff_date_col = "pp";
    args.row_idx_col = "customer_id";
    args.pid = "test";
    args.fdw_definitions = &windows;
    args.cutoff_rounding = &rounding;
  }
};

std::optional<double> number(const engine::Frame& f, const std::string& column, std::size_t row) {
  const engine::Value v = f[column].at(row);
  if (v.is_missing()) return std::nullopt;
  return v.kind() == engine::Value::Kind::INT ? static_cast<double>(v.as_int()) : v.as_float();
}

bool holds(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// customer id -> value of a hand-written query's second column.
std::map<std::int64_t, std::optional<double>> by_customer(const engine::SQLContext& ctx, const std::string& sql) {
  const engine::Frame f = ctx.sql(sql).collect();
  std::map<std::int64_t, std::optional<double>> out;
  for (std::size_t r = 0; r < f.num_rows(); ++r) {
    out[static_cast<std::int64_t>(*number(f, f.columns()[0], r))] = number(f, f.columns()[1], r);
  }
  return out;
}

// Every customer's value of `feature` in the sample equals the expected one (both missing, or
// near each other).
void expect_feature_equals(const engine::Frame& sample, const std::string& feature,
                           const std::map<std::int64_t, std::optional<double>>& expected) {
  for (std::size_t r = 0; r < sample.num_rows(); ++r) {
    const auto id = static_cast<std::int64_t>(*number(sample, "customer_id", r));
    const auto got = number(sample, feature, r);
    const auto want = expected.at(id);
    ASSERT_EQ(got.has_value(), want.has_value()) << "customer " << id;
    if (got) {
      EXPECT_NEAR(*got, *want, 1e-9 * std::max(1.0, std::abs(*want))) << "customer " << id;
    }
  }
}

// Orders in [prediction point - gap - window, prediction point - gap), gap 2 days.
std::string windowed(const std::string& aggregate, int days) {
  return "SELECT c.customer_id, " + aggregate + " FROM QV_PRIMARY_TABLE c LEFT JOIN orders o"
         " ON o.customer_id = c.customer_id AND o.ts >= c.pp - INTERVAL 2 DAY - INTERVAL " + std::to_string(days) +
         " DAY AND o.ts < c.pp - INTERVAL 2 DAY GROUP BY c.customer_id";
}

// Features of three kinds in the sample equal hand-written queries for every customer, so the
// recipes' frames were merged back on their row numbers without losing or mixing rows.
TEST(GeneratePipeline, FeaturesEqualHandWrittenQueries) {
  Fixture f;
  const auto result = VEX::generate_pipeline(f.args);
  const engine::Frame& sample = result.sampled_dataframe;
  ASSERT_EQ(sample.num_rows(), 40u);
  struct Case {
    std::string feature;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"regions[region_name]", ""},
      {"orders (7 days row count)", windowed("count(o.order_id)", 7)},
      {"orders[amount] (30 days sum)", windowed("sum(o.amount)", 30)},
      {"orders[amount] (7 days max)", windowed("max(o.amount)", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature);
    ASSERT_TRUE(holds(result.pipeline.output_columns, c.feature));
    ASSERT_TRUE(sample.has_column(c.feature));
    if (c.sql.empty()) continue;
    expect_feature_equals(sample, c.feature, by_customer(f.ctx, c.sql));
  }
  // The lookup: the region's name of each customer.
  const engine::Frame names = f.ctx.sql(
      "SELECT c.customer_id, r.region_name FROM QV_PRIMARY_TABLE c JOIN regions r USING (region_id)").collect();
  std::map<std::int64_t, std::string> region;
  for (std::size_t r = 0; r < names.num_rows(); ++r) region[*number(names, "customer_id", r)] = names["region_name"].at(r).as_string();
  for (std::size_t r = 0; r < sample.num_rows(); ++r) {
    EXPECT_EQ(sample["regions[region_name]"].at(r).as_string(),
              region.at(static_cast<std::int64_t>(*number(sample, "customer_id", r))));
  }
}

// With a prediction-point rounding on orders, the windows and the gap count back from the
// prediction point rounded down to the rounding's width (epoch-aligned buckets of hours, days or
// weeks). Prediction points sit on, just before, just after and between bucket
// bounds; orders sit on each window bound of the rounded point and a second either side; one
// customer has no prediction point.
TEST(GeneratePipeline, RoundedPredictionPointsBoundTheWindows) {
  struct Case {
    const char* rounding;
    std::int64_t seconds;  // the bucket width, written out independently of the system
  };
  for (const Case& c : std::vector<Case>{{R"({"orders": [1, "DAY"]})", 86400},
                                         {R"({"orders": [1, "HOUR"]})", 3600},
                                         {R"({"orders": [6, "HOUR"]})", 6 * 3600},
                                         {R"({"orders": [1, "WEEK"]})", 7 * 86400}}) {
    SCOPED_TRACE(c.rounding);
    Fixture f;
    f.rounding = cutoff_rounding_from_json(Json::parse(c.rounding));
    const std::int64_t first_bucket = MARCH_1_2024 / c.seconds * c.seconds;
    const std::vector<std::int64_t> within = {0, 1, -1, c.seconds / 2, c.seconds - 1, 7 * 3600 + 13};
    std::string customers;
    std::string orders;
    int order_id = 0;
    const std::int64_t day = 86400;
    for (int i = 1; i <= 40; ++i) {
      const bool no_point = i == 17;
      const std::int64_t pp = first_bucket + (i % 5) * c.seconds + within[i % within.size()];
      const std::int64_t rounded = (pp - first_bucket + c.seconds * 1000) / c.seconds * c.seconds + first_bucket -
                                   c.seconds * 1000;
      customers += fmt::format("{}({}, {}, {}, {}, 1)", customers.empty() ? "" : ", ", i, 10 + i % 3,
                               no_point ? std::string("NULL") : timestamp_literal(pp * 1000), i % 2);
      // Seconds before the rounded point: the gap's end (2 days), the 7-day window's start
      // (9 days) and the 30-day window's start (32 days), each exactly and a second either side.
      std::vector<std::int64_t> before = {2 * day - 1, 2 * day, 2 * day + 1, 9 * day - 1, 9 * day, 9 * day + 1,
                                          32 * day - 1, 32 * day, 32 * day + 1, 5 * day, 20 * day, 60 * day};
      if (i % 2 == 1) before.resize(6);  // churners ordered nothing long ago
      for (const std::int64_t b : before) {
        ++order_id;
        orders += fmt::format("{}({}, {}, {}, CAST({} AS DOUBLE))", orders.empty() ? "" : ", ", order_id, i,
                              timestamp_literal((rounded - b) * 1000), i * 100 + order_id % 97);
      }
      // Between the rounded and the actual prediction point: never inside a window.
      if (pp > rounded) {
        orders += fmt::format(", ({}, {}, {}, 1.0)", ++order_id, i, timestamp_literal((pp - 1) * 1000));
      }
    }
    f.ctx.create_or_replace_temp_view(
        "QV_PRIMARY_TABLE",
        f.ctx.sql("SELECT * FROM (VALUES " + customers + ") t(customer_id, region_id, pp, churned, one)"));
    f.ctx.create_or_replace_temp_view(
        "orders", f.ctx.sql("SELECT * FROM (VALUES " + orders + ") t(order_id, customer_id, ts, amount)"));

    const auto result = VEX::generate_pipeline(f.args);
    const engine::Frame& sample = result.sampled_dataframe;
    ASSERT_EQ(sample.num_rows(), 40u);
    // The hand-written query buckets the prediction point with the engine's own time_bucket.
    auto rounded_windowed = [&](const std::string& aggregate, int days) {
      const std::string r = fmt::format("time_bucket(INTERVAL {} SECOND, c.pp, TIMESTAMP '1970-01-01')", c.seconds);
      return "SELECT c.customer_id, " + aggregate + " FROM QV_PRIMARY_TABLE c LEFT JOIN orders o"
             " ON o.customer_id = c.customer_id AND o.ts >= " + r + " - INTERVAL 2 DAY - INTERVAL " +
             std::to_string(days) + " DAY AND o.ts < " + r + " - INTERVAL 2 DAY GROUP BY c.customer_id";
    };
    struct Feature {
      std::string name;
      std::string sql;
    };
    for (const Feature& feature : std::vector<Feature>{
             {"orders (7 days row count)", rounded_windowed("count(o.order_id)", 7)},
             {"orders (30 days row count)", rounded_windowed("count(o.order_id)", 30)},
             {"orders[amount] (30 days sum)", rounded_windowed("sum(o.amount)", 30)},
             {"orders[amount] (7 days max)", rounded_windowed("max(o.amount)", 7)}}) {
      SCOPED_TRACE(feature.name);
      ASSERT_TRUE(holds(result.pipeline.output_columns, feature.name));
      expect_feature_equals(sample, feature.name, by_customer(f.ctx, feature.sql));
    }
  }
}

// A time-indexed table without windows (no entry, or an empty window list) is aggregated over
// all its rows before the prediction point, and the journal says so once. Orders just before
// the prediction point count; those at it and after it do not.
TEST(GeneratePipeline, ATimeIndexedTableWithoutWindowsIsAggregatedOverItsWholeHistory) {
  for (const char* windows : {"{}", R"({"orders": {"FDWs": [], "BHG": null}})"}) {
    SCOPED_TRACE(windows);
    Fixture f;
    f.windows = fdw_definitions_from_json(Json::parse(windows));
    std::string late;
    int order_id = 1000;
    for (int i = 1; i <= 40; ++i) {
      for (const std::int64_t offset : {-1, 0, 1, 86400}) {  // seconds from the prediction point
        if (i % 3 == 0 && offset < 0) continue;
        late += fmt::format(", ({}, {}, {}, CAST({} AS DOUBLE))", ++order_id, i,
                            timestamp_literal((prediction_point(i) + offset) * 1000), 1000 + i);
      }
    }
    f.ctx.create_or_replace_temp_view(
        "orders", f.ctx.sql(orders_sql() + " UNION ALL SELECT * FROM (VALUES " + late.substr(2) +
                            ") t(order_id, customer_id, ts, amount)"));
    const auto result = VEX::generate_pipeline(f.args);
    const engine::Frame& sample = result.sampled_dataframe;
    ASSERT_EQ(sample.num_rows(), 40u);
    const std::string all_before =
        " FROM QV_PRIMARY_TABLE c LEFT JOIN orders o ON o.customer_id = c.customer_id AND o.ts < c.pp GROUP BY c.customer_id";
    struct Case {
      std::string feature;
      std::string sql;
    };
    const std::vector<Case> cases = {
        {"orders (row count)", "SELECT c.customer_id, count(o.order_id)" + all_before},
        {"orders[amount] (sum)", "SELECT c.customer_id, sum(o.amount)" + all_before},
        {"orders[amount] (max)", "SELECT c.customer_id, max(o.amount)" + all_before},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.feature);
      ASSERT_TRUE(holds(result.pipeline.output_columns, c.feature));
      expect_feature_equals(sample, c.feature, by_customer(f.ctx, c.sql));
    }
    const std::string log = result.quarn_journal->to_text();
    const std::string event = "Relationship customers[customer_id], orders[customer_id] has no feature derivation "
                              "window: its features are derived from all rows before the prediction point.";
    const auto at = log.find(event);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(event, at + 1), std::string::npos) << log;
  }
}

// The caller's windows and gaps come back as Durations; the pipeline carries the run's
// metadata and the journal its totals.
struct RecordingProgress : common::ProgressReporter {
  std::vector<double> percents;
  void set_progress(std::string_view, double percent, const std::string&) override { percents.push_back(percent); }
};

TEST(GeneratePipeline, ConvertsTheCallersWindowsAndRecordsTheRun) {
  Fixture f;
  RecordingProgress progress;
  f.args.progress = &progress;
  f.args.progress_start = 10;
  f.args.progress_end = 90;
  const auto result = VEX::generate_pipeline(f.args);
  // Progress stays in the caller's band, never goes back and ends at its end.
  ASSERT_FALSE(progress.percents.empty());
  EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
  EXPECT_GE(progress.percents.front(), 10);
  EXPECT_DOUBLE_EQ(progress.percents.back(), 90);
  const TableWindows& orders = f.windows.at("orders");
  ASSERT_TRUE(orders.FDWs);
  for (const auto& w : *orders.FDWs) EXPECT_TRUE(std::holds_alternative<Duration>(w));
  ASSERT_TRUE(std::holds_alternative<WindowValue>(orders.BHG));
  EXPECT_TRUE(std::holds_alternative<Duration>(std::get<WindowValue>(orders.BHG)));
  const Json& m = result.pipeline.metadata;
  EXPECT_EQ(m.at("row_count"), 40);
  EXPECT_FALSE(m.at("additional_lookup_joins_generated").get<bool>());
  EXPECT_GT(m.at("total_csv_output_bytes_estimate").get<double>(), 0);
  const std::string log = result.quarn_journal->to_text();
  EXPECT_NE(log.find("Total number of feature explored: "), std::string::npos) << log;
  EXPECT_NE(log.find("Total number of feature generated: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Estimated initial project dataset size"), std::string::npos) << log;
  // The sample holds exactly the final output columns.
  Names sorted_outputs = result.pipeline.output_columns;
  Names sample_columns = result.sampled_dataframe.columns();
  std::sort(sorted_outputs.begin(), sorted_outputs.end());
  std::sort(sample_columns.begin(), sample_columns.end());
  EXPECT_EQ(sample_columns, sorted_outputs);
  // The stored form runs again in a context of its own and gives the same features.
  const auto again = pipeline::Pipeline::from_dict(result.pipeline.to_dict());
  const engine::Frame full = pipeline::Pipeline::execute(f.ctx, again.generate_sql(), nullptr).collect();
  EXPECT_EQ(full.num_rows(), 40u);
  EXPECT_TRUE(full.has_column("orders[amount] (30 days sum)"));
}

// Every table the run registers is gone afterwards, also when the sampled evaluation fails
// after candidate generation; the primary view keeps its rows and columns.
TEST(GeneratePipeline, LeavesTheContextAsItFoundIt) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing evaluation" : "normal run");
    Fixture f;
    const Names before = f.ctx.table_names();
    const Names columns = f.ctx.table("QV_PRIMARY_TABLE").columns();
    if (failing) f.args.sampling.feature_selection_rows = Json::array();
    if (failing) {
      f.args.sampling.partition_column = "region_id";
      EXPECT_THROW(VEX::generate_pipeline(f.args), common::Error);
    } else {
      VEX::generate_pipeline(f.args);
    }
    EXPECT_EQ(f.ctx.table_names(), before);
    EXPECT_EQ(f.ctx.table("QV_PRIMARY_TABLE").count(), 40);
    EXPECT_EQ(f.ctx.table("QV_PRIMARY_TABLE").columns(), columns);
  }
}

// A refused input fails before anything is converted or registered.
TEST(GeneratePipeline, RefusedInputsLeaveEverythingAsGiven) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no primary view", [](Fixture& f) { f.ctx.drop_temp_view("QV_PRIMARY_TABLE"); }, "must be registered"},
      {"unknown target", [](Fixture& f) { f.args.target = "lost"; }, "lost"},
      {"unknown table", [](Fixture& f) { f.args.relationships["foreign_keys"]["QV_PRIMARY_TABLE"]["nowhere"] =
                                             Json::parse(R"([{"left_keys": ["region_id"], "right_keys": ["region_id"]}])"); },
       "nowhere"},
      {"positive window", [](Fixture& f) {
         f.windows = fdw_definitions_from_json(Json::parse(R"({"orders": {"FDWs": [[7, "DAY"]], "BHG": null}})"));
       }, "orders"},
      {"window without time index", [](Fixture& f) {
         f.windows = fdw_definitions_from_json(Json::parse(R"({"regions": {"FDWs": [[-7, "DAY"]], "BHG": null}})"));
       }, "Table regions has time windows but no time index"},
      {"target of one value", [](Fixture& f) { f.args.target = "one"; }, "two distinct values"},
      {"rounding by months", [](Fixture& f) {
         f.rounding = cutoff_rounding_from_json(Json::parse(R"({"orders": [1, "MONTH"]})"));
       }, "Invalid time unit MONTH for table orders."},
      {"no window list", [](Fixture& f) {
         f.windows = fdw_definitions_from_json(Json::parse(R"({"orders": {"BHG": [-2, "DAY"]}})"));
       }, "FDWs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    const Names before = f.ctx.table_names();
    try {
      VEX::generate_pipeline(f.args);
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.ctx.table_names(), before);
    for (const auto& [table, entry] : f.windows) {
      if (!entry.FDWs) continue;
      for (const auto& w : *entry.FDWs) EXPECT_TRUE(std::holds_alternative<Json>(w));
    }
  }
}

// Assessment mode: only dummy-derived features (a lookup's copy among them) and the prediction
// point, no sample. The assessment adds the dummy column to each secondary table beforehand.
TEST(GeneratePipeline, AssessmentModeGivesTheShallowPipeline) {
  Fixture f;
  const auto full = VEX::generate_pipeline(f.args);
  f.windows = fdw_definitions_from_json(
      Json::parse(R"({"orders": {"FDWs": [[-7, "DAY"], [-30, "DAY"]], "BHG": [-2, "DAY"]}})"));
  f.args.is_relationship_quality_assessment = true;
  for (const char* table : {"regions", "orders"}) {
    f.ctx.create_or_replace_temp_view(table, f.ctx.table(table).with_column("TORMA_DUMMY", "1"));
  }
  const Names before = f.ctx.table_names();
  const auto result = VEX::generate_pipeline(f.args);
  EXPECT_EQ(result.sampled_dataframe.num_rows(), 0u);
  ASSERT_FALSE(result.pipeline.output_columns.empty());
  bool lookup_copy = false;
  for (const auto& name : result.pipeline.output_columns) {
    EXPECT_TRUE(name == "pp" || name.find("TORMA_DUMMY") != std::string::npos) << name;
    lookup_copy = lookup_copy || name.rfind("regions", 0) == 0;
  }
  EXPECT_TRUE(lookup_copy);
  EXPECT_TRUE(holds(result.pipeline.output_columns, "pp"));
  EXPECT_EQ(f.ctx.table_names(), before);
  // The full pipeline and then the shallow one run whole in one context (their cached tables
  // share names), one row per customer each.
  for (const auto* p : {&full.pipeline, &result.pipeline}) {
    EXPECT_EQ(pipeline::Pipeline::execute(f.ctx, p->generate_sql(), nullptr).collect().num_rows(), 40u);
  }
}

// A size limit below the dataset's size cuts features: the journal says so and the sample
// holds only what is left.
TEST(GeneratePipeline, SizeLimitCutsFeaturesAndTheSample) {
  Fixture f;
  f.args.project_size_limit = 40 * 400.0;
  const auto result = VEX::generate_pipeline(f.args);
  const std::string log = result.quarn_journal->to_text();
  EXPECT_NE(log.find("Estimated initial project dataset size is "), std::string::npos) << log;
  const Names& outputs = result.pipeline.output_columns;
  for (const auto& c : result.sampled_dataframe.columns()) EXPECT_TRUE(holds(outputs, c)) << c;
  EXPECT_EQ(result.sampled_dataframe.num_columns(), outputs.size());
  // Every feature the limit removed is gone from the pipeline.
  const std::string removed = " was removed because of dataset size constraint";
  std::size_t cut = 0;
  for (std::size_t at = log.find(removed); at != std::string::npos; at = log.find(removed, at + 1), ++cut) {
    const std::size_t line = log.rfind('\n', at) + 1;
    const std::string name = log.substr(line + 8, at - line - 8);  // after "Feature "
    EXPECT_FALSE(holds(outputs, name)) << name;
  }
  EXPECT_GT(cut, 0u) << log;
}

// Recipes follow the joined table and are cut at the cap; each computes only its own tables.
TEST(FeatureRecipes, GroupByJoinedTableUpToTheCap) {
  Fixture f;
  f.args.project_size_limit = std::nullopt;
  const auto result = VEX::generate_pipeline(f.args);
  const pipeline::Pipeline& main = result.pipeline;
  for (const std::size_t cap : {std::size_t{3}, MAX_FEATURES_PER_RECIPE}) {
    SCOPED_TRACE(cap);
    const auto recipes = feature_recipes(main, cap);
    Names all;
    for (const auto& recipe : recipes) {
      EXPECT_LE(recipe.output_columns.size(), cap);
      EXPECT_EQ(recipe.relational_schema, main.relational_schema);
      all.insert(all.end(), recipe.output_columns.begin(), recipe.output_columns.end());
      std::string sql;
      for (const auto& statement : recipe.generate_sql()) sql += statement;
      const bool regions = recipe.output_columns.front().rfind("regions", 0) == 0;
      const bool orders = recipe.output_columns.front().rfind("orders", 0) == 0;
      if (regions) {
        EXPECT_EQ(sql.find("`orders`"), std::string::npos) << sql;
      }
      if (orders) {
        EXPECT_EQ(sql.find("`regions`"), std::string::npos) << sql;
      }
    }
    Names sorted_all = all, sorted_main = main.output_columns;
    std::sort(sorted_all.begin(), sorted_all.end());
    std::sort(sorted_main.begin(), sorted_main.end());
    EXPECT_EQ(sorted_all, sorted_main);
  }
  EXPECT_THROW(feature_recipes(main, 0), common::ValueError);
}

// Runs over equal inputs give equal pipelines, samples and logs, whether the engine uses one
// thread or all of them.
TEST(GeneratePipeline, IsDeterministic) {
  Fixture a;
  Fixture b;
  Fixture all_threads(0);
  const auto first = VEX::generate_pipeline(a.args);
  for (Fixture* other : {&b, &all_threads}) {
    const auto again = VEX::generate_pipeline(other->args);
    EXPECT_EQ(first.pipeline.to_dict().dump(), again.pipeline.to_dict().dump());
    EXPECT_EQ(first.sampled_dataframe.to_csv(), again.sampled_dataframe.to_csv());
    EXPECT_EQ(first.quarn_journal->to_text(), again.quarn_journal->to_text());
  }
}

// The recorded keywords keep the canonical order, leave absent ones out and keep the caller's
// order of the sampling keys; converted windows are written as Duration dict forms.
TEST(SerializeParameters, WritesThePresentKeywordsInCanonicalOrder) {
  Fixture f;
  GeneratePipelineArgs& a = f.args;
  a.search_additional_fdws = true;
  a.sampling.partition_column = "region_id";
  a.sampling.exclude_rows = Json::array({1});
  a.sampling.exclude_rows_after = engine::Timestamp{1714521600LL * 1000000000LL};
  a.sampling.key_order = {"partition_column", "exclude_rows", "exclude_rows_after"};
  a.cutoff_format = "yyyy-MM-dd";
  Json recorded = serialize_generate_pipeline_parameters(a);
  Names keys;
  for (const auto& [k, v] : recorded.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Names{"sqlContext", "relationships", "primary_table", "target", "progress_start", "progress_end",
                         "cutoff_date_col", "fdw_definitions", "row_idx_col", "pid", "skip_columns", "cutoff_rounding",
                         "search_additional_fdws", "feature_complexity", "partition_column", "exclude_rows",
                         "exclude_rows_after", "cutoff_format"}));
  EXPECT_EQ(recorded["fdw_definitions"]["orders"]["FDWs"][0], Json::parse(R"([-7, "DAY"])"));
  EXPECT_EQ(recorded["exclude_rows_after"], "2024-05-01 00:00:00");
  a.sampling = {};
  VEX::generate_pipeline(a);
  recorded = serialize_generate_pipeline_parameters(a);
  EXPECT_EQ(recorded["fdw_definitions"]["orders"]["FDWs"][0],
            Json::parse(R"({"duration": 7, "time_unit": "DAY", "is_original": true})"));
  EXPECT_EQ(recorded["fdw_definitions"]["orders"]["BHG"]["duration"], 2);
}

// The as-given forms that input validation reads: signed pairs for converted values.
TEST(SerializeParameters, ConvertedWindowsReadAsSignedPairs) {
  FdwDefinitions windows = fdw_definitions_from_json(
      Json::parse(R"({"a": {"FDWs": [[-7, "DAY"]], "BHG": [[-1, "DAY"], null]}, "b": {"FDWs": []}})"));
  const Json given = fdw_definitions_as_given(windows);
  windows.at("a").FDWs->at(0) = Duration::create({-7, "DAY"});
  EXPECT_EQ(fdw_definitions_as_given(windows), given);
  EXPECT_EQ(given["b"]["BHG"], nullptr);
  CutoffRounding rounding = cutoff_rounding_from_json(Json::parse(R"({"a": [1, "HOUR"]})"));
  rounding.at("a") = Duration::create({1, "HOUR"});
  EXPECT_EQ(cutoff_rounding_as_given(rounding), Json::parse(R"({"a": [1, "HOUR"]})"));
}

}  // namespace
}  // namespace torma::vex
