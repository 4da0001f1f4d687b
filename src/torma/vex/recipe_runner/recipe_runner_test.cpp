// End to end on the engine: a primary table with a target and a prediction point, orders over
// two windows with a gap, a customer lookup; derived columns added through the schema editor,
// the recipe assembled, executed on the filtered and subsampled primary table, gathered and
// pruned, against hand-computed values.
#include "torma/vex/recipe_runner/recipe_runner.h"

#include <gtest/gtest.h>

#include <map>

#include "torma/common/exceptions.h"
#include "torma/engine/session.h"
#include "torma/engine/test_util.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"
#include "torma/vex/relational_schema/table/table_test_support.h"
#include "torma/vex/schema_editor/schema_editor.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Value;
using namespace table_testing;
using Names = std::vector<std::string>;

const std::string SUMMARIZER = "counts.ValueCounts2TextTransformer";

std::string ts(const char* day) { return std::string("CAST('") + day + " 00:00:00' AS TIMESTAMP)"; }

engine::SQLContext single_threaded_context() {
  engine::SessionOptions options;
  options.threads = 1;
  return engine::SQLContext(engine::Session::create(options));
}

void register_data(const engine::SQLContext& ctx) {
  auto view = [&](const char* name, const std::string& query) { ctx.create_or_replace_temp_view(name, ctx.sql(query)); };
  view("QV_PRIMARY_TABLE",
       "SELECT 1 AS id, 1 AS customer_id, " + ts("2024-03-01") + " AS pred_time, 0 AS target UNION ALL "
       "SELECT 2, 1, " + ts("2024-04-01") + ", 1 UNION ALL SELECT 3, 2, " + ts("2024-03-15") + ", 0 UNION ALL "
       "SELECT 4, 3, " + ts("2024-03-01") + ", 0 UNION ALL SELECT 5, 2, " + ts("2024-06-01") + ", 1 UNION ALL "
       "SELECT 6, 1, " + ts("2024-03-01") + ", 0");
  view("customers", "SELECT 1 AS customer_id, 10 AS tier UNION ALL SELECT 2, 20 UNION ALL SELECT 3, 30");
  view("orders",
       "SELECT 1 AS customer_id, " + ts("2024-01-05") + " AS order_time, 1 AS amount UNION ALL "
       "SELECT 1, " + ts("2024-01-20") + ", 2 UNION ALL SELECT 1, " + ts("2024-02-10") + ", 4 UNION ALL "
       "SELECT 1, " + ts("2024-02-25") + ", 8 UNION ALL SELECT 1, " + ts("2024-03-20") + ", 16 UNION ALL "
       "SELECT 2, " + ts("2024-02-01") + ", 100 UNION ALL SELECT 2, " + ts("2024-03-01") + ", 200");
}

// Hand-computed, per id: the orders in [prediction point - gap - window, prediction point - gap)
// with a gap of 7 days. Id 1 and 6 (2024-03-01): 30 days 2024-01-24..02-23 -> 4; 60 days from
// 2023-12-25 -> 1 + 2 + 4. Id 2 (2024-04-01): 02-24..03-25 -> 8 + 16; from 01-25 -> 4 + 8 + 16.
// Id 3 (2024-03-15): 02-07..03-08 -> 200; from 01-08 -> 100 + 200. Id 4: no orders. Id 5
// (2024-06-01): nothing from 2024-03-26 on.
const std::map<std::int64_t, std::array<std::optional<double>, 3>> EXPECTED{
    // sum_30, sum_60, tier
    {1, {4.0, 7.0, 10.0}}, {2, {24.0, 28.0, 10.0}}, {3, {200.0, 300.0, 20.0}},
    {4, {std::nullopt, std::nullopt, 30.0}}, {5, {std::nullopt, std::nullopt, 20.0}}, {6, {4.0, 7.0, 10.0}}};

struct Scenario {
  std::shared_ptr<RelationalSchema> schema = std::make_shared<RelationalSchema>();
  Tables& tables = *schema->tables;
  TablePtr primary;

