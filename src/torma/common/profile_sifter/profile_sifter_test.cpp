#include "torma/common/profile_sifter/profile_sifter.h"

#include <gtest/gtest.h>

#include <functional>

#include "torma/common/error.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

namespace torma::common {
namespace {

TEST(ConvertPythonDateFormatTest, ConvertsDirectivesInOrder) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"%Y-%m-%d", "yyyy-MM-dd"},
      {"%Y-%m-%dT%H:%M:%S.%fZ", "yyyy-MM-dd'T'HH:mm:ss"},
      {"%H:%M:%S.%f", "HH:mm:ss"},
      {"v2%Y-%m-%d %H:%M:%S.%f", "yyyy-MM-dd HH:mm:ss.SSSSSS"},
      {"v2%Y-%m-%dT%H:%M:%S.%fZ", "yyyy-MM-dd'T'HH:mm:ss.SSSSSS'Z'"},
      {"%d/%m/%Y %I:%M %p", "dd/MM/yyyy h:mm a"},
      {"%Y-%m-%d %H:%M:%S %Z", "yyyy-MM-dd HH:mm:ss z"},
      {"%Y-%m-%dT%H:%M:%S%z", "yyyy-MM-dd'T'HH:mm:ssXXX"},
      {"%a, %d %b %Y", "E, dd MMM yyyy"},
      {"%A %B %y %j 100%%", "EEEE MMMM yy D 100%"},
      {"%b %d %Y %H:%M", "MMM dd yyyy HH:mm"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      // No directive: only literal T and Z change.
      {"Time Zone", "'T'ime 'Z'one"},
      // Fractional seconds are removed only at the very end.
      {"%S.%f %Y", "ss.SSSSSS yyyy"},
      {"%Y.%f-x", "yyyy.SSSSSS-x"},
      // "v2" without a percent sign is no version mark.
      {"v2-%H:%M:%S.%f", "v2-HH:mm:ss"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_python_date_format(c.format), c.expected) << c.format.value_or("<none>");
  }
}

// The converted patterns are what the engine's to_timestamp reads date columns with.
TEST(ConvertPythonDateFormatTest, PatternsParseInTheEngine) {
  struct Case {
    std::string format;
    std::string value;
    std::string expected;  // the timestamp as text, empty: any timestamp
  };
  const std::vector<Case> cases = {
      {"%Y-%m-%d", "2020-03-04", "2020-03-04 00:00:00"},
      {"%Y-%m-%dT%H:%M:%S.%fZ", "2020-03-04T05:06:07", "2020-03-04 05:06:07"},
      // A time alone: which day it falls on is the engine's default date.
      {"%H:%M:%S.%f", "05:06:07", ""},
      {"v2%Y-%m-%d %H:%M:%S.%f", "2020-03-04 05:06:07.5", "2020-03-04 05:06:07.5"},
      {"v2%Y-%m-%dT%H:%M:%S.%fZ", "2020-03-04T05:06:07.5Z", "2020-03-04 05:06:07.5"},
      {"%d/%m/%Y %I:%M %p", "04/03/2020 5:06 PM", "2020-03-04 17:06:00"},
      {"%Y-%m-%d %H:%M:%S %Z", "2020-03-04 05:06:07 UTC", "2020-03-04 05:06:07"},
      {"%Y-%m-%dT%H:%M:%S%z", "2020-03-04T05:06:07+00:00", "2020-03-04 05:06:07"},
      {"%a, %d %b %Y", "Wed, 04 Mar 2020", "2020-03-04 00:00:00"},
      {"%b %d %Y %H:%M", "Mar 19 2023 19:32", "2023-03-19 19:32:00"},
      {"%A %d %B %Y", "Wednesday 04 March 2020", "2020-03-04 00:00:00"},
      {"v2%Y-%m-%d %H:%M:%S.%f", "2020-03-04 05:06:07.123456", "2020-03-04 05:06:07.123456"},
      {"%j/%Y", "64/2020", "2020-03-04 00:00:00"},
      {"%Y%m%d", "20200304", "2020-03-04 00:00:00"},
  };
  const engine::SQLContext context;
  for (const Case& c : cases) {
    const std::string pattern = convert_python_date_format(c.format).value();
    const engine::Frame result =
        context
            .sql("SELECT CAST(to_timestamp('" + escape_single_quote_string(c.value) + "', '" +
                 escape_single_quote_string(pattern) + "') AS STRING) AS t")
            .collect();
    const engine::Value parsed = result["t"].at(0);
    ASSERT_FALSE(parsed.is_missing()) << c.format << " with " << pattern;
    if (!c.expected.empty()) {
      EXPECT_EQ(parsed.as_string(), c.expected) << c.format;
    }
  }
}

