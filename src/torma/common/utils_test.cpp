#include "torma/common/utils.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/utils_text.h"

namespace torma::common {
namespace {

// Reads one backtick-quoted identifier back into the name it stands for; fails when the text
// is anything else (unclosed, several identifiers, trailing text).
std::string unquote_single(const std::string& quoted) {
  EXPECT_GE(quoted.size(), 2u);
  EXPECT_EQ(quoted.front(), '`');
  EXPECT_EQ(quoted.back(), '`');
  std::string name;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '`') {
      EXPECT_EQ(quoted[i + 1], '`') << "quote closed early in " << quoted;
      ++i;
    }
    name += quoted[i];
  }
  return name;
}

TEST(SqlEscapeString, QuotesOneIdentifier) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "`abc`"},
      {"", "``"},
      {"a b.c", "`a b.c`"},
      {"a`b", "`a``b`"},
      {"`", "````"},
      {"`abc", "```abc`"},             // opening quote only
      {"abc`", "`abc```"},             // closing quote only
      {"`a`b`", "```a``b```"},         // not a well-formed quoted name
      {"`a` OR 1=1 --`", "```a`` OR 1=1 --```"},
      {"`a`.b", "```a``.b`"},          // half-qualified
      {"x`; DROP TABLE y; --", "`x``; DROP TABLE y; --`"},
      {"日本", "`日本`"},
  };
  for (const auto& [name, expected] : cases) {
    std::string quoted = sql_escape_string(name);
    EXPECT_EQ(quoted, expected) << name;
    EXPECT_EQ(unquote_single(quoted), name) << name;
    EXPECT_EQ(sql_escape_string(quoted), quoted) << "not idempotent on " << quoted;
  }
}

TEST(SqlEscapeString, AlreadyEscapedTextIsKept) {
  for (std::string text : {"`abc`", "`a``b`", "`a`.`b`", "`p`.`c d`", "``", "`a`.`b`.`c`"}) {
    EXPECT_TRUE(is_escaped_identifier(text)) << text;
    EXPECT_EQ(sql_escape_string(text), text);
  }
  for (std::string text : {"abc", "`a", "`a`b`", "`a`.", "`a`.b", "`a`` ", ".`a`", "`a`..`b`", "", " `a`", "a.`b`"})
    EXPECT_FALSE(is_escaped_identifier(text)) << text;
}

TEST(EscapeSingleQuoteString, EscapesQuotesAndBackslashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},  // a backslash before a quote cannot swallow the quote's escape
      {"", ""},
      {"\"x\"", "\"x\""},
      // Spark reads \u0000 as NUL; a raw NUL would end the statement for the engine.
      {std::string("a\0b\0", 4), "a\\u0000b\\u0000"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escape_single_quote_string(text), expected);
    EXPECT_EQ(spark_string_literal(text), "'" + expected + "'");
  }
}

TEST(HexNames, EncodersWriteWholeTextPieces) {
  EXPECT_EQ(hex_encode_column_name("abc"), "c{616263}");
  EXPECT_EQ(hex_encode_table_name("A"), "t{41}");
  EXPECT_EQ(hex_encode_fdw_name("30 days"), "f{33302064617973}");
  EXPECT_EQ(hex_encode_value_name("é"), "v{c3a9}");
  EXPECT_EQ(hex_encode_column_name(""), "");
}

TEST(HexNames, RoundTrip) {
  using Encoder = std::string (*)(std::string_view);
  const std::vector<Encoder> encoders = {hex_encode_table_name, hex_encode_column_name,
                                         hex_encode_fdw_name, hex_encode_value_name};
  const std::vector<std::string> texts = {"abc",     "",        "a b (c)", "c{41}",
                                          "é",       "日本語",  "\xf0\x9f\x98\x80",
                                          "}{",      "\t\n"};
  for (auto encode : encoders)
    for (const auto& text : texts) {
      std::string piece = encode(text);
      EXPECT_EQ(hex_decode_name(piece), text) << piece;
      if (!text.empty()) {
        EXPECT_EQ(piece.find_first_of("ABCDEF"), std::string::npos) << piece;
      }
    }
  EXPECT_EQ(hex_decode_text("4A4b"), "JK");
}

TEST(HexNames, BadPiecesAreRefused) {
  for (std::string bad : {"c{616}", "c{zz}", "c{ff}", "c{}", "T{41}", "c{41", "x{41}", "c{c3}",
                          "c{eda080}", "c{c080}"})
    EXPECT_THROW(hex_decode_name(bad), ValueError) << bad;
}

