#include "torma/pipeline/tool/catalog.h"

#include <gtest/gtest.h>

namespace torma::pipeline {
namespace {

using common::Json;

TEST(CatalogTest, ChecksKeysAndValues) {
  const Catalog catalog{{Key("window"), DurationType() | Null()},
                        {Key("factor").optional(), Float()},
                        {Key("mode").optional().with_default(Json("a")), Enum({"a", "b"})},
                        {Key("labels").optional(), List(String())},
                        {Key("count").optional(), Int(0, 10)},
                        {Key("flag").optional(), Bool()},
                        {Key("options").optional(), Mapping()}};
  const auto window = vex::Duration::create({-7, "DAY"}, true);
  struct Case {
    const char* what;
    ToolArguments arguments;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"window only", {{"window", window}}, ""},
      {"null window", {{"window", Json(nullptr)}}, ""},
      {"everything", {{"window", window}, {"factor", Json(2)}, {"mode", Json("b")},
                      {"labels", Json::array({"x"})}, {"count", Json(10)}, {"flag", Json(true)},
                      {"options", Json::object()}}, ""},
      {"missing", {}, "window: is required"},
      {"unknown", {{"window", window}, {"other", Json(1)}}, "other: is not allowed"},
      {"window text", {{"window", Json("7 days")}},
       "window: {0: value is not Duration, 1: value should be None}"},
      {"factor text", {{"window", window}, {"factor", Json("2")}}, "factor: value is not float"},
      {"mode", {{"window", window}, {"mode", Json("c")}}, "mode: value doesn't match any variant"},
      {"label", {{"window", window}, {"labels", Json::array({"x", 1})}}, "labels.1: value is not a string"},
      {"blank label", {{"window", window}, {"labels", Json::array({""})}}, "labels.0: blank value is not allowed"},
      {"labels", {{"window", window}, {"labels", Json("x")}}, "labels: value is not a list"},
      {"count", {{"window", window}, {"count", Json(11)}}, "count: value is greater than 10"},
      {"count kind", {{"window", window}, {"count", Json(1.5)}}, "count: value is not int"},
      {"flag", {{"window", window}, {"flag", Json(1)}}, "flag: value should be True or False"},
      {"options", {{"window", window}, {"options", Json::array()}}, "options: value is not a dict"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(catalog.check(c.arguments)) << c.what;
      continue;
    }
    try {
      catalog.check(c.arguments);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const common::DataError& e) {
      EXPECT_EQ(e.message(), c.error) << c.what;
    }
  }
  // The converted result carries defaults and conversions; the arguments stay as given.
  const ToolArguments given{{"window", window}, {"factor", Json(2)}};
  const auto result = catalog.check(given);
  EXPECT_EQ(result.to_json()["mode"], "a");
  EXPECT_TRUE(std::get<Json>(result.at("factor")).is_number_float());
  EXPECT_FALSE(given.contains("mode"));
}

}  // namespace
}  // namespace torma::pipeline