  Scenario() {
    const Names keys{"customer_id", CUTOFF};
    const Names customer{"customer_id"};
    auto needed = [] { return std::make_shared<Json>(Json{{"cutoff_needed", true}}); };
    auto depth = [](int d) { return Json{{"feature_depth", d}}; };
    add(tables, table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "tier")}));
    add(tables, table({.name = "orders", .time_index = Names{"order_time"}, .metadata = needed(), .bhg = days(7)},
                      {original("orders", "customer_id"), original("orders", "order_time", "datetime"),
                       original("orders", "amount"), original("orders", CUTOFF, "datetime")}));
    for (const auto& [agg, window] : {std::pair{"orders_30", 30}, std::pair{"orders_60", 60}}) {
      add(tables, table({.name = agg,
                         .group_by = GroupBy{{"orders", "customer_id"}, {"orders", CUTOFF}},
                         .fdw_windows = std::vector<Duration>{days(window)},
                         .bhg = days(7)},
                        {derived(agg, "amount_sum", {{"orders", "amount"}}, {.templ = "sum({})"}, "numeric", depth(1))}));
    }
    primary = table({.name = PRIMARY, .metadata = std::make_shared<Json>(Json{{"row_count", 6}})},
                    {original(PRIMARY, "id", "numeric", depth(0)),
                     original(PRIMARY, "customer_id", "numeric", depth(0)),
                     original(PRIMARY, "pred_time", "datetime", Json{{"feature_depth", 0}, {"date_format", "yyyy-MM-dd"}}),
                     original(PRIMARY, "target", "numeric", depth(0)),
                     original(PRIMARY, CUTOFF, "datetime", depth(0))});
    add(tables, primary);
    // Candidate generation's additions, through the one entry point.
    Json extras = {{"pid", "test"}};
    auto put = [&](const ColumnPtr& c) { add_column_to_table(tables, *primary, c, &extras); };
    put(copied(PRIMARY, "sum_30", {{"orders_30", "amount_sum"}}, join_on("orders_30", keys, keys), "numeric", depth(2)));
    put(copied(PRIMARY, "sum_60", {{"orders_60", "amount_sum"}}, join_on("orders_60", keys, keys), "numeric", depth(2)));
    put(copied(PRIMARY, "sum_30_again", {{"orders_30", "amount_sum"}}, join_on("orders_30", keys, keys), "numeric",
               depth(2)));
    put(copied(PRIMARY, "tier", {{"customers", "tier"}}, join_on("customers", customer, customer), "numeric", depth(1)));
    put(derived(PRIMARY, "one", {{PRIMARY, "id"}}, {.templ = "1"}, "numeric", depth(1)));
    // The same feature again under a taken name: not added.
    put(copied(PRIMARY, "tier", {{"customers", "tier"}}, join_on("customers", customer, customer), "numeric", depth(1)));
  }

  // The main recipe and two feature recipes over the same schema.
  std::pair<pipeline::Pipeline, std::vector<pipeline::Pipeline>> recipes() {
    auto main = RecipeAssembler("orders_primary", "target", "pred_time", "id", {})
                    .build_for_relational_schema(schema, Names{CUTOFF});
    std::vector<pipeline::Pipeline> feature_recipes;
    for (const Names& batch : {Names{"id", "customer_id", "pred_time", "target", "tier", "one"},
                               Names{"sum_30", "sum_60", "sum_30_again"}}) {
      feature_recipes.emplace_back(main.target, main.cutoff, main.relational_schema, batch, main.primary_table,
                                   main.row_idx_col);
    }
    return {std::move(main), std::move(feature_recipes)};
  }
};

RecipeRunnerArgs args_for(const engine::SQLContext& ctx, common::QuarnJournal* journal) {
  return {.sqlContext = &ctx,
          .primary_table = "QV_PRIMARY_TABLE",
          .cutoff_date_col = "pred_time",
          .quarn_journal = journal,
          .target = "target",
          .cutoff_format = "yyyy-MM-dd",
          .num_features = 9,
          .existing_tables = {"QV_PRIMARY_TABLE", "customers", "orders"},
          .limits = {.absolute_min = 1, .min_multiplier = 0, .absolute_max = 100,
                     .minority_imbalance_threshold = 0.5, .min_minority_count = 1},
          .summarizer_classname = SUMMARIZER};
}

