#include "torma/vex/relational_schema/records/join_keys.h"

#include <gtest/gtest.h>

#include "torma/tests/tool_samples/tool_samples_lib.h"
#include "torma/vex/relational_schema/records/testing_tables.h"

namespace torma::vex {
namespace {

using common::Json;
using testing::data_column;
using testing::FakeTable;
using testing::PRIMARY;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

TEST(JoinKeysTest, UniqueKey) {
  struct Case {
    const char* dtype;
    Json metadata;
    bool unique;
  };
  const std::vector<Case> cases = {
      {"key", {{"unique", true}}, true},          {"categorical", {{"unique", true}}, true},
      {"integer", {{"unique", true}}, true},      {"key", Json::object(), false},
      {"key", {{"unique", false}}, false},        {"text", {{"unique", true}}, false},
      {"low_card_integer", {{"unique", true}}, false},
      {"binary_integer", {{"unique", true}}, false},
  };
  for (const auto& c : cases) {
    auto column = data_column("t", "k", c.dtype);
    for (const auto& [k, v] : c.metadata.items()) (*column->metadata)[k] = v;
    EXPECT_EQ(is_unique_key(*column), c.unique) << c.dtype << " " << c.metadata.dump();
  }
}

TEST(JoinKeysTest, CastsOriginalKeysOfThePrimaryTableOnly) {
  std::vector<std::string> asked;
  TypeCastedColumnExpr caster = [&](const Column& column, const std::string& original_name) {
    asked.push_back(original_name);
    return std::make_pair("CAST(" + original_name + " AS STRING)", column.name() == "a");
  };
  auto make_table = [](const std::string& name) {
    auto table = std::make_shared<FakeTable>(name);
    table->columns["a"] = data_column(name, "a");
    table->columns["b"] = data_column(name, "b");
    table->columns["f"] = Column::create(
        {.dtype = "numeric", .table_name = name, .name = "f",
         .definition = std::make_shared<ColumnDefinition>(Inputs{{"x", "y"}},
                                                          "testonly_samples.SampleExtraTool")});
    return table;
  };

  std::vector<JoinCondition> conditions = {{"a", "x"}, {"b", "y"}, {"f", "z"}, {"missing", "w"}};
  const auto before = conditions;
  cast_primary_table_keys(conditions, *make_table("orders"), caster);
  EXPECT_EQ(conditions, before);
  EXPECT_TRUE(asked.empty());

  const auto* data = conditions.data();
  cast_primary_table_keys(conditions, *make_table(PRIMARY), caster);
  EXPECT_EQ(conditions.data(), data);
  EXPECT_EQ(conditions, (std::vector<JoinCondition>{{"CAST(`QV_PRIMARY_TABLE`.`a` AS STRING)", "x"},
                                                    {"b", "y"}, {"f", "z"}, {"missing", "w"}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"`QV_PRIMARY_TABLE`.`a`", "`QV_PRIMARY_TABLE`.`b`"}));
}

}  // namespace
}  // namespace torma::vex
