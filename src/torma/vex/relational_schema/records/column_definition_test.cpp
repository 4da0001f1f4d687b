#include "torma/vex/relational_schema/records/column_definition.h"

#include <gtest/gtest.h>

#include <functional>

#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::vex {
namespace {

using common::Json;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

const char* const kSum = "testonly_samples.SampleSumAggregator";

Json duration_form(std::int64_t quantity, const char* unit) {
  return Duration::create({quantity, unit}, true).to_dict();
}

TEST(ColumnDefinitionTest, ResolvesToolClassesByPipelineClassName) {
  struct Case {
    std::string classname;
    std::string module;  // empty: resolution fails
    std::string cls;
    std::string error;  // expected message, for ValueError
  };
  const std::vector<Case> cases = {
      {kSum, "torma.pipeline.tools.testonly_samples", "SampleSumAggregator", ""},
      {"testonly_samples.nested.NestedTool", "torma.pipeline.tools.testonly_samples.nested",
       "NestedTool", ""},
      {"testonly_samples.Missing", "", "",
       "No class named torma.pipeline.tools.testonly_samples.Missing in sys.path"},
      {"SampleSumAggregator", "", "",
       "No class named torma.pipeline.tools.SampleSumAggregator in sys.path"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      auto cls = ColumnDefinition::import_tool_class(c.classname);
      EXPECT_EQ(cls->module_path(), c.module) << c.classname;
      EXPECT_EQ(cls->class_name(), c.cls) << c.classname;
    } else {
      try {
        ColumnDefinition::import_tool_class(c.classname);
        ADD_FAILURE() << c.classname << " resolved";
      } catch (const common::ValueError& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
  // Names that do not lead to a tool module never load anything else.
  for (const char* name : {"no_such_module.Tool", "../lib.Tool", "Up.Tool", "testonly_samples..X"}) {
    EXPECT_THROW(ColumnDefinition::import_tool_class(name), common::ImportError) << name;
  }
}

TEST(ColumnDefinitionTest, PlainDefinition) {
  ColumnDefinition a(Inputs{{"t", "c"}});
  ColumnDefinition b(Inputs{{"t", "c"}});
  EXPECT_FALSE(a.classname);
  EXPECT_FALSE(a.join);
  EXPECT_FALSE(a.tool);
  EXPECT_TRUE(a.arguments->empty());
  EXPECT_NE(a.arguments, b.arguments);
  EXPECT_EQ(a.to_dict().dump(),
            R"({"inputs":[["t","c"]],"classname":null,"arguments":{},"join":null})");
}

TEST(ColumnDefinitionTest, KeepsTheCallersArgumentsAndGivesTheToolACopy) {
  auto arguments = std::make_shared<ToolArguments>(
      ToolArguments{{"fdw_meta", Duration::create({-7, "DAY"}, true)}});
  ColumnDefinition def(Inputs{{"child", "amount"}}, kSum, arguments);
  ASSERT_TRUE(def.tool);
  EXPECT_EQ(def.arguments, arguments);
  EXPECT_NE(def.tool->parameters(), arguments);
  EXPECT_EQ(*def.tool->parameters(), *arguments);

  arguments->set("bhg_meta", Json(nullptr));
  EXPECT_TRUE(def.arguments->contains("bhg_meta"));
  const Json form = def.to_dict();
  EXPECT_EQ(form["arguments"]["fdw_meta"], duration_form(-7, "DAY"));
  EXPECT_TRUE(form["arguments"]["bhg_meta"].is_null());
  // to_dict leaves the record's own mapping as it was.
  EXPECT_NE(def.arguments->duration("fdw_meta"), nullptr);
}

TEST(ColumnDefinitionTest, StoredDerivedDefinitionRoundTrips) {
  const Json stored = {
      {"inputs", Json::array({Json::array({"child", "amount"})})},
      {"classname", kSum},
      {"arguments", {{"fdw_meta", duration_form(-30, "DAY")}, {"bhg_meta", duration_form(-1, "DAY")}}},
      {"join", {{"table_name", "child"}, {"left_keys", {"id"}}, {"right_keys", {"parent_id"}},
                {"join_type", "left"}, {"alias", nullptr}}}};
  for (bool validate : {true, false}) {
    auto def = ColumnDefinition::from_dict(stored, validate);
    ASSERT_TRUE(def->tool) << validate;
    EXPECT_EQ(def->tool->get_class_name(), kSum);
    ASSERT_NE(def->arguments->duration("fdw_meta"), nullptr);
    EXPECT_EQ(def->arguments->duration("fdw_meta")->duration(), 30);
    ASSERT_TRUE(def->join);
    EXPECT_EQ(def->join->table_name, "child");
    EXPECT_EQ(def->to_dict(), stored) << validate;
  }
}

TEST(ColumnDefinitionTest, CatalogCheckFailureStopsTheDefinition) {
  const std::string cls = "<class 'torma.pipeline.tools.testonly_samples.SampleSumAggregator'>";
  struct Case {
    const char* what;
    ToolArguments arguments;
    std::string message;
    bool via_dict = true;  // a stored window is read as a Duration dict form first
  };
  const std::vector<Case> cases = {
      {"missing window", {}, cls + ": fdw_meta: is required"},
      {"window of the wrong kind", {{"fdw_meta", Json("30 days")}},
       cls + ": fdw_meta: {0: value is not Duration, 1: value should be None}", false},
      {"gap of the wrong kind", {{"fdw_meta", Json(nullptr)}, {"bhg_meta", Json(false)}},
       cls + ": bhg_meta: {0: value is not Duration, 1: value should be None}"},
      {"unknown argument", {{"fdw_meta", Json(nullptr)}, {"size", Json(3)}},
       cls + ": size: is not allowed"},
  };
  for (const auto& c : cases) {
    // Once from a stored dict form, once built directly.
    const Json stored = {{"inputs", Json::array({Json::array({"child", "amount"})})},
                         {"classname", kSum}, {"arguments", c.arguments.to_json()}, {"join", nullptr}};
    const std::vector<std::function<void()>> builds = {
        [&] { ColumnDefinition::from_dict(stored, false); },
        [&] {
          ColumnDefinition(Inputs{{"child", "amount"}}, kSum,
                           std::make_shared<ToolArguments>(c.arguments));
        }};
    for (const auto& build : builds) {
      if (&build == &builds.front() && !c.via_dict) continue;
      common::LogCapture capture("torma.pipeline.tool");
      try {
        build();
        ADD_FAILURE() << c.what << ": accepted";
      } catch (const common::InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), c.message) << c.what;
      }
      const auto records = capture.records();
      ASSERT_EQ(records.size(), 1u) << c.what;
      EXPECT_EQ(records[0].message, "Catalog check failed");
      EXPECT_EQ(records[0].level, common::ERROR);
      EXPECT_EQ(records[0].extras, (Json{{"class", cls}}));
    }
  }
}

TEST(ColumnDefinitionTest, FromDictNeedsAllFourKeys) {
  const Json complete = {{"inputs", Json::array({Json::array({"t", "c"})})}, {"classname", nullptr},
                         {"arguments", Json::object()}, {"join", nullptr}};
  for (const char* key : {"arguments", "inputs", "classname", "join"}) {
    Json data = complete;
    data.erase(key);
    try {
      ColumnDefinition::from_dict(data, false);
      ADD_FAILURE() << key;
    } catch (const common::KeyError& e) {
      EXPECT_EQ(e.message(), std::string("'") + key + "'");
    }
    EXPECT_THROW(ColumnDefinition::from_dict(data, true), common::DataError) << key;
  }
}

TEST(ColumnDefinitionTest, CloneKeepsSharingInsideTheCopy) {
  auto shared = std::make_shared<ToolArguments>(ToolArguments{{"fdw_meta", Json(nullptr)}});
  auto first = std::make_shared<ColumnDefinition>(Inputs{{"c", "a"}}, kSum, shared);
  auto second = std::make_shared<ColumnDefinition>(Inputs{{"c", "b"}}, kSum, shared);
  CloneMemo memo;
  auto first_copy = first->clone(memo);
  auto second_copy = second->clone(memo);
  EXPECT_EQ(first_copy->arguments, second_copy->arguments);
  EXPECT_NE(first_copy->arguments, shared);
  ASSERT_TRUE(first_copy->tool);
  EXPECT_NE(first_copy->tool, first->tool);
  EXPECT_EQ(*first_copy->tool->parameters(), *first->tool->parameters());
  EXPECT_EQ(first_copy->tool->get_class_name(), kSum);
  first_copy->arguments->set("bhg_meta", Json(nullptr));
  EXPECT_FALSE(shared->contains("bhg_meta"));
}

// One truth test serves stored flags, settings and tool arguments alike.
TEST(TruthTest, PythonTruthOfValues) {
  const std::vector<std::pair<Json, bool>> cases = {
      {nullptr, false},      {false, false},       {true, true},
      {0, false},            {0u, false},          {0.0, false},
      {-0.5, true},          {7u, true},           {"", false},
      {"0", true},           {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& [value, truth] : cases) {
    EXPECT_EQ(json_truth(value), truth) << value.dump();
    EXPECT_EQ(is_truthy(ArgumentValue(value)), truth) << value.dump();
  }
  EXPECT_TRUE(is_truthy(ArgumentValue(Duration::create({0, "DAY"}))));
}

}  // namespace
}  // namespace torma::vex
