#include "torma/vex/armory/armory.h"

#include <gtest/gtest.h>

#include <map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"

namespace torma::vex {
namespace {

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

std::vector<std::string> names(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    if (t->module_path() == "torma.pipeline.tools.testonly_samples") out.push_back(t->class_name());
  }
  return out;
}

// Switches off the classes named in `off`; counts the questions; fails for `broken`.
class Board final : public ToolSwitchboard {
 public:
  std::set<std::string> off;
  std::string broken;
  mutable std::map<std::string, int> asked;
  common::Json is_tool_switched_on(const ToolClassInfoPtr& tool) const override {
    ++asked[tool->class_name()];
    if (tool->class_name() == broken) throw common::KeyError("'enable_broken'");
    // Truth of the value decides, not its type.
    return off.contains(tool->class_name()) ? common::Json(0) : common::Json("yes");
  }
};

const std::string kBasic(common::FeatureComplexity::BASIC), kModerate(common::FeatureComplexity::MODERATE);

TEST(ArmoryTest, OffersToolsOfAnAllowedComplexity) {
  struct Case {
    std::optional<std::vector<std::string>> complexity;
    const char* type;
    std::vector<std::string> transformers;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "numeric", {"SamplePostTransformer"}},
      {std::vector<std::string>{kBasic, kModerate}, "numeric", {"SamplePostTransformer", "SampleScaleTransformer"}},
      {std::vector<std::string>{kModerate}, "integer", {"SampleScaleTransformer"}},
      {std::vector<std::string>{}, "numeric", {}},
      // A type nobody registers still gets the tools of every type.
      {std::nullopt, "no such type", {"SamplePostTransformer"}},
  };
  for (const auto& c : cases) {
    const Armory armory(c.complexity);
    EXPECT_EQ(names(armory.get_transformers(c.type)), c.transformers) << c.type;
    EXPECT_EQ(names(armory.get_transformers(c.type)), c.transformers) << "asked twice";
  }
  const Armory armory;
  EXPECT_EQ(armory.feature_complexity(), std::vector<std::string>{kBasic});
  EXPECT_EQ(names(armory.get_aggregators("numeric")),
            (std::vector<std::string>{"SampleRollingAggregator", "SampleSumAggregator",
                                      "SampleUntimedRollingAggregator"}));
  EXPECT_EQ(names(armory.get_extra("text")), std::vector<std::string>{"SampleExtraTool"});
  EXPECT_EQ(&armory.armory(), &pipeline::ToolRegistry::instance());
}

TEST(ArmoryTest, SettingsAreAskedOnlyAboutToolsOfAnAllowedComplexity) {
  auto board = std::make_shared<Board>();
  board->off = {"SampleSumAggregator"};
  const Armory armory(std::nullopt, board);
  EXPECT_EQ(names(armory.get_aggregators("numeric")),
            (std::vector<std::string>{"SampleRollingAggregator", "SampleUntimedRollingAggregator"}));
  EXPECT_EQ(names(armory.get_transformers("numeric")), std::vector<std::string>{"SamplePostTransformer"});
  EXPECT_FALSE(board->asked.contains("SampleScaleTransformer"));  // moderate, not allowed

  // The settings filter alone keeps the complexity out of it.
  const auto all = pipeline::ToolRegistry::instance().get_transformers("numeric");
  EXPECT_EQ(names(armory.filter_with_quarn_settings(all)),
            (std::vector<std::string>{"SamplePostTransformer", "SampleScaleTransformer"}));
  EXPECT_EQ(names(armory.filter_with_feature_complexity(all)), std::vector<std::string>{"SamplePostTransformer"});

  // Their errors propagate.
  board->broken = "SamplePostTransformer";
  EXPECT_THROW(armory.get_transformers("numeric"), common::KeyError);
  // Without settings there is nobody to ask.
  EXPECT_THROW(Armory().filter_with_quarn_settings(all), common::AssertionFailure);
}

}  // namespace
}  // namespace torma::vex
