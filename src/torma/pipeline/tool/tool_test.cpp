#include "torma/pipeline/tool/tool.h"

#include <gtest/gtest.h>

#include "torma/common/exceptions.h"
#include "torma/common/utils.h"
#include "torma/pipeline/tool/registry.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::pipeline {
namespace {

using common::Json;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

// A minimal table for the tool operations.
struct Table final : TableInterface {
  std::string name;
  bool grouped = false;
  std::optional<std::vector<std::string>> time_index;
  std::optional<std::string> raw_table_name;
  std::map<std::string, ColumnPtr> columns;
  Table(std::string n, bool g = false) : name(std::move(n)), grouped(g) {}
  const std::string& table_name() const override { return name; }
  ColumnPtr find_column(const std::string& key) const override {
    auto it = columns.find(key);
    return it == columns.end() ? nullptr : it->second;
  }
  bool has_group_by() const override { return grouped; }
  const std::optional<std::vector<std::string>>& table_time_index() const override { return time_index; }
  const std::optional<std::string>& table_raw_table_name() const override { return raw_table_name; }
};
using Tables = std::map<std::string, std::shared_ptr<Table>>;

const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

ColumnPtr data_column(const std::string& table, const std::string& name, const std::string& dtype) {
  return Column::create({.dtype = dtype, .table_name = table, .name = name,
                         .definition = std::make_shared<vex::ColumnDefinition>(vex::Inputs{{table, name}})});
}

ToolClassInfoPtr sample(const std::string& name) {
  return ToolModules::import_tool_class("testonly_samples." + name);
}

vex::Duration days(std::int64_t n) { return vex::Duration::create({-n, "DAY"}, true); }

// A tool defined outside the tools package.
class LocalTool : public Tool {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>&) const override {
    return "1";
  }
};

TEST(ToolTest, ConstructionChecksTheCatalog) {
  auto extra = sample("SampleExtraTool");
  auto tool = extra->create();
  EXPECT_TRUE(tool->parameters()->empty());
  EXPECT_EQ(tool->repr(), "SampleExtraTool {}");
  {
    common::LogCapture capture("torma.pipeline.tool");
    EXPECT_THROW(extra->create(ToolArguments{{"x", Json(1)}}), common::InvalidArgumentError);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Catalog check failed"});
  }
  // The mapping given is kept as it is: defaults of the catalog do not enter it.
  auto scale = sample("SampleScaleTransformer");
  auto arguments = std::make_shared<ToolArguments>(ToolArguments{{"factor", Json(3)}});
  auto scaled = scale->create(arguments);
  EXPECT_EQ(scaled->parameters(), arguments);
  EXPECT_FALSE(scaled->parameters()->contains("mode"));
  EXPECT_EQ(scaled->repr(), "SampleScaleTransformer {'factor': 3}");
  EXPECT_THROW(scale->create(ToolArguments{{"factor", Json(1)}, {"mode", Json("cubic")}}),
               common::InvalidArgumentError);
}

TEST(ToolTest, PipelineClassNames) {
  struct Case {
    std::string module, cls, expected;
  };
  const std::vector<Case> cases = {
      {"torma.pipeline.tools.counts", "RecordCountAggregator", "counts.RecordCountAggregator"},
      {"torma.pipeline.tools.sub.module", "T", "sub.module.T"},
      {"torma.tests.elsewhere", "T", "torma.tests.elsewhere.T"},
      {"x.torma.pipeline.tools.y", "T", "x.y.T"},
  };
  for (const auto& c : cases) {
    auto cls = std::make_shared<ToolClassOf<LocalTool>>(c.module, c.cls);
    EXPECT_EQ(cls->create()->get_class_name(), c.expected) << c.module;
    EXPECT_EQ(cls->repr(), "<class '" + c.module + "." + c.cls + "'>");
  }
  EXPECT_EQ(sample("SampleSumAggregator")->pipeline_class_name(), "testonly_samples.SampleSumAggregator");
}

