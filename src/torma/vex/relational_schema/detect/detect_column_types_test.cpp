#include "torma/vex/relational_schema/detect/detect_column_types.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <duckdb.h>
#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {
namespace {

using common::Json;
using common::QVTormaType;
using engine::DataType;
using engine::Frame;
using engine::Series;
using engine::Value;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Engine types as the engine reports them for DuckDB column types.
DataType engine_type(duckdb_type id) {
  duckdb_logical_type t = duckdb_create_logical_type(id);
  DataType d = engine::data_type_from_duckdb(t);
  duckdb_destroy_logical_type(&t);
  return d;
}
DataType map_type() {
  duckdb_logical_type k = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type v = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type m = duckdb_create_map_type(k, v);
  DataType d = engine::data_type_from_duckdb(m);
  for (auto* t : {&k, &v, &m}) duckdb_destroy_logical_type(t);
  return d;
}
DataType struct_type() {
  duckdb_logical_type members[] = {duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR),
                                   duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR)};
  const char* names[] = {"a", "b"};
  duckdb_logical_type s = duckdb_create_struct_type(members, names, 2);
  DataType d = engine::data_type_from_duckdb(s);
  for (auto* t : {&members[0], &members[1], &s}) duckdb_destroy_logical_type(t);
  return d;
}
DataType list_type() {
  duckdb_logical_type e = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
  duckdb_logical_type l = duckdb_create_list_type(e);
  DataType d = engine::data_type_from_duckdb(l);
  for (auto* t : {&e, &l}) duckdb_destroy_logical_type(t);
  return d;
}

const DataType STRING = engine_type(DUCKDB_TYPE_VARCHAR);
const DataType BIGINT = engine_type(DUCKDB_TYPE_BIGINT);
const DataType DOUBLE = engine_type(DUCKDB_TYPE_DOUBLE);
const DataType REAL = engine_type(DUCKDB_TYPE_FLOAT);
const DataType BOOLEAN = engine_type(DUCKDB_TYPE_BOOLEAN);
const DataType TIMESTAMP = engine_type(DUCKDB_TYPE_TIMESTAMP);
const DataType INTERVAL = engine_type(DUCKDB_TYPE_INTERVAL);

std::vector<Value> texts(std::initializer_list<const char*> items) {
  std::vector<Value> out;
  for (const char* item : items) out.push_back(item ? Value(item) : Value());
  return out;
}

// n distinct words w0, w1, ... then repeats of w0 up to `rows`.
std::vector<Value> words(int distinct, int rows) {
  std::vector<Value> out;
  for (int i = 0; i < rows; ++i) out.emplace_back("w" + std::to_string(i < distinct ? i : 0));
  return out;
}

Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  Value::Map m;
  for (auto& [k, v] : entries) m.emplace_back(Value(k), std::move(v));
  return Value(std::move(m));
}

struct Case {
  const char* name;
  Series column;  // named "c"
  DataType type;
  std::string expected_type;
  Json expected_metadata;  // the whole mapping; null: only the type is checked
  std::set<std::string> join_keys = {};
  std::optional<std::vector<std::string>> time_index = std::nullopt;
  Json filtered_metadata = nullptr;
};

DetectedDtype run(const Case& c) {
  Series column = c.column;
  const std::string colname = column.name().empty() ? "c" : column.name();
  column.set_name(colname);
  const Frame df({column});
  return detect_dtype_for_keys(df, "t", static_cast<std::int64_t>(df.num_rows()), colname, c.type,
                               c.join_keys, c.time_index, nullptr, c.filtered_metadata);
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [type, metadata] = run(c);
    EXPECT_EQ(type, c.expected_type);
    if (!c.expected_metadata.is_null()) {
      EXPECT_EQ(metadata.dump(), c.expected_metadata.dump());
    }
  }
}

Json md(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json j = Json::object();
  j["date_format"] = nullptr;
  for (const auto& [k, v] : entries) j[k] = v;
  return j;
}

