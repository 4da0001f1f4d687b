#include "torma/common/enums.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/functions_enum.h"

namespace torma::common {
namespace {

struct NamedSet {
  const char* name;
  TextSet values;
};

const std::vector<NamedSet>& all_enumerations() {
  static const std::vector<NamedSet> sets = {
      {"QVTormaSpecial", QVTormaSpecial::values()},
      {"QVTormaType", QVTormaType::values()},
      {"Relationships", Relationships::values()},
      {"TimeUnit", TimeUnit::values()},
      {"ProgressState", ProgressState::values()},
      {"DataSourceType", DataSourceType::values()},
      {"CredentialTypes", CredentialTypes::values()},
      {"SparkClusterManagerType", SparkClusterManagerType::values()},
      {"FeatureComplexity", FeatureComplexity::values()},
      {"AggregatorOperations", AggregatorOperations::values()},
      {"MetadataKeys", MetadataKeys::values()},
      {"SQLFunctions", SQLFunctions::values()},
  };
  return sets;
}

TEST(Enumerations, MembersAreDistinctNonEmptyTexts) {
  for (const auto& set : all_enumerations()) {
    std::set<std::string_view> seen;
    for (auto text : set.values) {
      EXPECT_FALSE(text.empty()) << set.name;
      EXPECT_TRUE(seen.insert(text).second) << set.name << " repeats " << text;
    }
  }
}

bool is_word(std::string_view text) {
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !text.empty();
}

TEST(Enumerations, NamesWrittenUnquotedAreWordCharacters) {
  // Reserved names go unquoted after "`t`." and into regular expressions; type texts and SQL
  // function names are compared and called as bare words.
  for (const auto& set : {QVTormaSpecial::values(), QVTormaType::values(), SQLFunctions::values(),
                          TimeUnit::values()})
    for (auto text : set) EXPECT_TRUE(is_word(text)) << text;
}

TEST(Enumerations, FixedTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {QVTormaSpecial::TORMA_PRIMARY_TABLE, "QV_PRIMARY_TABLE"},
      {QVTormaType::TEXT, "text"},
      {Relationships::FOREIGN_KEYS, "foreign_keys"},
      {Relationships::TIME_INDEX, "time_index"},
      {Relationships::FK_LEFT_KEYS, "left_keys"},
      {Relationships::FK_RIGHT_KEYS, "right_keys"},
      {MetadataKeys::DATE_FORMAT, "date_format"},
      {FeatureListColumnEnum::name, "name"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(Enumerations, TimeUnitOrderAndValueEqualsName) {
  const std::vector<std::string_view> expected = {"MILLISECOND", "SECOND", "MINUTE",
                                                  "HOUR",        "DAY",    "WEEK",
                                                  "MONTH",       "QUARTER", "YEAR"};
  std::vector<std::string_view> actual(TimeUnit::values().begin(), TimeUnit::values().end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(TimeUnit::QUARTER, "QUARTER");
}

TEST(Enumerations, SecondsPerUnit) {
  const std::vector<std::pair<std::string_view, double>> cases = {
      {"MILLISECOND", 0.001}, {"SECOND", 1},        {"MINUTE", 60},
      {"HOUR", 3600},         {"DAY", 86400},       {"WEEK", 604800},
      {"MONTH", 2592000},     {"QUARTER", 7776000}, {"YEAR", 31536000},
  };
  double previous = 0;
  for (const auto& [unit, seconds] : cases) {
    EXPECT_DOUBLE_EQ(TimeUnitInSeconds::value(unit), seconds) << unit;
    EXPECT_GT(seconds, previous) << unit;  // the declared order runs from finest to coarsest
    previous = seconds;
  }
  EXPECT_DOUBLE_EQ(TimeUnitInSeconds::DAY, TimeUnitInSeconds::value(TimeUnit::DAY));
  for (std::string_view bad : {"day", "", "DAYS"}) {
    try {
      TimeUnitInSeconds::value(bad);
      ADD_FAILURE() << bad;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.message()).find(std::string(bad)), std::string::npos);
    }
  }
}

TEST(Enumerations, TypeGroupsHoldOnlyColumnTypes) {
  EXPECT_TRUE(QVTormaType::INTERNAL_USE.contains(QVTormaType::INTERNAL_CUTOFF));
  // The dummy column is carried by lookups and is no output either way.
  EXPECT_FALSE(QVTormaType::INTERNAL_USE.contains(QVTormaType::INTERNAL_DUMMY));
  EXPECT_FALSE(UnSupportedType::FEATURE_TYPE.contains(QVTormaType::INTERNAL_DUMMY));
  EXPECT_TRUE(UnSupportedType::FEATURE_TYPE.contains(QVTormaType::INTERNAL_CUTOFF));
  for (auto map_type : QVTormaType::COUNT_MAP_TYPES) {
    EXPECT_TRUE(UnSupportedType::FEATURE_TYPE.contains(map_type)) << map_type;
  }
  for (auto partial : QVTormaType::PARTIAL_AGGREGATE_TYPES) {
    EXPECT_FALSE(QVTormaType::NUMERIC_INPUT_TYPES.contains(partial)) << partial;
  }
  EXPECT_FALSE(QVTormaType::INTERNAL_USE.contains(QVTormaType::KEY));
  EXPECT_FALSE(QVTormaType::INTERNAL_USE.contains("internal"));  // membership, not substring
  for (const auto& group :
       {QVTormaType::INTERNAL_USE, QVTormaType::NUMERIC_OUTPUT_TYPES,
        QVTormaType::LOW_CARD_SUMMARIZED_CATEGORICAL_TYPES, UnSupportedType::FEATURE_TYPE,
        QVTormaType::NUMERIC_INPUT_TYPES, QVTormaType::INTEGER_FAMILY_TYPES,
        QVTormaType::PARTIAL_AGGREGATE_TYPES, QVTormaType::RECORD_COUNT_TYPES,
        QVTormaType::COUNT_TYPES, QVTormaType::COUNT_MAP_TYPES,
        QVTormaType::VALUE_COUNTS_INPUT_TYPES, QVTormaType::SCALAR_VALUE_TYPES}) {
    EXPECT_GT(group.size(), 0u);
    for (auto type : group) EXPECT_TRUE(QVTormaType::values().contains(type)) << type;
  }
}

}  // namespace
}  // namespace torma::common