std::optional<double> number(const Frame& f, const std::string& column, std::size_t row) {
  const Value v = f[column].at(row);
  if (v.is_missing()) return std::nullopt;
  return v.kind() == Value::Kind::INT ? static_cast<double>(v.as_int()) : v.as_float();
}

// Every row's features equal the hand-computed ones of its id.
void expect_hand_computed(const Frame& out) {
  ASSERT_GT(out.num_rows(), 0u);
  for (std::size_t r = 0; r < out.num_rows(); ++r) {
    const auto id = static_cast<std::int64_t>(*number(out, "id", r));
    const auto& e = EXPECTED.at(id);
    EXPECT_EQ(number(out, "sum_30", r), e[0]) << "id " << id;
    EXPECT_EQ(number(out, "sum_60", r), e[1]) << "id " << id;
    EXPECT_EQ(number(out, "tier", r), e[2]) << "id " << id;
  }
}

TEST(RecipeRunner, ExecutesGathersAndPrunesOnTheFilteredPrimaryTable) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  ctx.create_or_replace_temp_view("unrelated", ctx.sql("SELECT 1 AS x"));
  const auto tables_before = ctx.table_names();
  Scenario s;
  EXPECT_EQ(s.primary->columns->keys(),
            (Names{"id", "customer_id", "pred_time", "target", CUTOFF, "sum_30", "sum_60", "sum_30_again", "tier", "one"}));
  auto [main, feature_recipes] = s.recipes();
  common::QuarnJournal journal;
  RecipeRunnerArgs args = args_for(ctx, &journal);
  // Rows at or after 2024-05-01 go (id 5), and id 6 by its partition value.
  args.exclude_rows_after = engine::Timestamp{1714521600LL * 1000000000LL};
  args.partition_column = "id";
  args.exclude_rows = Json::array({6});
  RecordingProgress progress;
  Json extras = {{"pid", "test"}};
  const Frame out = RecipeRunner(args).execute(main, feature_recipes, &progress, 10, 90, &extras);

  EXPECT_EQ(out.columns(), (Names{"customer_id", "id", "pred_time", "sum_30", "sum_60", "target", "tier"}));
  EXPECT_EQ(out.num_rows(), 4u);
  expect_hand_computed(out);
  EXPECT_FALSE(out.has_column("TORMA_WEIGHT"));
  EXPECT_EQ(journal.to_text(),
            "Feature one was removed because it is not informative\n"
            "Feature sum_30_again was removed because it is a duplicate of sum_30");
  EXPECT_EQ(main.output_columns, (Names{"id", "customer_id", "pred_time", "target", "tier", "sum_30", "sum_60"}));
  EXPECT_GT(main.metadata["csv_output_bytes_per_row"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(main.metadata["total_csv_output_bytes_estimate"].get<double>(),
                   main.metadata["csv_output_bytes_per_row"].get<double>() * 6);
  // The primary view holds the full table again, without row numbers; only the run's own
  // tables are gone.
  EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), 6);
  EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").columns(), (Names{"id", "customer_id", "pred_time", "target"}));
  EXPECT_EQ(ctx.table_names(), tables_before);
  // Two recipes over 10..90: bands 10..50 and 50..90, the SQL in the first 80 % of each
  // (to 42 and 82), the conversion reported at the band's end.
  std::vector<double> conversions, sql_ends;
  for (std::size_t i = 0; i < progress.reports.size(); ++i) {
    const auto& r = progress.reports[i];
    if (r.message == "SQL to dataFrame") {
      conversions.push_back(r.percent);
      if (i > 0) sql_ends.push_back(progress.reports[i - 1].percent);
    }
  }
  EXPECT_EQ(conversions, (std::vector<double>{50, 90}));
  EXPECT_EQ(sql_ends, (std::vector<double>{42, 82}));
}