TEST(DetectDtype, RulesApplyInOrderOfPrecedence) {
  const Json code_c = {{"var_types", "C"}};
  const std::vector<Case> cases = {
      {"a join key is a key whatever its code and date format",
       Series::object("c", texts({"a", "b", "a", nullptr})), STRING, std::string(QVTormaType::KEY),
       Json{{"date_format", "yyyy-MM-dd"}, {"max_valcount", 2.0}, {"casts", {"date_format"}}, {"nunique", 3}},
       {"c"}, std::nullopt, Json{{"var_types", "C"}, {"date_format", "yyyy-MM-dd"}}},
      {"the dummy column", Series::int64("TORMA_DUMMY", {1, 1}), BIGINT,
       std::string(QVTormaType::INTERNAL_DUMMY), md({})},
      {"the time index with code C stays categorical",
       Series::object("c", texts({"2020-01-01", "2020-01-02", "2020-01-01", "2020-01-01"})), STRING,
       std::string(QVTormaType::CATEGORICAL),
       Json{{"time_index", true}, {"date_format", "yyyy-MM-dd"}, {"casts", {"date_format"}},
            {"nunique", 2}, {"unique_list", {"2020-01-01", "2020-01-02"}}, {"average_length", 10.0}},
       {}, std::vector<std::string>{"c", "yyyy-MM-dd"}, code_c},
      {"code T", Series::object("c", texts({"a b", "c d"})), STRING, std::string(QVTormaType::TEXT),
       nullptr, {}, std::nullopt, Json{{"var_types", "T"}}},
      {"code CD", Series::object("c", texts({"{}"})), STRING,
       std::string(QVTormaType::JSON_MAP_OF_DOUBLE), md({}), {}, std::nullopt, Json{{"var_types", "CD"}}},
      {"a date format of a number column casts it to text first", Series::int64("c", {20200101}),
       BIGINT, std::string(QVTormaType::DATETIME),
       Json{{"date_format", "yyyyMMdd"}, {"casts", {"string", "date_format"}}}, {}, std::nullopt,
       Json{{"date_format", "yyyyMMdd"}}},
      {"a date format of a text column", Series::object("c", texts({"01/02/2020"})), STRING,
       std::string(QVTormaType::DATETIME),
       Json{{"date_format", "dd/MM/yyyy"}, {"casts", {"date_format"}}}, {}, std::nullopt,
       Json{{"date_format", "dd/MM/yyyy"}}},
      {"a date format of a date column needs no cast", Series::object("c", texts({"2020-01-01 00:00:00"})),
       TIMESTAMP, std::string(QVTormaType::DATETIME), Json{{"date_format", "yyyy-MM-dd HH:mm:ss"}},
       {}, std::nullopt, Json{{"date_format", "yyyy-MM-dd HH:mm:ss"}}},
      {"a null date format in the metadata removes the time index format", Series::int64("c", {1, 2}),
       BIGINT, std::string(QVTormaType::BINARY_INTEGER),
       Json{{"time_index", true}, {"date_format", nullptr}, {"nunique", 2}, {"unique", true}}, {},
       std::vector<std::string>{"c", "yyyy"}, Json{{"date_format", nullptr}}},
      {"code Q", Series::object("c", texts({"x"})), STRING, std::string(QVTormaType::IMAGE), md({}),
       {}, std::nullopt, Json{{"var_types", "Q"}}},
      {"code GEO", Series::object("c", texts({"x"})), STRING, std::string(QVTormaType::GEOSPATIAL),
       md({}), {}, std::nullopt, Json{{"var_types", "GEO"}}},
      {"an unknown code leaves it to the engine type", Series::float64("c", {1.5}), DOUBLE,
       std::string(QVTormaType::NUMERIC), md({}), {}, std::nullopt, Json{{"var_types", "N"}}},
      {"a list column", Series::object("c", {Value(Value::List{Value(1)})}), list_type(),
       std::string(QVTormaType::LIST), md({})},
      {"a timestamp column without format", Series::object("c", texts({"2020-01-01 00:00:00"})),
       TIMESTAMP, std::string(QVTormaType::DATETIME), md({})},
      {"a type of no family", Series::object("c", texts({"1 day"})), INTERVAL,
       std::string(QVTormaType::UNKNOWN), md({})},
  };
  check(cases);
}