TEST(Subclasses, DescendantsMinusExcludedBranches) {
  const std::vector<ClassAncestry> classes = {
      {"Tool", {}},
      {"BaseAggregator", {"Tool"}},
      {"BaseRollingAggregator", {"BaseAggregator", "Tool"}},
      {"SumAggregator", {"BaseAggregator", "Tool"}},
      {"RollingSum", {"BaseRollingAggregator", "BaseAggregator", "Tool"}},
      {"BaseTransformer", {"Tool"}},
      {"Upper", {"BaseTransformer", "Tool"}},
      {"Unrelated", {}},
  };
  struct Case {
    std::string base;
    std::vector<std::string> excluding;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"BaseAggregator", {}, {"BaseRollingAggregator", "RollingSum", "SumAggregator"}},
      {"BaseAggregator", {"BaseRollingAggregator"}, {"SumAggregator"}},
      {"Tool",
       {"BaseAggregator", "BaseTransformer"},
       {}},
      {"Tool", {"BaseAggregator"}, {"BaseTransformer", "Upper"}},
      {"Upper", {}, {}},
      {"Missing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(subclasses(classes, c.base, c.excluding), c.expected) << c.base;
}

TEST(ObjectId, FormAndUniqueness) {
  std::string first = object_id();
  std::string second = object_id();
  for (const auto& id : {first, second}) {
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(8, 10), second.substr(8, 10));  // the per-process random bytes
  unsigned long a = std::stoul(first.substr(18), nullptr, 16);
  unsigned long b = std::stoul(second.substr(18), nullptr, 16);
  EXPECT_EQ(b, (a + 1) & 0xffffff);
}

TEST(ObjectId, FromText) {
  EXPECT_EQ(object_id_from_text("5F2B6C1D9E8A7B6C5D4E3F2A"), "5f2b6c1d9e8a7b6c5d4e3f2a");
  for (std::string bad : {"", "5f2b6c1d9e8a7b6c5d4e3f2", "5f2b6c1d9e8a7b6c5d4e3f2ab",
                          "5f2b6c1d9e8a7b6c5d4e3f2g"})
    EXPECT_THROW(object_id_from_text(bad), ValueError) << bad;
}

TEST(CpuCount, AtLeastOne) { EXPECT_GE(cpu_count(), 1); }

struct Owner {
  int calls = 0;
  Memo<std::string, std::string> memo;
  Memo0<int> memo0;
  const std::string& upper(const std::string& key) {
    return memo.get(key, [&] {
      ++calls;
      if (key == "fail") throw ValueError("no");
      std::string out = key;
      for (char& c : out) c = static_cast<char>(std::toupper(c));
      return out;
    });
  }
};

TEST(Memo, OncePerKeyPerObject) {
  Owner owner;
  EXPECT_EQ(owner.upper("ab"), "AB");
  EXPECT_EQ(owner.upper("ab"), "AB");
  EXPECT_EQ(owner.upper("cd"), "CD");
  EXPECT_EQ(owner.calls, 2);

  EXPECT_THROW(owner.upper("fail"), ValueError);
  EXPECT_FALSE(owner.memo.contains("fail"));  // a failure is not remembered
  EXPECT_THROW(owner.upper("fail"), ValueError);
  EXPECT_EQ(owner.calls, 4);

  Owner copy = owner;  // a copy computes its own results
  EXPECT_FALSE(copy.memo.contains("ab"));
  copy.calls = 0;
  copy.upper("ab");
  EXPECT_EQ(copy.calls, 1);
  EXPECT_TRUE(owner.memo.contains("ab"));

  int computed = 0;
  EXPECT_EQ(owner.memo0.get([&] { return ++computed; }), 1);
  EXPECT_EQ(owner.memo0.get([&] { return ++computed; }), 1);
  Owner other = owner;
  EXPECT_FALSE(other.memo0.has_value());
}

TEST(ReplaceSymbols, SymbolsBecomeUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc_1", "abc_1"}, {"a b-c", "a_b_c"}, {"x{1}", "x_1_"}, {"", ""},
      {"é/日", "é_日"},   {"'\"`", "___"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(replace_symbols(text), expected) << text;
}

// A category keeps its own text in a name only where its replaced text would be another's, also
// when the two differ in case alone; the others keep their replaced text.
TEST(CategoryNameText, OwnTextOnlyWhereTheReplacedTextsWouldMeet) {
  struct Case {
    std::string category;
    std::vector<std::string> categories;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a b", {}, "a_b"},
      {"a b", {"a b", "c d"}, "a_b"},
      {"a b", {"a b", "a_b"}, "a b"},
      {"a_b", {"a b", "a_b"}, "a_b"},
      {"a-b", {"a b", "a-b", "x"}, "a-b"},
      {"x", {"a b", "a-b", "x"}, "x"},
      {"A b", {"A b", "a_b"}, "A b"},
      {"TRUE", {"TRUE", "true"}, "TRUE"},
      {"it's", {"it's", "its"}, "it_s"},
  };
  for (const auto& c : cases) EXPECT_EQ(category_name_text(c.category, c.categories), c.expected) << c.category;
}

}  // namespace
}  // namespace torma::common