// Keeps what it is asked to write.
class RecordingCsvHandler final : public CsvHandler {
 public:
  void write_csv(const engine::DataFrame& frame) override {
    last_ = frame.collect();
    writes.push_back("engine frame of " + std::to_string(last_.num_rows()) + " rows");
  }
  void write_csv(const Frame& frame) override {
    writes.push_back("result of " + std::to_string(frame.num_columns()) + " columns");
  }
  Frame pandas_df() const override { return last_; }
  std::vector<std::string> writes;

 private:
  Frame last_;
};

TEST(RecipeRunner, RoundsThePrimaryTablesOwnNumbersAndHandsEveryFrameToTheCsvHandler) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  // A measurement of the primary table's own, with more decimals than the output keeps.
  ctx.create_or_replace_temp_view(
      "QV_PRIMARY_TABLE", ctx.sql("SELECT *, CAST(id + 0.1234567891234 AS DOUBLE) AS reading FROM QV_PRIMARY_TABLE"));
  Scenario s;
  s.primary->add_column(original(PRIMARY, "reading", "numeric", Json{{"feature_depth", 0}}));
  auto [main, feature_recipes] = s.recipes();
  feature_recipes[0].output_columns.push_back("reading");
  RecordingCsvHandler handler;
  RecipeRunnerArgs args = args_for(ctx, nullptr);
  args.csv_handler = &handler;
  const Frame out = RecipeRunner(args).execute(main, feature_recipes, nullptr, 0, 100, nullptr);
  EXPECT_EQ(handler.writes, (Names{"engine frame of 6 rows", "engine frame of 6 rows", "result of 8 columns"}));
  for (std::size_t r = 0; r < out.num_rows(); ++r) {
    // Ten significant digits: nine decimals for these values.
    EXPECT_DOUBLE_EQ(*number(out, "reading", r), *number(out, "id", r) + 0.123456789);
  }
}

TEST(RecipeRunner, ClassAwareSubsamplingWeighsTheRows) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  Scenario s;
  auto [main, feature_recipes] = s.recipes();
  RecipeRunnerArgs args = args_for(ctx, nullptr);
  // Six rows above a maximum of 5: int(6 x 0.1) raised to the minimum of 4 rows, a fraction of
  // 4/6. Class 1 (2 of 6 rows, a share below 0.5) would get int(4/6 x 2) = 1 < 2 rows: rare.
  args.limits.absolute_max = 5;
  args.limits.absolute_min = 4;
  args.limits.sampling_fraction = 0.1;
  args.limits.min_minority_count = 2;
  args.limits.minority_imbalance_threshold = 0.5;
  const Frame out = RecipeRunner(args).execute(main, feature_recipes, nullptr, 0, 100, nullptr);
  ASSERT_TRUE(out.has_column("TORMA_WEIGHT"));
  // Planned: 4 rows, both minority rows (kept whole) and 2 of the 4 majority rows.
  const double majority_weight = (4.0 / 6) / (2.0 / 4), minority_weight = (2.0 / 6) / (2.0 / 4);
  for (std::size_t r = 0; r < out.num_rows(); ++r) {
    const bool majority = number(out, "target", r) == 0.0;
    EXPECT_DOUBLE_EQ(*number(out, "TORMA_WEIGHT", r), majority ? majority_weight : minority_weight);
  }
  std::int64_t minority_rows = 0;
  for (std::size_t r = 0; r < out.num_rows(); ++r) minority_rows += number(out, "target", r) == 1.0 ? 1 : 0;
  EXPECT_EQ(minority_rows, 2);
  expect_hand_computed(out);
  EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), 6);
}

// A stored timestamp needs no date format: profiling leaves the format of such a column null.
TEST(RecipeRunner, ACutOffOnAStoredTimestampNeedsNoDateFormat) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  Scenario s;
  (*s.primary->columns->at("pred_time")->metadata)["date_format"] = nullptr;
  auto [main, feature_recipes] = s.recipes();
  RecipeRunnerArgs args = args_for(ctx, nullptr);
  args.exclude_rows_after = engine::Timestamp{1714521600LL * 1000000000LL};  // 2024-05-01: id 5 goes
  const Frame out = RecipeRunner(args).execute(main, feature_recipes, nullptr, 0, 100, nullptr);
  EXPECT_EQ(out.num_rows(), 5u);
  EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), 6);
}