Json metadata_fixture() {
  return Json::parse(R"({
    "columns": [{"name": "id"}, {"name": "when"}, {"name": "amount"}, {"name": "when2"},
                {"name": "id"}, {"name": "misc"}, {"name": "label"}, {"name": "v2label"}],
    "typeConvert": {"when": "%Y-%m-%d", "when2": "v2%Y-%m-%d %H:%M:%S.%f", "amount": 3,
                    "misc": {"a": 1}, "label": "text", "v2label": "v2text", "id2": "%Y"},
    "var_types": ["N", "D", "N", "D", "X", "C", "T", "T"]
  })");
}

TEST(EDAMetadataFilterTest, FiltersOneColumn) {
  struct Case {
    std::string column;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"unknown", Json::object()},
      {"id", Json::parse(R"({"typeConvert": null, "var_types": "N"})")},
      {"when", Json::parse(
                   R"({"typeConvert": "%Y-%m-%d", "var_types": "D", "date_format": "yyyy-MM-dd"})")},
      {"when2", Json::parse(R"({"typeConvert": "v2%Y-%m-%d %H:%M:%S.%f", "var_types": "D",
                                "date_format": "yyyy-MM-dd HH:mm:ss.SSSSSS"})")},
      {"amount", Json::parse(R"({"typeConvert": 3, "var_types": "N"})")},
      {"misc", Json::parse(R"({"typeConvert": {"a": 1}, "var_types": "C"})")},
      {"label", Json::parse(R"({"typeConvert": "text", "var_types": "T"})")},
      {"v2label", Json::parse(R"({"typeConvert": "v2text", "var_types": "T"})")},
  };
  const EDAMetadataFilter filter(metadata_fixture());
  for (const Case& c : cases) {
    EXPECT_EQ(filter.filter_metadata(c.column), c.expected) << c.column;
  }
  EXPECT_EQ(EDAMetadataFilter::valuable_column, (std::vector<std::string>{"typeConvert", "var_types"}));
}

TEST(EDAMetadataFilterTest, MissingPartsOfTheMetadataAreErrors) {
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string column;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no columns", [](Json& m) { m.erase("columns"); }, "unknown", "KeyError", "'columns'"},
      {"no typeConvert", [](Json& m) { m.erase("typeConvert"); }, "when", "KeyError",
       "'typeConvert'"},
      {"no var_types", [](Json& m) { m.erase("var_types"); }, "when", "KeyError", "'var_types'"},
      {"var_types too short", [](Json& m) { m["var_types"] = Json::array({"N"}); }, "when",
       "IndexError", "list index out of range"},
      {"an entry without a name before the column",
       [](Json& m) { m["columns"].insert(m["columns"].begin(), Json::parse(R"({"other": 1})")); }, "when",
       "KeyError", "'name'"},
      {"an entry that is no mapping before the column",
       [](Json& m) { m["columns"].insert(m["columns"].begin(), Json(3)); }, "unknown", "TypeError",
       "'number' object is not subscriptable"},
  };
  for (const Case& c : cases) {
    Json metadata = metadata_fixture();
    c.change(metadata);
    try {
      EDAMetadataFilter(metadata).filter_metadata(c.column);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
  }
  // An entry without a name is met only by a search that reaches it: the columns before it are
  // found, by one filter asked again and again.
  Json late = metadata_fixture();
  late["columns"].push_back(Json::parse(R"({"other": 1})"));
  const EDAMetadataFilter filter(late);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(filter.filter_metadata("amount"), Json::parse(R"({"typeConvert": 3, "var_types": "N"})"));
    EXPECT_THROW(filter.filter_metadata("unknown"), Error);
  }
  // A column the metadata does not list needs no "typeConvert" or "var_types".
  Json bare = Json::parse(R"({"columns": []})");
  EXPECT_EQ(EDAMetadataFilter(bare).filter_metadata("x"), Json::object());
}

}  // namespace
}  // namespace torma::common
