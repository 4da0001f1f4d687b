#include "torma/pipeline/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"

namespace torma::pipeline {
namespace {

using common::Json;

// A schema that is its dict form, enough to see what the pipeline hands to and takes from it.
class DictSchema : public PipelineSchema {
 public:
  explicit DictSchema(Json data) : data_(std::move(data)) {}
  Json to_dict() const override { return data_; }

 private:
  Json data_;
};

std::shared_ptr<PipelineSchema> read_dict_schema(const Json& data) {
  return std::make_shared<DictSchema>(data);
}

Json schema_dict() {
  return Json::parse(R"({"tables": {"QV_PRIMARY_TABLE": {"name": "QV_PRIMARY_TABLE",
                                                          "foreign_keys": {}}}})");
}

TEST(PipelineTest, DictFormHoldsTheRecordInAFixedKeyOrder) {
  Pipeline pipeline("y", std::nullopt, std::make_shared<DictSchema>(schema_dict()), {"b", "a"},
                    "customers", "row_id");
  pipeline.metadata[Pipeline::SPECIAL_FEATURES] = Json::array({"z", "a", "z"});
  pipeline.metadata[Pipeline::FEATURE_DEPTHS] = {{"a", 0}, {"b", 2}};
  pipeline.output_columns.push_back("c");

  const Json d = pipeline.to_dict();
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "cutoff", "output_columns",
                                            "primary_table", "row_idx_col", "metadata",
                                            "relational_schema"}));
  EXPECT_EQ(d["target"], "y");
  EXPECT_TRUE(d["cutoff"].is_null());
  EXPECT_EQ(d["output_columns"], Json::array({"b", "a", "c"}));
  EXPECT_EQ(d["primary_table"], "customers");
  EXPECT_EQ(d["row_idx_col"], "row_id");
  EXPECT_EQ(d["metadata"][Pipeline::SPECIAL_FEATURES], Json::array({"a", "z"}));
  EXPECT_EQ(d["metadata"][Pipeline::FEATURE_DEPTHS], Json::parse(R"({"a": 0, "b": 2})"));
  EXPECT_EQ(d["relational_schema"], schema_dict());
  // Writing the stored form leaves the record's own set as it was.
  EXPECT_EQ(pipeline.metadata[Pipeline::SPECIAL_FEATURES].size(), 3u);
}

TEST(PipelineTest, FromDictRebuildsTheRecord) {
  Pipeline original(std::nullopt, "when", std::make_shared<DictSchema>(schema_dict()), {"f1"},
                    std::nullopt, std::nullopt, Json{{Pipeline::ROW_COUNT, 10}});
  const Pipeline copy = Pipeline::from_dict(original.to_dict(), read_dict_schema);
  EXPECT_FALSE(copy.target.has_value());
  EXPECT_EQ(copy.cutoff, "when");
  EXPECT_EQ(copy.output_columns, std::vector<std::string>{"f1"});
  EXPECT_EQ(copy.metadata, (Json{{Pipeline::ROW_COUNT, 10}}));
  ASSERT_NE(copy.relational_schema, nullptr);
  EXPECT_EQ(copy.to_dict(), original.to_dict());
}

TEST(PipelineTest, FromDictRefusesMalformedForms) {
  const Json good = Pipeline("y", std::nullopt, std::make_shared<DictSchema>(schema_dict()),
                             {"f1"}, "p", std::nullopt)
                        .to_dict();
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string kind;
  };
  std::vector<Case> cases;
  for (const auto& item : good.items()) {
    const std::string key = item.key();
    cases.push_back({"without " + key, [key](Json& d) { d.erase(key); }, "KeyError"});
  }
  cases.push_back({"columns not a list", [](Json& d) { d["output_columns"] = "f1"; }, "TypeError"});
  cases.push_back({"column not a text", [](Json& d) { d["output_columns"] = {1}; }, "TypeError"});
  cases.push_back({"metadata not a mapping", [](Json& d) { d["metadata"] = {1}; }, "TypeError"});
  cases.push_back({"target a number", [](Json& d) { d["target"] = 3; }, "TypeError"});
  for (const Case& c : cases) {
    Json d = good;
    c.change(d);
    try {
      Pipeline::from_dict(d, read_dict_schema);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label << ": " << e.message();
    }
  }
}

}  // namespace
}  // namespace torma::pipeline