TEST(DetectDtype, NumbersAreRefinedByTheirDistinctCount) {
  std::vector<double> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  const std::vector<Case> cases = {
      {"0 and 1 with missing values count three values", Series::float64("c", {0, 1, NaN, 0}), BIGINT,
       std::string(QVTormaType::LOW_CARD_INTEGER), md({{"nunique", 3}})},
      {"one value with missing values is binary", Series::float64("c", {5, NaN, 5}), BIGINT,
       std::string(QVTormaType::BINARY_INTEGER), md({{"nunique", 2}})},
      {"a constant", Series::int64("c", {4, 4, 4}), BIGINT, std::string(QVTormaType::LOW_CARD_INTEGER),
       md({{"nunique", 1}})},
      {"twenty values stay integer", Series::float64("c", twenty), BIGINT,
       std::string(QVTormaType::INTEGER), md({{"nunique", 20}, {"unique", true}})},
      {"a dummy feature is not refined", Series::int64("x_TORMA_DUMMY_y", {1, 2}), BIGINT,
       std::string(QVTormaType::INTEGER), md({})},
      {"doubles are numeric", Series::float64("c", {1.0, 2.0}), DOUBLE, std::string(QVTormaType::NUMERIC),
       md({})},
  };
  check(cases);
}

TEST(DetectDtype, TextColumnsAreParsedAsNumbers) {
  const std::vector<Case> cases = {
      // Each distinct blank or marker text counts as a value of its own.
      {"integer literals", Series::object("c", texts({"12", " 7", "NA", "", "12", nullptr, "1_000"})),
       STRING, std::string(QVTormaType::LOW_CARD_INTEGER),
       md({{"casts", {"integer"}}, {"nunique", 6}})},
      {"a decimal makes it numeric", Series::object("c", texts({"12", "1.5", "7"})), STRING,
       std::string(QVTormaType::NUMERIC), md({{"casts", {"double"}}})},
      {"an integer beyond 64 bits is read as a decimal number",
       Series::object("c", texts({"1", "99999999999999999999"})), STRING,
       std::string(QVTormaType::NUMERIC), md({{"casts", {"double"}}})},
      {"a word keeps it categorical", Series::object("c", texts({"12", "x", "12", "12"})), STRING,
       std::string(QVTormaType::CATEGORICAL),
       md({{"nunique", 2}, {"unique_list", {"12", "x"}}, {"average_length", 1.75}})},
      {"no value at all keeps it categorical",
       Series::object("c", texts({nullptr, "", "NA", nullptr, nullptr, nullptr})), STRING,
       std::string(QVTormaType::CATEGORICAL),
       md({{"nunique", 3}, {"unique_list", Json::array({"NA"})}, {"average_length", 3.0}})},
      {"an empty sample", Series::object("c", {}), STRING, std::string(QVTormaType::CATEGORICAL),
       md({{"nunique", 0}, {"unique", true}, {"unique_list", Json::array()}, {"average_length", NaN}})},
      {"booleans without missing values read as integers", Series::boolean("c", {1, 0, 1}), BOOLEAN,
       std::string(QVTormaType::BINARY_INTEGER), md({{"casts", {"integer"}}, {"nunique", 2}})},
      {"booleans with missing values are categories",
       Series::object("c", {Value(true), Value(false), Value(), Value(true), Value(false), Value(true),
                            Value(true), Value(false), Value(true), Value(true)}),
       BOOLEAN, std::string(QVTormaType::CATEGORICAL),
       md({{"nunique", 3}, {"unique_list", {"true", "false"}}, {"average_length", 4.3}})},
  };
  check(cases);
}

TEST(DetectDtype, ColumnsWithoutAnyValueTakeTheFallbackOfTheirRule) {
  const std::vector<Case> cases = {
      {"texts", Series::object("c", texts({nullptr, nullptr, nullptr})), STRING,
       std::string(QVTormaType::CATEGORICAL), nullptr},
      {"booleans", Series::object("c", texts({nullptr, nullptr, nullptr})), BOOLEAN,
       std::string(QVTormaType::CATEGORICAL), nullptr},
      {"mappings", Series::object("c", texts({nullptr, nullptr})), map_type(),
       std::string(QVTormaType::MAP_OF_STRING), md({})},
      {"structs", Series::object("c", texts({nullptr, nullptr})), struct_type(),
       std::string(QVTormaType::STRUCT_MAP_OF_STRING), md({})},
      {"numbers", Series::float64("c", {NaN, NaN}), BIGINT, std::string(QVTormaType::LOW_CARD_INTEGER),
       md({{"nunique", 1}})},
      {"untyped nulls", Series::object("c", texts({nullptr})), engine_type(DUCKDB_TYPE_SQLNULL),
       std::string(QVTormaType::UNKNOWN), md({})},
  };
  check(cases);
}