namespace torma::common {
namespace {

TEST(Relationships, OnlyTheCollectionKindIsACollection) {
  EXPECT_TRUE(is_collection_relationship(Relationships::FK_COLLECTION_RELATION));
  for (std::string_view kind : {Relationships::FK_LOOKUP_RELATION,
                                Relationships::FK_LOOKUP_COLLECTION_RELATION, std::string_view()})
    EXPECT_FALSE(is_collection_relationship(kind)) << kind;
}

bool matches_null_pattern(const std::string& value) {
  std::string pattern = "^(\\s*";
  for (const auto& marker : NULL_VALUES) pattern += "|" + marker;
  pattern += ")$";
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), 0,
                                 &code, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  if (!re) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(value.c_str()), value.size(), 0, 0, data,
                       nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(re);
  return rc >= 0;
}

TEST(NullValues, MarkersFormOnePattern) {
  for (std::string value : {"", "  ", "null", "NULL", "None", "NaN", "nan", "N/A", "#N/A", "-1.#IND",
                            "<NA>"})
    EXPECT_TRUE(matches_null_pattern(value)) << value;
  for (std::string value : {"0", "nullx", "-1x#IND", "none", "a null"})
    EXPECT_FALSE(matches_null_pattern(value)) << value;
}

TEST(RemoveFdwComponent, DropsTheWindowPiece) {
  struct Case {
    std::string name;
    bool trailing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"c{61} (f{3330} sum)", true, "c{61} (sum)"},
      {"c{61} (f{3330} latest)", false, "c{61} (latest)"},
      {"c{61} (latest)", true, "c{61} (latest)"},
      {"c{61} f{3330}", true, "c{61}"},
      {"c{61} f{3330} ", false, "c{61} "},
      {"c{61} ", true, "c{61}"},
      {"c{61} ", false, "c{61} "},
      {"c{61} (f{} sum)", true, "c{61} (f{} sum)"},
      // a window piece added on its own before a lookup's last part
      {"c{61} (f{3330}) (latest)", true, "c{61} (latest)"},
      {"c{61} (f{3330})", true, "c{61}"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_fdw_component(c.name, c.trailing), c.expected) << c.name;
}

TEST(ProfilingMetadata, DateEntries) {
  const std::vector<std::pair<Json, bool>> cases = {
      {"%Y-%m-%d", true},
      {"v2%Y-%m-%d %H:%M:%S.%f", true},
      {"v2Y", false},
      {"Y%m", false},
      {"", false},
      {"numeric", false},
      {nullptr, false},
      {5, false},
      {Json::parse(R"({"format": "%Y"})"), false},
  };
  for (const auto& [entry, expected] : cases)
    EXPECT_EQ(is_feature_a_date(entry), expected) << entry;
}

TEST(ProfilingMetadata, TableEntry) {
  const Json eda = Json::parse(R"({"t": {"columns": []}, "u": {}})");
  EXPECT_EQ(get_table_metadata(eda, "t"), eda["t"]);
  EXPECT_TRUE(get_table_metadata(eda, "v").is_null());
  EXPECT_TRUE(get_table_metadata(nullptr, "t").is_null());
  EXPECT_THROW(get_table_metadata(Json::array(), "t"), TypeError);
}

TEST(ProfilingMetadata, TypesWithoutDates) {
  const Json metadata = Json::parse(R"({
      "columns": [{"name": "b"}, {"name": "when"}, {"name": "a"}, {"name": "later"}],
      "var_types": ["N", "D", "C", "D"],
      "typeConvert": {"when": "%Y-%m-%d", "later": "v2%H:%M", "a": "string"}})");
  EXPECT_EQ(get_eda_types_from_metadata_exclude_dates(metadata).dump(), R"({"b":"N","a":"C"})");
  // without conversions no column is a date
  EXPECT_EQ(get_eda_types_from_metadata_exclude_dates(
                Json::parse(R"({"columns": [{"name": "x"}], "var_types": ["D"]})"))
                .dump(),
            R"({"x":"D"})");
  EXPECT_THROW(get_eda_types_from_metadata_exclude_dates(Json::parse(R"({"var_types": []})")),
               KeyError);
  EXPECT_THROW(get_eda_types_from_metadata_exclude_dates(
                   Json::parse(R"({"columns": [{"name": "x"}], "var_types": []})")),
               IndexError);
  EXPECT_THROW(get_eda_types_from_metadata_exclude_dates(
                   Json::parse(R"({"columns": [{"label": "x"}], "var_types": ["N"]})")),
               KeyError);
}

TEST(ConvertDateFormat, WritesWhatTheDerivedPatternReads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%Y-%m-%d", "%Y-%m-%d"},
      {"%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S"},
      {"%Y-%m-%dT%H:%M:%S.%fZ", "%Y-%m-%dT%H:%M:%S"},
      {"v2%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f"},
      {"v2", "v2"},
      {"", ""},
  };
  for (const auto& [stored, expected] : cases)
    EXPECT_EQ(convert_date_format(stored), expected) << stored;
}

TEST(SparkConfig, NewChangeableDefaultsPerCall) {
  Json first = get_spark_config("local");
  EXPECT_EQ(first.value("spark.sql.session.timeZone", ""), "UTC");
  first["spark.app.name"] = "changed";
  EXPECT_FALSE(get_spark_config("local").contains("spark.app.name"));
}

}  // namespace
}  // namespace torma::common