TEST(ToolTest, ClassLevelOperations) {
  auto scale = sample("SampleScaleTransformer");
  Table table("orders");
  auto column = data_column("orders", "amount", "numeric");
  EXPECT_EQ(scale->get_parameters(table, *column, "cut").to_json(), (Json{{"factor", 2.0}}));
  auto extra = sample("SampleExtraTool");
  EXPECT_TRUE(extra->validate(table, *column, "cut"));
  auto first = extra->get_parameters(table, *column, "cut");
  first.set("x", Json(1));
  EXPECT_TRUE(extra->get_parameters(table, *column, "cut").empty());
  EXPECT_EQ(sample("SampleSumAggregator")->get_short_description(), "  Sum of the values  ");
  EXPECT_FALSE(extra->get_verbose_name());
  EXPECT_EQ(scale->attributes().complexity, common::FeatureComplexity::MODERATE);
}

TEST(ToolTest, KindsValidateWhereTheyApply) {
  Table plain("orders"), grouped("orders_agg", true), primary(PRIMARY);
  auto original = data_column("orders", "a", "numeric");
  auto original_primary = data_column(PRIMARY, "a", "numeric");
  auto tool_def = [](const std::string& t) {
    return std::make_shared<vex::ColumnDefinition>(vex::Inputs{{t, "a"}}, "testonly_samples.SampleExtraTool");
  };
  auto derived = Column::create({.dtype = "numeric", .table_name = "orders", .name = "d", .definition = tool_def("orders")});
  auto derived_primary = Column::create({.dtype = "numeric", .table_name = PRIMARY, .name = "d", .definition = tool_def(PRIMARY)});
  struct Case {
    const char* cls;
    const TableInterface* table;
    ColumnPtr column;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"SampleSumAggregator", &grouped, original, true},
      {"SampleSumAggregator", &plain, original, false},
      {"SampleRollingAggregator", &grouped, derived, true},
      {"SampleScaleTransformer", &plain, original, true},
      {"SampleScaleTransformer", &plain, derived, false},
      {"SampleScaleTransformer", &primary, original_primary, false},
      {"SamplePostTransformer", &primary, derived_primary, true},
      {"SamplePostTransformer", &primary, original_primary, false},
      {"SamplePostTransformer", &plain, derived, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample(c.cls)->validate(*c.table, *c.column, "cut"), c.valid)
        << c.cls << " " << c.column->table_name << "." << c.column->name();
  }
}

TEST(ToolTest, DerivedColumnsOfThePlainKinds) {
  Table orders("orders");
  Tables tables;
  auto a = data_column("orders", "a", "numeric");
  auto b = data_column("orders", "b", "integer");
  auto t = data_column("orders", "t", "text");
  auto scale = sample("SampleScaleTransformer")->create(ToolArguments{{"factor", Json(2)}});
  const vex::MappingTables lookup(tables);

  auto columns = scale->get_columns(orders, {a, b}, lookup);
  ASSERT_EQ(columns.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& input = i == 0 ? a : b;
    EXPECT_EQ(columns[i]->safe_name, input->safe_fullname() + " (scaled)");
    EXPECT_EQ(columns[i]->name(), input->fullname() + " (scaled)");
    EXPECT_EQ(columns[i]->dtype, "numeric");
    EXPECT_EQ(columns[i]->definition->inputs, (vex::Inputs{{"orders", input->name()}}));
    EXPECT_EQ(columns[i]->definition->classname, "testonly_samples.SampleScaleTransformer");
    EXPECT_EQ(columns[i]->definition->arguments, scale->parameters());
  }
  try {
    scale->get_columns(orders, {a, t}, lookup);
    FAIL() << "text accepted";
  } catch (const common::ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid type: text (expected {'integer', 'numeric'})");
  }
  EXPECT_TRUE(scale->get_columns(orders, {}, lookup).empty());

  // Every type is accepted without valid_input_types; name and type are the input's.
  auto extra = sample("SampleExtraTool")->create();
  auto copied = extra->get_columns(orders, {t}, lookup);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0]->dtype, "text");
  EXPECT_EQ(copied[0]->safe_name, t->safe_fullname());
}