TEST(RecipeRunner, BadSamplingArgumentsAndEmptyFiltersFailWithTheViewRestored) {
  struct Case {
    const char* what;
    std::function<void(RecipeRunnerArgs&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a list without a partition column", [](RecipeRunnerArgs& a) { a.exclude_rows = Json::array({1}); },
       "partition_column must be specified when excluding rows from primary table"},
      {"both lists",
       [](RecipeRunnerArgs& a) {
         a.partition_column = "id";
         a.exclude_rows = Json::array({1});
         a.feature_selection_rows = Json::array({2});
       },
       "Both feature_selection_rows and exclude_rows are specified"},
      {"a cut-off that is no instant", [](RecipeRunnerArgs& a) { a.exclude_rows_after = Json("2024-01-01"); },
       "cutoff_date_col must be of type Timestamp or datetime"},
      {"a cut-off without format",
       [](RecipeRunnerArgs& a) {
         a.exclude_rows_after = engine::Timestamp{0};
         a.cutoff_format.reset();
       },
       "cutoff_date_column and cutoff format must be specified when excluding dated rows from primary table: "
       "set source_config.cutoff_date_col (the prediction-point column) and source_config.cutoff_format "
       "(its date format)"},
      {"a cut-off before every row", [](RecipeRunnerArgs& a) { a.exclude_rows_after = engine::Timestamp{0}; },
       "No row of the primary table is left before the cut-off 1970-01-01 00:00:00 in column pred_time read with "
       "the date format yyyy-MM-dd"},
      {"an inclusion list that matches nothing",
       [](RecipeRunnerArgs& a) {
         a.partition_column = "id";
         a.feature_selection_rows = Json::array({"it's"});
       },
       "No row of the primary table is left after keeping only the rows whose id is one of [\"it's\"]"},
  };
  for (const auto& c : cases) {
    const auto ctx = single_threaded_context();
    register_data(ctx);
    const auto before = ctx.table_names();
    Scenario s;
    auto [main, feature_recipes] = s.recipes();
    RecipeRunnerArgs args = args_for(ctx, nullptr);
    c.change(args);
    try {
      RecipeRunner(args).execute(main, feature_recipes, nullptr, 0, 100, nullptr);
      ADD_FAILURE() << c.what;
    } catch (const common::InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").columns(), (Names{"id", "customer_id", "pred_time", "target"})) << c.what;
    EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), 6) << c.what;
    EXPECT_EQ(ctx.table_names(), before) << c.what;
  }
}

TEST(RecipeRunner, AnEmptyRecipeListGivesAnEmptyResultAndChangesNothing) {
  const auto ctx = single_threaded_context();
  register_data(ctx);
  Scenario s;
  auto [main, feature_recipes] = s.recipes();
  const auto outputs = main.output_columns;
  const Frame out = RecipeRunner(args_for(ctx, nullptr)).execute(main, {}, nullptr, 0, 100, nullptr);
  EXPECT_EQ(out.num_columns(), 0u);
  EXPECT_EQ(main.output_columns, outputs);
  EXPECT_FALSE(main.metadata.contains("csv_output_bytes_per_row"));
}

TEST(RecipeProgressBands, SplitsTheRangeIntoEqualIntegerBands) {
  using Bands = std::vector<std::pair<double, double>>;
  EXPECT_EQ(recipe_progress_bands(3, 10, 90), (Bands{{10, 36}, {36, 62}, {62, 88}}));
  EXPECT_EQ(recipe_progress_bands(1, 0, 100), (Bands{{0, 100}}));
  EXPECT_EQ(recipe_progress_bands(150, 0, 100).back(), (std::pair<double, double>{0, 0}));
  EXPECT_TRUE(recipe_progress_bands(0, 0, 100).empty());
}

}  // namespace
}  // namespace torma::vex
