#include "torma/pipeline/tool/class_names.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::pipeline {
namespace {

using common::Json;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

TEST(ClassNamesTest, ResolvesStoredClassNamesOrGivesNone) {
  struct Case {
    const char* classname;
    const char* cls;  // null: none
  };
  const std::vector<Case> cases = {
      {"testonly_samples.SampleSumAggregator", "SampleSumAggregator"},
      {"testonly_samples.nested.NestedTool", "NestedTool"},
      {"testonly_samples.Missing", nullptr},
      {"no_such_module.Tool", nullptr},
      {"NoDot", nullptr},
      {".Tool", nullptr},
      {"../../x.Tool", nullptr},
  };
  for (const auto& c : cases) {
    auto cls = _get_class_by_pipeline_name(c.classname);
    if (c.cls) {
      ASSERT_TRUE(cls) << c.classname;
      EXPECT_EQ(cls->class_name(), c.cls);
    } else {
      EXPECT_FALSE(cls) << c.classname;
    }
  }
}

TEST(ClassNamesTest, FixRecordsByVersion) {
  const Json fixes = {
      {"old.Tool",
       Json::array({Json{{"before_version", "2.0.0"}, {"verbose_name", "Old name"}},
                    Json{{"verbose_name", "Any version"}}})},
      {"first.Tool", Json::array({Json{{"verbose_name", "First"}},
                                  Json{{"before_version", "9.0.0"}, {"verbose_name", "Hidden"}}})}};
  struct Case {
    const char* classname;
    std::optional<std::string> version;
    std::optional<std::string> verbose_name;
  };
  const std::vector<Case> cases = {
      {"old.Tool", "1.9.9", "Old name"},       {"old.Tool", "2.0", "Old name"},
      {"old.Tool", "1.2", "Old name"},         {"old.Tool", "2.0.0", "Any version"},
      {"old.Tool", "2.0.0.7", "Any version"},  {"old.Tool", std::nullopt, std::nullopt},
      {"first.Tool", "1.0.0", "First"},        {"other.Tool", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = _get_fix_record(c.classname, c.version, fixes);
    if (c.verbose_name) {
      ASSERT_TRUE(record) << c.classname << " " << c.version.value_or("none");
      EXPECT_EQ(record->at("verbose_name"), *c.verbose_name);
    } else {
      EXPECT_FALSE(record) << c.classname;
    }
  }
  EXPECT_THROW(_get_fix_record("old.Tool", "1.x.0", fixes), common::ValueError);
  EXPECT_FALSE(_get_fix_record("old.Tool", "1.x.0"));  // no fix records in the product
}

TEST(ClassNamesTest, ToolTexts) {
  const Json fixes = {
      {"renamed.Tool", Json::array({Json{{"verbose_name", " Kept as is "}}})},
      {"moved.Tool", Json::array({Json{{"current_location", "testonly_samples.SampleSumAggregator"}}})},
      {"broken.Tool", Json::array({Json{{"short_description", "only this"}}})}};
  EXPECT_EQ(get_tool_verbose_name("testonly_samples.SampleSumAggregator", std::nullopt), "Sum");
  EXPECT_EQ(get_tool_short_description("testonly_samples.SampleSumAggregator", "1.0.0"),
            "Sum of the values");
  EXPECT_FALSE(get_tool_verbose_name("testonly_samples.SampleExtraTool", std::nullopt));
  EXPECT_FALSE(get_tool_verbose_name("no_such_module.Tool", std::nullopt));
  EXPECT_EQ(get_tool_verbose_name("renamed.Tool", "1.0.0", fixes), " Kept as is ");
  EXPECT_EQ(get_tool_short_description("moved.Tool", "1.0.0", fixes), "Sum of the values");
  EXPECT_THROW(get_tool_verbose_name("broken.Tool", "1.0.0", fixes), common::KeyError);
}

}  // namespace
}  // namespace torma::pipeline