TEST(DetectDtype, CategoricalShareOfDistinctValues) {
  const Json code_c = {{"var_types", "C"}};
  const Json empty_code = {{"var_types", ""}};
  std::vector<Value> fifty;
  for (int i = 0; i < 120; ++i) fifty.emplace_back("v" + std::to_string(i % 50));
  std::vector<Value> fifty_one;
  for (int i = 0; i < 120; ++i) fifty_one.emplace_back("v" + std::to_string(i % 51));
  const std::vector<Case> cases = {
      {"nine tenths distinct is text", Series::object("c", words(9, 10)), STRING,
       std::string(QVTormaType::TEXT), nullptr},
      {"six tenths distinct is high cardinality", Series::object("c", words(6, 10)), STRING,
       std::string(QVTormaType::HIGH_CARD_CATEGORICAL), md({{"nunique", 6}})},
      {"half distinct stays categorical", Series::object("c", words(5, 10)), STRING,
       std::string(QVTormaType::CATEGORICAL),
       md({{"nunique", 5}, {"unique_list", {"w0", "w1", "w2", "w3", "w4"}}, {"average_length", 2.0}})},
      {"code C is never text", Series::object("c", words(10, 10)), STRING,
       std::string(QVTormaType::HIGH_CARD_CATEGORICAL), md({{"nunique", 10}, {"unique", true}}), {},
       std::nullopt, code_c},
      {"an empty code prevents the text promotion", Series::object("c", words(9, 10)), STRING,
       std::string(QVTormaType::HIGH_CARD_CATEGORICAL), md({{"nunique", 9}}), {}, std::nullopt,
       empty_code},
      {"fifty values are listed", Series::object("c", fifty), STRING, std::string(QVTormaType::CATEGORICAL),
       nullptr, {}, std::nullopt, code_c},
      {"fifty-one values are not", Series::object("c", fifty_one), STRING,
       std::string(QVTormaType::CATEGORICAL), nullptr, {}, std::nullopt, code_c},
  };
  check(cases);
  const auto listed = run(cases[5]).second;
  EXPECT_EQ(listed["unique_list"].size(), 50u);
  const auto unlisted = run(cases[6]).second;
  EXPECT_FALSE(unlisted.contains("unique_list"));
  EXPECT_TRUE(unlisted.contains("average_length"));
  const auto text = run(cases[0]).second;
  EXPECT_EQ(text["nunique"], 9);
  EXPECT_TRUE(text.contains("language"));
}

