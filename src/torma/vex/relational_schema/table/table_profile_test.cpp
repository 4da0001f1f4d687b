#include "torma/vex/relational_schema/table/table_profile.h"

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;

using table_testing::days;
using table_testing::RecordingProgress;

// Three columns: an id, a timestamp with one missing value and a text.
engine::DataFrame events(const engine::SQLContext& context) {
  return context.sql(
      "SELECT * FROM (VALUES (1, TIMESTAMP '2024-01-01 10:00:00', 'a'),"
      " (2, TIMESTAMP '2024-01-01 10:00:00', 'b'), (3, NULL, 'a'),"
      " (4, TIMESTAMP '2024-01-03 10:00:00', 'c')) t(id, ts, label)");
}

TEST(CreateTable, BuildsTheRecordFromTheData) {
  engine::SQLContext context;
  RecordingProgress progress;
  TableProfileArgs args;
  args.time_index = std::vector<std::string>{"ts", "%Y-%m-%d"};
  args.time_index_size = 172800.0;
  args.is_pushdown_possible = true;
  args.is_user_defined_table = true;
  args.progress = &progress;
  args.progress_start = 10;
  args.progress_step = 2;
  args.cutoff_rounding = days(1);
  const TablePtr table = create_table(events(context), 4, "events", args);

  EXPECT_EQ(table->name, "events");
  EXPECT_EQ(table->columns->keys(), (std::vector<std::string>{"id", "ts", "label"}));
  for (const auto& [name, column] : *table->columns) {
    EXPECT_EQ(column->definition->inputs, (Inputs{{"events", name}})) << name;
    EXPECT_TRUE(column->is_original()) << name;
    EXPECT_FALSE(column->metadata->contains(std::string(common::MetadataKeys::EDA_METADATA)));
  }
  const Json& ts = *table->columns->at("ts")->metadata;
  EXPECT_EQ(table->columns->at("ts")->dtype, common::QVTormaType::DATETIME);
  // Distinct values of the sample with the missing value counted as one of them.
  EXPECT_EQ(ts.at("nunique"), 3);
  EXPECT_TRUE(ts.contains("median"));

  EXPECT_EQ(*table->metadata, (Json{{"row_count", 4},
                                    {"date_range_seconds", 172800.0},
                                    {"pushdown_flag", true},
                                    {"catstats_pairs", Json::array()}}));
  EXPECT_EQ(table->cutoff_rounding, days(1));
  EXPECT_EQ(table->is_user_defined_table, true);
  EXPECT_FALSE(table->raw_table_name.has_value());

  ASSERT_EQ(progress.reports.size(), 3u);
  const std::vector<double> percents{12, 14, 16};
  const std::vector<std::string> names{"id", "ts", "label"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(progress.reports[i].state, common::ProgressState::TYPE_DETECTION);
    EXPECT_DOUBLE_EQ(progress.reports[i].percent, percents[i]);
    EXPECT_EQ(progress.reports[i].message, "Detecting column type: events." + names[i]);
  }
}

TEST(CreateTable, GapsCollapseToOneWhenTheyAgree) {
  struct Case {
    std::string title;
    TableGap bhg;
    bool is_rqa;
    bool expect_list;
    std::optional<Duration> column_gap;
  };
  const std::vector<Case> cases = {
      {"no gap", std::monostate{}, false, false, std::nullopt},
      {"one gap", days(-2), false, false, days(-2)},
      {"two equal gaps", GapList{days(-2), days(-2)}, false, false, std::nullopt},
      {"two different gaps", GapList{days(-2), days(-3)}, false, true, std::nullopt},
      {"equal gaps in an assessment", GapList{days(-2), days(-2)}, true, true, std::nullopt},
  };
  engine::SQLContext context;
  for (const auto& c : cases) {
    TableProfileArgs args;
    args.bhg = c.bhg;
    args.is_rqa = c.is_rqa;
    args.fdw_windows = std::vector<Duration>{days(-30), days(-7)};
    const TablePtr table = create_table(events(context), 4, "events", args);
    EXPECT_EQ(is_gap_list(table->bhg), c.expect_list) << c.title;
    if (c.title == "two equal gaps") {
      EXPECT_EQ(std::get<Duration>(table->bhg), days(-2));
    }
    EXPECT_EQ(table->columns->at("id")->bhg, c.column_gap) << c.title;
    EXPECT_EQ(table->fdw_windows, (std::vector<Duration>{days(-30), days(-7)})) << c.title;
  }
}

