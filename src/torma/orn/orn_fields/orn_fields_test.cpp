#include "torma/orn/orn_fields/orn_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace torma::orn {
namespace {

struct Member {
  std::string name, text;
};

const std::vector<Member>& members() {
  static const std::vector<Member> all = {
#define TORMA_ORN_FIELD_MEMBER(name, text) {#name, text},
      TORMA_ORN_FIELDS(TORMA_ORN_FIELD_MEMBER)
#undef TORMA_ORN_FIELD_MEMBER
  };
  return all;
}

TEST(OrnFields, TextsAreLowerCaseNamesExceptThePlatformsOwnSpellings) {
  const std::map<std::string, std::string> spelled = {
      {"CV", "CV"},
      {"TVH", "TVH"},
      {"RANDOM_CV", "RandomCV"},
      {"STRATIFIED_CV", "StratifiedCV"},
      {"USER_CV", "UserCV"},
      {"GROUP_CV", "GroupCV"},
      {"OLD_DATE_CV", "DateCV"},
      {"DATETIME_CV", "DatetimeCV"},
      {"KIVO_SCORING_CODE_ONLY", "scoring_code_only"},
      {"OLD_DATETIME_COL", "datetime_col"},
      {"DATETIME_TARGET_COLUMN", "target"},
      {"KIVO_TYPE", "kivo_data_selection_method"},
      {"KIVO_SAMPLING_TYPE", "kivo_data_sampling_method"},
      {"TS_CLUSTERING_BUFFER_DISABLED", "clustering_buffer_disabled"},
      {"EFFECTIVE_FEATURE_DERIVATION_WINDOW", "effective_fdw_window"},
      {"CROSS_SERIES_AGGREGATION", "aggregation_type"},
      {"MONO_INC_FEATURELIST", "monotonic_increasing_featurelist_id"},
      {"MONO_DEC_FEATURELIST", "monotonic_decreasing_featurelist_id"},
      {"INCLUDE_ONLY_MONO_BPS", "only_include_monotonic_blueprints"},
      {"RELATIONSHIP_GRAPHS", "feature_engineering_graphs"},
      {"RELATIONSHIPS_CONFIG_ID", "relationships_configuration_id"},
      {"TORMA_SUPERVISED_COLUMN_CULLING", "quarn_supervised_column_culling"},
      {"TS_EXTERNAL_BASELINE", "catalog_id"},
      {"STOP_AFTER_PARTITIONING", "stop_orn_after_partitioning"},
  };
  ASSERT_EQ(members().size(), 125u);
  std::set<std::string> names, texts;
  std::size_t respelled = 0;
  for (const auto& m : members()) {
    names.insert(m.name);
    texts.insert(m.text);
    std::string lower = m.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const auto it = spelled.find(m.name);
    respelled += it != spelled.end();
    EXPECT_EQ(m.text, it == spelled.end() ? lower : it->second) << m.name;
  }
  EXPECT_EQ(respelled, spelled.size());
  EXPECT_EQ(names.size(), 125u);
  EXPECT_EQ(texts.size(), 124u);  // "target" serves two members
  EXPECT_EQ(members().front().name, "UNSUPERVISED_MODE");
  EXPECT_EQ(members().back().name, "PROJECT_CREATED_FROM_EXPERIMENT_CONTAINER_WORKFLOW");
}

TEST(OrnFields, TheMembersTheJobsRead) {
  EXPECT_EQ(OrnFields::TARGET, OrnFields::DATETIME_TARGET_COLUMN);
  EXPECT_EQ(OrnFields::UNSUPERVISED_MODE, "unsupervised_mode");
  EXPECT_EQ(OrnFields::CV_METHOD, "cv_method");
  EXPECT_EQ(OrnFields::USER_PARTITION_COL, "user_partition_col");
  EXPECT_EQ(OrnFields::CV_HOLDOUT_LEVEL, "cv_holdout_level");
  EXPECT_EQ(OrnFields::TRAINING_LEVEL, "training_level");
  // Compared exactly: a method text differing in case alone is another method.
  EXPECT_NE(OrnFields::USER_CV, "userCV");
  EXPECT_NE(OrnFields::DATETIME_CV, "DateTimeCV");
}

}  // namespace
}  // namespace torma::orn
