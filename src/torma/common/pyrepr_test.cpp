#include "torma/common/pyrepr.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "torma/common/error.h"

namespace torma::common {
namespace {

TEST(PyRepr, ShowsValuesAsPython) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-3, "-3"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"a", "'a'"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({1, "a", nullptr, Json::array({true})}), "[1, 'a', None, [True]]"},
      {Json::parse(R"({"k": 1, "j": [1.5, "it's"]})"), "{'k': 1, 'j': [1.5, \"it's\"]}"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(pyrepr(value), expected) << expected;
}

TEST(PyRepr, QuotesAndEscapesStringsAsPython) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\t\r", "'\\n\\t\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      // printable é and emoji kept; NBSP, zero-width space and a tag character escaped
      {"\xC3\xA9\xC2\xA0\xE2\x80\x8B\xF3\xA0\x80\x81\xF0\x9F\x98\x80",
       "'\xC3\xA9\\xa0\\u200b\\U000e0001\xF0\x9F\x98\x80'"},
      {"bad\xFF", "'bad\\xff'"},
      {"", "''"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pyrepr_str(text), expected) << expected;
}

TEST(PyRepr, TuplesSetsAndNesting) {
  EXPECT_EQ(pyrepr_tuple({}), "()");
  EXPECT_EQ(pyrepr_tuple({1}), "(1,)");
  EXPECT_EQ(pyrepr_tuple({1, "a"}), "(1, 'a')");
  EXPECT_EQ(pyrepr_set({}), "set()");
  EXPECT_EQ(pyrepr_set({"b", "a"}), "{'b', 'a'}");  // the caller's order
  EXPECT_EQ(pyrepr_join(PySeq::List, {pyrepr_tuple({"a", "string"}), pyrepr_tuple({"b", "int"})}),
            "[('a', 'string'), ('b', 'int')]");
  EXPECT_EQ(pyrepr_join(PySeq::Tuple, {pyrepr_set({1})}), "({1},)");
  EXPECT_EQ(pyrepr_join(PySeq::List, {}), "[]");
}

TEST(PyStr, StringsBareOthersAsRepr) {
  EXPECT_EQ(pystr("it's"), "it's");
  EXPECT_EQ(pystr(1.0), "1.0");
  EXPECT_EQ(pystr(nullptr), "None");
  EXPECT_EQ(pystr(Json::array({"a"})), "['a']");
}

TEST(PyFormatPercent, FillsLikePythonPercent) {
  const std::vector<std::tuple<std::string, std::vector<Json>, std::string>> cases = {
      {"Overwriting existing column: %s", {"amount"}, "Overwriting existing column: amount"},
      {"%s and %r", {"a", "a"}, "a and 'a'"},
      {"%d%%", {12.9}, "12%"},
      {"%d/%i", {true, -7}, "1/-7"},
      {"%s %s %s", {nullptr, Json::array({1, 2}), 0.5}, "None [1, 2] 0.5"},
      {"no placeholders", {}, "no placeholders"},
  };
  for (const auto& [templ, args, expected] : cases) {
    EXPECT_EQ(pyformat_percent(templ, args), expected) << templ;
  }
}

TEST(PyFormatPercent, RefusesWhatPythonRefuses) {
  EXPECT_THROW(pyformat_percent("%s %s", {"a"}), TypeError);
  EXPECT_THROW(pyformat_percent("%s", {"a", "b"}), TypeError);
  EXPECT_THROW(pyformat_percent("%d", {"x"}), TypeError);
  EXPECT_THROW(pyformat_percent("50%", {}), ValueError);
  try {
    pyformat_percent("%y", {1});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "unsupported format character 'y' (0x79) at index 1");
  }
}

TEST(PFormat, BreaksLikePythonPprint) {
  struct Case {
    std::string value;  // JSON
    int width;
    std::string expected;
  };
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  const std::vector<Case> cases = {
      {R"({"f": ["A", "B"]})", 100, "{'f': ['A', 'B']}"},
      // keys sorted in the one-line form as well
      {R"({"z": 1, "a": [null, true, 1.5]})", 80, "{'a': [None, True, 1.5], 'z': 1}"},
      {R"({"total (f{33} sum) of a fairly long feature name":
            ["NumericSumAggregator", "WordCountTransformer"], "b": ["X", "Y"]})",
       100,
       "{'b': ['X', 'Y'],\n"
       " 'total (f{33} sum) of a fairly long feature name': ['NumericSumAggregator',\n"
       "                                                     'WordCountTransformer']}"},
      {R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
           "cccccccccccccccccccccccccccccc"])",
       80,
       "['aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',\n 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb',\n"
       " 'cccccccccccccccccccccccccccccc']"},
      // a long text inside a mapping is split after blanks, under its first piece
      {R"({"k": ")" + words + R"("})",
       40,
       "{'k': 'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '\n"
       "      'word word word word word word '}"},
      // a text on its own is parenthesised; lines are split at their breaks first
      {R"("line one\nline two is longer")", 15, "('line one\\n'\n 'line two is '\n 'longer')"},
      {R"(["it's", "xxxxxxxxxx"])", 12, "[\"it's\",\n 'xxxxxxxxxx']"},
      // widths count characters, not bytes
      {R"(["éééééééééééé", "x"])", 21, "['éééééééééééé', 'x']"},
      {R"(["éééééééééééé", "x"])", 20, "['éééééééééééé',\n 'x']"},
      {"[]", 1, "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pformat(Json::parse(c.value), c.width), c.expected) << c.value << " @" << c.width;
}

TEST(PyTypeName, NamesPythonTypes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "NoneType"},         {true, "bool"},
      {-3, "int"},                   {std::uint64_t{1} << 63, "int"},
      {1.5, "float"},                {"x", "str"},
      {Json::array(), "list"},       {Json::object(), "dict"},
      {Json::binary({1, 2}), "bytes"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(py_type_name(value), name) << value.type_name();
}

}  // namespace
}  // namespace torma::common