TEST(DetectDtype, ListedCategoriesAreWrittenAsTheEngineCastsThemToText) {
  const Json code_c = {{"var_types", "C"}};
  struct TextCase {
    const char* name;
    Series column;
    DataType type;
    Json unique_list;
  };
  const std::vector<TextCase> cases = {
      // An integer column with missing values arrives as floats; SQL writes its integers.
      {"integers held as floats", Series::float64("c", {1, 2, NaN, 1}), BIGINT, {"1", "2"}},
      {"doubles", Series::float64("c", {1, 2.5, 1e-05, 1e16}), DOUBLE, {"1.0", "2.5", "1.0E-5", "1.0E16"}},
      {"single-precision floats", Series::float64("c", {static_cast<double>(0.1f), 2}), REAL, {"0.1", "2.0"}},
      {"booleans", Series::boolean("c", {1, 0}), BOOLEAN, {"true", "false"}},
      {"texts, the empty one left out", Series::object("c", texts({"b", "", "a", nullptr})), STRING,
       {"b", "a"}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame df({c.column});
    const auto [type, metadata] =
        detect_dtype_for_keys(df, "t", 100, "c", c.type, {}, std::nullopt, nullptr, code_c);
    EXPECT_EQ(type, QVTormaType::CATEGORICAL);
    EXPECT_EQ(metadata["unique_list"], c.unique_list);
  }
}

TEST(DetectDtype, MapValuesDecideBetweenCountsAndTexts) {
  std::vector<Value> numbers_then_word;
  for (int i = 0; i < 100; ++i) numbers_then_word.push_back(map_of({{"k", Value(i)}}));
  numbers_then_word.insert(numbers_then_word.begin() + 50, Value());
  numbers_then_word.push_back(map_of({{"k", Value("word")}}));
  const std::vector<Case> cases = {
      {"numbers and number texts", Series::object("c", {map_of({{"a", Value(1)}, {"b", Value("2.5")}}), Value(),
                                                        map_of({{"a", Value("NA")}})}),
       map_type(), std::string(QVTormaType::LEVEL_COUNTS), md({})},
      {"a word", Series::object("c", {map_of({{"a", Value(1)}}), map_of({{"b", Value("x")}})}), map_type(),
       std::string(QVTormaType::MAP_OF_STRING), md({})},
      {"only the first 100 present values count", Series::object("c", numbers_then_word), map_type(),
       std::string(QVTormaType::LEVEL_COUNTS), md({})},
      {"empty mappings", Series::object("c", {map_of({}), map_of({})}), map_type(),
       std::string(QVTormaType::LEVEL_COUNTS), md({})},
      {"nested mappings are texts",
       Series::object("c", {map_of({{"a", map_of({{"x", Value(1)}})}})}), map_type(),
       std::string(QVTormaType::MAP_OF_STRING), md({})},
      {"no value at all", Series::object("c", {Value(), Value()}), map_type(),
       std::string(QVTormaType::MAP_OF_STRING), md({})},
      {"booleans mixed with numbers are texts",
       Series::object("c", {map_of({{"a", Value(true)}, {"b", Value(1)}})}), map_type(),
       std::string(QVTormaType::MAP_OF_STRING), md({})},
      {"a struct of numbers", Series::object("c", {map_of({{"a", Value("1")}, {"b", Value("2")}})}),
       struct_type(), std::string(QVTormaType::STRUCT_MAP_OF_DOUBLE), md({})},
      {"a struct of texts", Series::object("c", {map_of({{"a", Value("x")}, {"b", Value("2")}})}),
       struct_type(), std::string(QVTormaType::STRUCT_MAP_OF_STRING), md({})},
  };
  check(cases);
}

TEST(DetectDtype, KeysCountTheirMostFrequentValue) {
  const std::vector<Case> cases = {
      {"missing values are not counted", Series::object("c", texts({"a", "b", "a", nullptr, nullptr, nullptr})),
       STRING, std::string(QVTormaType::KEY), md({{"max_valcount", 2.0}, {"nunique", 3}}), {"c"}},
  };
  check(cases);
  const auto [type, metadata] = run({"no value", Series::object("c", texts({nullptr, nullptr})), STRING,
                                     std::string(QVTormaType::KEY), nullptr, {"c"}});
  EXPECT_TRUE(std::isnan(metadata["max_valcount"].get<double>()));
}

TEST(DetectDtype, LogsTheDecision) {
  common::LogCapture capture(RELATIONAL_SCHEMA_MODULE);
  const Frame df({Series::object("col", texts({"a", "a"}))});
  detect_dtype_for_keys(df, "orders", 2, "col", STRING, {}, std::nullopt, Json{{"pid", "p1"}});
  const auto record = capture.find("DETECTED `orders`.`col`(StringType) as categorical", common::DEBUG);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->extras, (Json{{"pid", "p1"}}));
}

TEST(ReplaceNullValues, TurnsBlankAndMarkerTextsIntoMissingValues) {
  const Series numbers = Series::float64("n", {1, NaN});
  const Series same = replace_null_values(numbers);
  EXPECT_EQ(same.dtype(), engine::DType::FLOAT64);
  EXPECT_EQ(same.float64_values()[0], 1.0);

  const Series original = Series::object(
      "t", {Value("x"), Value(" \t"), Value("NULL"), Value(), Value("null\n"), Value(5), Value("\xC2\xA0"),
            Value(" null"), Value("Null")});
  const Series replaced = replace_null_values(original);
  const std::vector<Value> expected = {Value("x"), Value(),      Value(),        Value(),     Value(),
                                       Value("5"), Value(),      Value(" null"), Value("Null")};
  ASSERT_EQ(replaced.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replaced.object_values()[i].kind(), expected[i].kind());
    EXPECT_EQ(replaced.object_values()[i], expected[i]);
  }
  EXPECT_EQ(original.object_values()[2], Value("NULL"));
}

TEST(DetectColumnLanguage, NamesTheScriptOfMostLetters) {
  const std::vector<std::pair<std::vector<Value>, Json>> cases = {
      {texts({"hello world", "a"}), "en"},
      {texts({"привет мир", "ok"}), "ru"},
      {texts({"你好世界"}), "zh"},
      {texts({"123", nullptr}), nullptr},
  };
  for (const auto& [values, language] : cases)
    EXPECT_EQ(detect_column_language(Series::object("t", values)), language);
}

}  // namespace
}  // namespace torma::vex