TEST(ToolTest, AggregatorsCarryWindowAndGap) {
  Table agg("orders_agg", true);
  agg.raw_table_name = "orders";
  auto input = data_column("orders", "total", "numeric");
  input->bhg = days(2);
  Tables tables;
  const vex::MappingTables lookup(tables);
  const std::string name = input->safe_fullname();
  const std::string window = common::hex_encode_fdw_name(vex::get_fdw_string(days(30), std::nullopt));
  const std::string window_gap = common::hex_encode_fdw_name(vex::get_fdw_string(days(30), days(1)));
  struct Case {
    const char* what;
    ToolArguments arguments;
    std::string name;
    std::optional<vex::Duration> fdw, bhg;
  };
  const std::vector<Case> cases = {
      {"no window", {{"fdw_meta", Json(nullptr)}}, name + " (sum)", std::nullopt, days(2)},
      {"gap without window", {{"fdw_meta", Json(nullptr)}, {"bhg_meta", days(1)}}, name + " (sum)",
       std::nullopt, days(1)},
      {"window", {{"fdw_meta", days(30)}}, name + " (" + window + " sum)", days(30), days(2)},
      {"window, null gap", {{"fdw_meta", days(30)}, {"bhg_meta", Json(nullptr)}},
       name + " (" + window + " sum)", days(30), days(2)},
      {"window and gap", {{"fdw_meta", days(30)}, {"bhg_meta", days(1)}},
       name + " (" + window_gap + " sum)", days(30), days(1)},
  };
  for (const auto& c : cases) {
    auto tool = sample("SampleSumAggregator")->create(c.arguments);
    auto columns = tool->get_columns(agg, {input}, lookup);
    ASSERT_EQ(columns.size(), 1u) << c.what;
    const auto& column = columns[0];
    EXPECT_EQ(column->safe_name, c.name) << c.what;
    EXPECT_EQ(column->fdw, c.fdw) << c.what;
    EXPECT_EQ(column->bhg, c.bhg) << c.what;
    EXPECT_EQ(column->table_name, "orders_agg") << c.what;
    EXPECT_EQ(column->raw_table_name, "orders") << c.what;
    EXPECT_EQ(column->definition->arguments, tool->parameters()) << c.what;
    ASSERT_TRUE(column->definition->tool) << c.what;
    EXPECT_NE(column->definition->tool, tool) << c.what;
  }
  EXPECT_THROW(sample("SampleSumAggregator")->create(ToolArguments{}), common::InvalidArgumentError);
}

TEST(ToolTest, RollingAggregatorsNeedATimeIndex) {
  Table agg("orders_agg", true);
  Tables tables{{"orders", std::make_shared<Table>("orders")}};
  const vex::MappingTables lookup(tables);
  auto input = data_column("orders", "v", "numeric");
  const ToolArguments window{{"fdw_meta", days(7)}};
  struct Case {
    std::optional<std::vector<std::string>> time_index;
    const char* cls;
    std::size_t columns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "SampleRollingAggregator", 0},
      {std::vector<std::string>{}, "SampleRollingAggregator", 0},
      {std::vector<std::string>{"ts"}, "SampleRollingAggregator", 1},
      {std::nullopt, "SampleUntimedRollingAggregator", 1},
  };
  for (const auto& c : cases) {
    tables["orders"]->time_index = c.time_index;
    auto tool = sample(c.cls)->create(window);
    EXPECT_TRUE(tool->is_rolling_aggregator());
    EXPECT_FALSE(tool->is_identity());
    EXPECT_EQ(tool->get_columns(agg, {input}, lookup).size(), c.columns) << c.cls;
  }
  EXPECT_THROW(sample("SampleRollingAggregator")->create(window)->get_columns(agg, {}, lookup),
               common::IndexError);
}

}  // namespace
}  // namespace torma::pipeline