TEST(CreateTable, AdditionalWindowsNeedATimeIndex) {
  engine::SQLContext context;
  TableProfileArgs args;
  args.fdw_windows = std::vector<Duration>{days(-30)};
  args.search_additional_fdws = true;
  const TablePtr without = create_table(events(context), 4, "events", args);
  EXPECT_EQ(without->fdw_windows, std::vector<Duration>{days(-30)});

  args.time_index = std::vector<std::string>{"ts", "%Y-%m-%d"};
  const TablePtr with = create_table(events(context), 4, "events", args);
  ASSERT_TRUE(with->fdw_windows.has_value());
  EXPECT_GT(with->fdw_windows->size(), 1u);
  EXPECT_NE(std::find(with->fdw_windows->begin(), with->fdw_windows->end(), days(-30)),
            with->fdw_windows->end());
}

TEST(CreateTable, ProfilingMetadataIsKeptPerColumn) {
  engine::SQLContext context;
  TableProfileArgs args;
  args.table_metadata = Json::parse(R"({
      "columns": [{"name": "label"}, {"name": "id"}],
      "typeConvert": {"label": null, "id": null},
      "var_types": ["C", "Q"]})");
  const TablePtr table = create_table(events(context), 4, "events", args);
  const std::string key(common::MetadataKeys::EDA_METADATA);
  EXPECT_EQ(table->columns->at("label")->metadata->at(key).at("var_types"), "C");
  EXPECT_EQ(table->columns->at("id")->metadata->at(key).at("var_types"), "Q");
  EXPECT_FALSE(table->columns->at("ts")->metadata->contains(key));
}

TEST(CreateTable, LargestValueCountIsScaledToTheFullTable) {
  struct Case {
    std::string title;
    std::string sql;
    std::int64_t row_count;  // as the caller knows it: above the sample size, a sample is drawn
    double max_valcount;
  };
  const std::vector<Case> cases = {
      {"whole table", "SELECT * FROM (VALUES (1), (1), (2), (3)) t(id)", 4, 2.0},
      // Every sampled row holds the one value: the count scales back to the full table.
      {"sampled table", "SELECT 1 AS id FROM range(30) t(i)", 150000, 150000.0},
      {"empty sample", "SELECT 1 AS id FROM range(0) t(i)", 0, 0.0},
  };
  engine::SQLContext context;
  for (const auto& c : cases) {
    auto foreign_keys = std::make_shared<ForeignKeys>();
    (*foreign_keys)["other"].insert(std::make_shared<Relationship>(
        std::vector<std::string>{"id"}, std::vector<std::string>{"id"},
        std::string(common::Relationships::FK_LOOKUP_RELATION), false));
    TableProfileArgs args;
    args.foreign_keys = foreign_keys;
    const TablePtr table = create_table(context.sql(c.sql), c.row_count, "t", args);
    const Column& id = *table->columns->at("id");
    EXPECT_EQ(id.dtype, common::QVTormaType::KEY) << c.title;
    EXPECT_DOUBLE_EQ(id.metadata->at("max_valcount").get<double>(), c.max_valcount) << c.title;
    EXPECT_EQ(table->metadata->at("row_count"), c.row_count) << c.title;
  }
}

}  // namespace
}  // namespace torma::vex
