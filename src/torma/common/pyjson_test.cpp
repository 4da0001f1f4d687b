#include "torma/common/pyjson.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "torma/common/error.h"

namespace torma::common {
namespace {

using pyjson::DumpsOptions;

struct DumpsCase {
  const char* label;
  Json value;
  DumpsOptions options;
  std::string expected;
};

DumpsOptions indented(int n) {
  DumpsOptions o;
  o.indent = n;
  return o;
}
DumpsOptions sorted() {
  DumpsOptions o;
  o.sort_keys = true;
  return o;
}
DumpsOptions raw_text() {
  DumpsOptions o;
  o.ensure_ascii = false;
  return o;
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(PyJsonDumps, WritesPythonText) {
  const std::vector<DumpsCase> cases = {
      {"nested mapping keeps insertion order",
       Json::parse(R"({"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x", "y": {}}})"),
       {},
       R"({"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x", "y": {}}})"},
      {"float repr and non-finite tokens",
       Json::array({0.1, 1.0, 1e-05, 0.0001, 1e16, 1e15, -0.0, 1.5e-07, 1.7976931348623157e+308,
                    5e-324, 123456789.123, 9999999999999998.0, NaN, INF, -INF}),
       {},
       "[0.1, 1.0, 1e-05, 0.0001, 1e+16, 1000000000000000.0, -0.0, 1.5e-07, "
       "1.7976931348623157e+308, 5e-324, 123456789.123, 9999999999999998.0, NaN, Infinity, "
       "-Infinity]"},
      {"integers stay integers",
       Json::array({0, -5, std::numeric_limits<std::uint64_t>::max(),
                    std::numeric_limits<std::int64_t>::min()}),
       {},
       "[0, -5, 18446744073709551615, -9223372036854775808]"},
      {"quotes, backslash and control characters",
       Json("a\"b\\c/\n\r\t\b\f\x01\x7f"),
       {},
       R"("a\"b\\c/\n\r\t\b\f\u0001\u007f")"},
      {"non-ASCII as escapes, surrogate pair beyond the BMP",
       Json("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       {},
       R"("\u00e9\u20ac\ud83d\ude00")"},
      {"ensure_ascii off keeps UTF-8 but escapes controls",
       Json("\xC3\xA9\xF0\x9F\x98\x80\x01"),
       raw_text(),
       "\"\xC3\xA9\xF0\x9F\x98\x80\\u0001\""},
      {"indent 2 with nested and empty containers",
       Json::parse(R"({"a": [1, {"b": []}], "c": {}})"),
       indented(2),
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}"},
      {"indent 0 breaks lines without blanks", Json::parse("[1, [2]]"), indented(0),
       "[\n1,\n[\n2\n]\n]"},
      {"sort_keys sorts every level by code point",
       Json::parse("{\"b\": {\"d\": 1, \"c\": 2}, \"a\": 0, \"\xC3\xA9\": 1, \"Z\": 2}"),
       sorted(),
       R"({"Z": 2, "a": 0, "b": {"c": 2, "d": 1}, "\u00e9": 1})"},
      {"empty containers and scalars at top level", Json::array({Json::array(), Json::object()}),
       indented(2), "[\n  [],\n  {}\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyjson::dumps(c.value, c.options), c.expected) << c.label;
  }
}

TEST(PyJsonDumps, RefusesWhatPythonCannotHold) {
  EXPECT_THROW(pyjson::dumps(Json("bad \xFF byte")), ValueError);
  EXPECT_THROW(pyjson::dumps(Json::array({"\xC3"})), ValueError);  // truncated sequence
  EXPECT_THROW(pyjson::dumps(Json::binary({1, 2})), TypeError);
}

TEST(PyFloatRepr, MatchesPythonRepr) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},       {1.0, "1.0"},       {-2.0, "-2.0"},          {0.1, "0.1"},
      {0.3, "0.3"},       {1e-05, "1e-05"},   {0.0001, "0.0001"},      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"}, {1e22, "1e+22"},   {123.456, "123.456"},    {2.5e-300, "2.5e-300"},
      {NaN, "nan"},       {INF, "inf"},       {-INF, "-inf"},          {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(py_float_repr(value), expected) << expected;
}

TEST(PyJsonLoads, ReadsPythonText) {
  const Json doc = pyjson::loads(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "b");  // a repeated key keeps its first place, last value
  EXPECT_EQ(doc["b"], 3);

  const Json tokens = pyjson::loads(" [NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400] ");
  EXPECT_TRUE(std::isnan(tokens[0].get<double>()));
  EXPECT_EQ(tokens[1].get<double>(), INF);
  EXPECT_EQ(tokens[2].get<double>(), -INF);
  EXPECT_EQ(tokens[3].get<double>(), INF);
  EXPECT_EQ(tokens[4].get<double>(), -INF);
  EXPECT_EQ(tokens[5].get<double>(), 0.0);

  const Json numbers = pyjson::loads("[1, -1, 1.0, 1e2, -0, 123456789012345678901234567890]");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_integer());
  EXPECT_TRUE(numbers[2].is_number_float());
  EXPECT_EQ(numbers[3].get<double>(), 100.0);
  EXPECT_TRUE(numbers[3].is_number_float());
  EXPECT_TRUE(numbers[4].is_number_integer());
  EXPECT_TRUE(numbers[5].is_number_float());

  EXPECT_EQ(pyjson::loads(R"("\u00e9\ud83d\ude00\n\/")").get<std::string>(),
            "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(pyjson::loads(R"("\udc00x")").get<std::string>(), "\xEF\xBF\xBDx");
}

TEST(PyJsonLoads, RoundTripsThroughDumps) {
  const std::vector<std::string> texts = {
      R"({"z": [1, 2.5, NaN, -Infinity], "a": {"k": null, "t": true}, "e": ""})",
      R"(["\u00e9\ud83d\ude00", "tab\there", 1e-05, 1e+16, 18446744073709551615])",
      "{\n  \"outer\": {\n    \"inner\": [\n      1.0\n    ]\n  }\n}",
  };
  for (const auto& text : texts) {
    DumpsOptions options;
    if (text.find('\n') != std::string::npos) options.indent = 2;
    EXPECT_EQ(pyjson::dumps(pyjson::loads(text), options), text);
  }
}

TEST(PyJsonLoads, ReportsMalformedTextAsPythonDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a": 1,})", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[1]x", "Extra data: line 1 column 4 (char 3)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"\n  nan", "Expecting value: line 2 column 3 (char 3)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},  // counts characters
  };
  for (const auto& [text, message] : cases) {
    try {
      pyjson::loads(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), message) << text;
    }
  }
  EXPECT_THROW(pyjson::loads(std::string(5000, '[')), ValueError);  // no stack overflow
  EXPECT_THROW(pyjson::loads("\"\xFF\""), ValueError);
}

TEST(PyJsonLoadFile, ReadsAFileAndRefusesAMissingOne) {
  const std::string path = testing::TempDir() + "/pyjson_load_file_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << R"({"a": NaN, "b": [1, 2]})";
  const Json data = pyjson::load_file(path);
  EXPECT_TRUE(std::isnan(data["a"].get<double>()));
  EXPECT_EQ(data["b"], Json::array({1, 2}));
  std::remove(path.c_str());
  EXPECT_THROW(pyjson::load_file(path), OSError);
}

}  // namespace
}  // namespace torma::common
