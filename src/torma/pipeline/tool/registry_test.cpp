#include "torma/pipeline/tool/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "torma/common/error.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::pipeline {
namespace {

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

// The classes of the sample module (others may have been loaded by earlier tests of the
// same process: a build registers every tool class loaded by then).
std::vector<std::string> names(const ToolClassSet& classes) {
  std::vector<std::string> out;
  for (const auto& cls : classes) {
    if (cls->module_path() == "torma.pipeline.tools.testonly_samples") out.push_back(cls->class_name());
  }
  return out;
}

TEST(ToolRegistryTest, IndexesTheToolModulesOfTheLibraryFolder) {
  auto& registry = ToolRegistry::instance();
  EXPECT_EQ(&ToolRegistry::instance(), &registry);
  // A module named below another one is no module of the folder itself.
  EXPECT_EQ(registry.tool_modules(),
            std::vector<std::string>{"torma.pipeline.tools.testonly_samples"});
  struct Case {
    const char* kind;
    const char* type;
    std::vector<std::string> classes;
  };
  const std::vector<Case> cases = {
      {"transformer", "numeric", {"SamplePostTransformer", "SampleScaleTransformer"}},
      {"transformer", "integer", {"SamplePostTransformer", "SampleScaleTransformer"}},
      {"transformer", "text", {"SamplePostTransformer"}},
      {"transformer", "ALL", {"SamplePostTransformer"}},
      {"aggregator", "numeric",
       {"SampleRollingAggregator", "SampleSumAggregator", "SampleUntimedRollingAggregator"}},
      {"aggregator", "text", {"SampleRollingAggregator", "SampleUntimedRollingAggregator"}},
      {"extra", "numeric", {"SampleExtraTool"}},
  };
  for (const auto& c : cases) {
    const std::string kind = c.kind;
    const auto found = kind == "transformer"  ? registry.get_transformers(c.type)
                       : kind == "aggregator" ? registry.get_aggregators(c.type)
                                              : registry.get_extra(c.type);
    EXPECT_EQ(names(found), c.classes) << c.kind << " " << c.type;
  }
  EXPECT_EQ(names(registry.get_all_tools()),
            (std::vector<std::string>{"SampleExtraTool", "SamplePostTransformer",
                                      "SampleRollingAggregator", "SampleScaleTransformer",
                                      "SampleSumAggregator", "SampleUntimedRollingAggregator"}));

  // A result belongs to its caller.
  auto mine = registry.get_transformers("numeric");
  mine.clear();
  EXPECT_EQ(registry.get_transformers("numeric").size(), 2u);
}

TEST(ToolRegistryTest, RegistersEveryToolClassLoadedWhenItIsBuilt) {
  ToolModules::load("torma.pipeline.tools.testonly_samples.nested");
  ToolRegistry registry([] { return std::vector<std::string>{}; });
  registry.build();
  const auto extra = registry.get_extra("numeric");
  EXPECT_TRUE(std::any_of(extra.begin(), extra.end(),
                          [](const auto& cls) { return cls->class_name() == "NestedTool"; }));
  EXPECT_EQ(registry.tool_modules(), std::vector<std::string>{});
}

TEST(ToolRegistryTest, AFailedBuildIsNotRetriedAndKeepsFailing) {
  int listed = 0;
  ToolRegistry registry([&] {
    ++listed;
    return std::vector<std::string>{"torma.pipeline.tools.testonly_absent",
                                    "torma.pipeline.tools.testonly_samples"};
  });
  std::string first;
  try {
    registry.build();
    ADD_FAILURE() << "the build must fail";
  } catch (const common::ImportError& e) {
    first = e.what();
  }
  // Every later build raises the same error again instead of offering an empty catalogue.
  for (int i = 0; i < 2; ++i) {
    try {
      registry.build();
      ADD_FAILURE() << "a later build must fail too";
    } catch (const common::ImportError& e) {
      EXPECT_EQ(e.what(), first);
    }
  }
  EXPECT_EQ(listed, 1);
  EXPECT_FALSE(registry.tool_modules());
  EXPECT_TRUE(registry.get_all_tools().empty());
  EXPECT_TRUE(registry.get_transformers("numeric").empty());
}

TEST(ToolRegistryTest, RegisterClassesFilesUnderEachTypeOrAll) {
  std::map<std::string, ToolClassSet> kinds;
  const auto& classes = ToolModules::load("torma.pipeline.tools.testonly_samples");
  ToolRegistry::_register_classes(kinds, classes);
  ToolRegistry::_register_classes(kinds, classes);
  EXPECT_EQ(kinds.size(), 3u);
  EXPECT_EQ(names(kinds["integer"]), std::vector<std::string>{"SampleScaleTransformer"});
  EXPECT_EQ(kinds["ALL"].size(), 4u);
}

}  // namespace
}  // namespace torma::pipeline
