#include <gtest/gtest.h>

#include <cmath>

#include "torma/common/error.h"
#include "torma/common/error_text.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {
namespace {

v1::SourceConfig config(const std::string& text) {
  v1::SourceConfig message;
  parse_message(message, text, "source_config.txtpb");
  return message;
}

Json J(const char* text) { return Json::parse(text); }

TEST(SourceExtract, SecondarySourcesLeaveOutThePrimaryTable) {
  const auto message = config(R"(
    primary_table_name: "customers"
    secondary_sources { key: "orders" value { data_source_type: "csv" snapshot_policy: "latest"
                                              time_index { column_name: "ts" date_format: "%Y" } } }
    secondary_sources { key: "notes" value { data_source_type: "csv"
                                             time_index { column_name: "ts" } } }
    eda_metadata { key: "notes" value { eda_config: "{\"typeConvert\": {\"ts\": \"%d.%m.%Y\"}}" } }
    secondary_sources { key: "bare" value { data_source_type: "parquet" } }
    secondary_sources { key: "customers" value { data_source_type: "csv" } }
    secondary_sources { key: "QV_PRIMARY_TABLE" value { data_source_type: "csv" } })");
  // A time index without its own format takes its column's declared one.
  EXPECT_EQ(get_secondary_source_metadata(message), J(R"({
      "bare": {"source_type": "parquet", "snapshot_policy": "", "time_index": null},
      "notes": {"source_type": "csv", "snapshot_policy": "", "time_index": ["ts", "%d.%m.%Y"]},
      "orders": {"source_type": "csv", "snapshot_policy": "latest", "time_index": ["ts", "%Y"]}})"));
  EXPECT_THROW(get_secondary_source_metadata(config(R"(
      secondary_sources { key: "notes" value { time_index { column_name: "ts" } } })")),
               common::ValueError);
  EXPECT_EQ(get_secondary_source_metadata(config(R"(primary_table_name: "c"
      secondary_sources { key: "c" value {} })")),
            Json::object());
}

TEST(SourceExtract, DataSourceOptionsAreDecodedJson) {
  const auto message = config(R"(
    data_source_configs { key: "QV_PRIMARY_TABLE" value { type: "csv"
        config { key: "path" value: "\"c.csv\"" } config { key: "limit" value: "5" }
        config { key: "ratio" value: "NaN" } features_list: "b" features_list: "a" } }
    data_source_configs { key: "orders" value { type: "parquet" } })");
  const Json result = extract_legacy_config(message);
  EXPECT_EQ(result.dump(), Json::parse(R"({
      "QV_PRIMARY_TABLE": {"type": "csv", "config": {"limit": 5, "path": "c.csv", "ratio": null},
                           "feature_list": ["b", "a"]},
      "orders": {"type": "parquet", "config": {}, "feature_list": []}})").dump());
  EXPECT_TRUE(std::isnan(result["QV_PRIMARY_TABLE"]["config"]["ratio"].get<double>()));
}

TEST(SourceExtract, EdaDocumentOrItsMappedForm) {
  const auto message = config(R"(
    eda_metadata { key: "a" value { eda_config: "{\"x\": 1}"
                                    mapped_eda_config { output_data: "not read" } } }
    eda_metadata { key: "b" value { mapped_eda_config { output_data: "[1, 2]"
        input_data_sources { key: "s" value: "v" } } } }
    eda_metadata { key: "c" value { mapped_eda_config { output_data: "{}" } } })");
  EXPECT_EQ(extract_legacy_eda(message), J(R"({
      "a": {"x": 1},
      "b": {"output_data": [1, 2], "input_data_sources": {"s": "v"}},
      "c": {"output_data": {}, "input_data_sources": {}}})"));
}

TEST(SourceExtract, PushDownWriteConfigOnlyWhenTrue) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"", nullptr},          {"{}", nullptr},         {"[]", nullptr},
      {"0", nullptr},         {"false", nullptr},      {"null", nullptr},
      {"\"\"", nullptr},      {"{\"a\": 1}", J(R"({"a": 1})")}, {"[0]", J("[0]")},
      {"\"x\"", Json("x")},   {"2.5", Json(2.5)},
  };
  for (const auto& [text, expected] : cases) {
    v1::SourceConfig message;
    message.set_snowflake_write_config(text);
    EXPECT_EQ(extract_legacy_push_down_write_config(message), expected) << text;
  }
}

TEST(SourceExtract, RelationshipDocument) {
  struct Case {
    const char* what;
    const char* config;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no relationships at all", "", R"({"foreign_keys": {}})"},
      {"both parts",
       R"(relationships {
            time_index { key: "o" value { column_name: "ts" date_format: "%Y" } }
            foreign_keys { key: "o" value: "{\"p\": [{\"left_keys\": [\"k\"]}]}" } })",
       R"({"time_index": {"o": ["ts", "%Y"]},
           "foreign_keys": {"o": {"p": [{"left_keys": ["k"]}]}}})"},
      // A time index without a format of its own is read with its column's declared conversion.
      {"a time index without a format",
       R"(relationships { time_index { key: "o" value { column_name: "ts" } } }
          eda_metadata { key: "o" value { eda_config: "{\"typeConvert\": {\"ts\": \"%m/%d/%Y\"}}" } })",
       R"({"time_index": {"o": ["ts", "%m/%d/%Y"]}, "foreign_keys": {}})"},
      {"a time index without a format, its table mapped",
       R"(relationships { time_index { key: "o" value { column_name: "ts" } } }
          eda_metadata { key: "o" value { mapped_eda_config {
            output_data: "{\"typeConvert\": {\"ts\": \"%Y%m%d\"}}" } } })",
       R"({"time_index": {"o": ["ts", "%Y%m%d"]}, "foreign_keys": {}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_legacy_relationships(config(c.config)), J(c.expected)) << c.what;
  }
}

// A time index is never dropped: without a format of its own or a declared one for its column,
// the document is refused, naming the table.
TEST(SourceExtract, ATimeIndexWithoutAnyFormatIsRefused) {
  const std::vector<const char*> cases = {
      R"(relationships { time_index { key: "orders" value { column_name: "ts" } } })",
      R"(relationships { time_index { key: "orders" value { column_name: "ts" date_format: "" } } }
         eda_metadata { key: "orders" value { eda_config: "{\"typeConvert\": {}}" } })",
      R"(relationships { time_index { key: "orders" value { column_name: "ts" } } }
         eda_metadata { key: "orders" value { eda_config: "{\"typeConvert\": {\"other\": \"%Y\", \"ts\": \"\"}}" } })",
      R"(relationships { time_index { key: "orders" value { column_name: "ts" } } }
         eda_metadata { key: "other" value { eda_config: "{\"typeConvert\": {\"ts\": \"%Y\"}}" } })",
  };
  for (const char* text : cases) {
    try {
      extract_legacy_relationships(config(text));
      ADD_FAILURE() << "no error for " << text;
    } catch (const common::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("table orders"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("ts"), std::string::npos) << e.what();
    }
  }
}

// A time index's column may be given a format twice, by the relationships and by the table's
// typeConvert: two different ones are refused for every job that reads the relationships, even
// where the data would read with both, since the column would be read with one and windowed with
// the other; one format, given once or twice, is the time index's.
TEST(SourceExtract, ATimeIndexFormatGivenTwiceMustBeTheSame) {
  struct Case {
    const char* what;
    const char* config;
    std::string expected;  // the time-index part of the document, or the refusal
  };
  auto time_index = [](const char* format) {
    return R"(relationships { time_index { key: "orders" value { column_name: "ts")" +
           std::string(format ? R"( date_format: ")" + std::string(format) + "\"" : "") + " } } }\n";
  };
  auto conversions = [](const char* entries) {
    return R"(eda_metadata { key: "orders" value { eda_config: "{\"typeConvert\": {)" + std::string(entries) + R"(}}" } })";
  };
  const std::string refused = "InvalidTimeIndexFormat: Time index format not consistent in table orders. The time "
                              "index declares column ts with format ";
  const std::string differ = time_index("%m/%d/%Y") + conversions(R"(\"ts\": \"%d/%m/%Y\")");
  const std::string mapped = time_index("%m/%d/%Y") +
                             R"(eda_metadata { key: "orders" value { mapped_eda_config {
                                  output_data: "{\"typeConvert\": {\"ts\": \"%Y%m%d\"}}" } } })";
  const std::string equal = time_index("%d/%m/%Y") + conversions(R"(\"ts\": \"%d/%m/%Y\")");
  const std::string type_convert_only =
      R"(relationships { foreign_keys { key: "c" value: "{}" } } )" + conversions(R"(\"ts\": \"%d/%m/%Y\")");
  const std::string other_column = time_index("%m/%d/%Y") + conversions(R"(\"other\": \"%d/%m/%Y\")");
  const std::string index_only = time_index("%m/%d/%Y");
  const std::string without_format = time_index(nullptr) + conversions(R"(\"ts\": \"%d/%m/%Y\")");
  const std::vector<Case> cases = {
      {"formats differ", differ.c_str(),
       refused + "%m/%d/%Y but the table's typeConvert declares it with format %d/%m/%Y: give both the same format"},
      {"formats differ, the table mapped", mapped.c_str(),
       refused + "%m/%d/%Y but the table's typeConvert declares it with format %Y%m%d: give both the same format"},
      {"formats equal", equal.c_str(), R"({"orders":["ts","%d/%m/%Y"]})"},
      {"typeConvert only", type_convert_only.c_str(), "null"},
      {"the typeConvert of another column", other_column.c_str(), R"({"orders":["ts","%m/%d/%Y"]})"},
      {"time index only", index_only.c_str(), R"({"orders":["ts","%m/%d/%Y"]})"},
      {"time index without a format", without_format.c_str(), R"({"orders":["ts","%d/%m/%Y"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string read;
    const std::string error = common::test::error_of([&] {
      read = extract_legacy_relationships(config(c.config)).value("time_index", Json(nullptr)).dump();
    });
    EXPECT_EQ(error == "no error" ? read : error, c.expected);
  }
}

TEST(SourceExtract, NonFeatureColumnsKeepOrderAndDuplicates) {
  const auto message = config(R"(
    non_featurelist_columns { table_identifier: "b" feature: "x" }
    non_featurelist_columns { table_identifier: "a" feature: "y" }
    non_featurelist_columns { table_identifier: "b" feature: "x" })");
  EXPECT_EQ(extract_legacy_non_feature_list(message), J(R"([["b", "x"], ["a", "y"], ["b", "x"]])"));
  EXPECT_EQ(extract_legacy_non_feature_list(v1::SourceConfig()), Json::array());
}

TEST(SourceExtract, TextsThatDoNotDecodeNameTheirField) {
  struct Case {
    const char* config;
    std::function<Json(const v1::SourceConfig&)> extract;
    std::string field;
  };
  const std::vector<Case> cases = {
      {R"(data_source_configs { key: "o" value { config { key: "path" value: "c.csv" } } })",
       extract_legacy_config, "data_source_configs['o'].config['path']: "},
      {R"(data_source_configs { key: "o" value { config { key: "path" value: "" } } })",
       extract_legacy_config, "data_source_configs['o'].config['path']: "},
      {R"(eda_metadata { key: "o" value { eda_config: "{" } })", extract_legacy_eda,
       "eda_metadata['o'].eda_config: "},
      {R"(eda_metadata { key: "o" value { } })", extract_legacy_eda,
       "eda_metadata['o'].mapped_eda_config.output_data: "},
      {R"(snowflake_write_config: "{'a': 1}")", extract_legacy_push_down_write_config,
       "snowflake_write_config: "},
      {R"(relationships { foreign_keys { key: "o" value: "" } })", extract_legacy_relationships,
       "relationships.foreign_keys['o']: "},
  };
  for (const auto& c : cases) {
    const auto message = config(c.config);
    try {
      c.extract(message);
      ADD_FAILURE() << "no error for " << c.config;
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.field.size()), c.field) << e.what();
    }
  }
}

TEST(SourceExtract, AnExplorationDocumentGivesOneTextKindPerColumn) {
  struct Case {
    std::string document;  // the eda_config text
    std::string error;     // empty: accepted
  };
  const std::string field = "eda_metadata['o'].eda_config: ";
  const std::vector<Case> cases = {
      {R"({"columns": [{"name": "a"}, {"name": "b"}], "var_types": ["N", "C"]})", ""},
      {R"({"columns": [{"name": "a"}, {"name": "b"}], "var_types": ["N"]})",
       field + R"("var_types" holds 1 kinds for the 2 entries of "columns": give one kind (N, C, D or T) per column, in the same order)"},
      {R"({"columns": [{"name": "a"}], "var_types": ["N", "D"]})",
       field + R"("var_types" holds 2 kinds for the 1 entries of "columns": give one kind (N, C, D or T) per column, in the same order)"},
      {R"({"columns": [{"name": "a"}], "var_types": [NaN]})", field + "var_types[0] is NaN, not a kind (N, C, D or T)"},
      {R"({"columns": [{"name": "a"}], "var_types": ["D"], "typeConvert": {"a": NaN}})",
       field + "typeConvert['a'] is NaN, not a date format"},
      {R"({"columns": [{"name": "a"}], "var_types": ["D"], "typeConvert": {"a": null}, "median": NaN})", ""},
      {R"({"columns": [{"name": "a"}, {"name": NaN}], "var_types": ["N", "N"]})",
       field + R"(columns[1] is {"name": NaN}, not an entry with the column's "name")"},
      {R"({"columns": ["a"], "var_types": ["N"]})", field + R"(columns[0] is "a", not an entry with the column's "name")"},
      {R"({"columns": [{"name": "a"}], "var_types": ["N"], "typeConvert": NaN})",
       field + "typeConvert is NaN, not a mapping of column name to date format"},
      // Kinds are the ones the jobs know, written as they are.
      {R"({"columns": [{"name": "a"}, {"name": "b"}], "var_types": ["N", "Num"]})",
       field + R"(var_types[1] is "Num", not a kind (N, C, D or T))"},
      {R"({"columns": [{"name": "a"}], "var_types": ["n"]})", field + R"(var_types[0] is "n", not a kind (N, C, D or T))"},
      {R"({"columns": [{"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"}], "var_types": ["CD", "Q", "GEO", "T"]})",
       ""},
      // Every directive of a date format is one the date conversion reads.
      {R"({"columns": [{"name": "a"}], "var_types": ["D"], "typeConvert": {"a": "%Y-%m-%Q"}})",
       field + R"(typeConvert['a'] is "%Y-%m-%Q": %Q is not a date directive (the directives are %a, %A, %b, %B, )"
               R"(%d, %f, %H, %I, %j, %m, %M, %p, %S, %y, %Y, %z, %Z, %%))"},
      {R"({"columns": [{"name": "a"}], "var_types": ["D"], "typeConvert": {"a": "%d.%m.%Y %"}})",
       field + R"(typeConvert['a'] is "%d.%m.%Y %": % is not a date directive (the directives are %a, %A, %b, %B, )"
               R"(%d, %f, %H, %I, %j, %m, %M, %p, %S, %y, %Y, %z, %Z, %%))"},
      {R"({"columns": [{"name": "a"}, {"name": "b"}], "var_types": ["D", "D"],
          "typeConvert": {"a": "%Y-%m-%dT%H:%M:%S.%fZ 100%%", "b": "v2%a, %d %b %Y %I:%M %p %z"}})",
       ""},
  };
  for (const auto& c : cases) {
    v1::SourceConfig message;
    (*message.mutable_eda_metadata())["o"].set_eda_config(c.document);
    try {
      extract_legacy_eda(message);
      EXPECT_EQ(c.error, "") << c.document;
    } catch (const common::ValueError& e) {
      EXPECT_EQ(e.message(), c.error) << c.document;
    }
  }
}

// An option written as plain text, without the quotes that make it a JSON text, is refused
// with the form it takes.
TEST(SourceExtract, AnOptionThatIsNoJsonTextShowsTheForm) {
  const auto message = config(R"(data_source_configs { key: "o" value { config { key: "path" value: "data/x.csv" } } })");
  try {
    extract_legacy_config(message);
    ADD_FAILURE() << "no error";
  } catch (const common::ValueError& e) {
    EXPECT_EQ(e.message(),
              "data_source_configs['o'].config['path']: Expecting value: line 1 column 1 (char 0). Option values are "
              "JSON texts: a text is written in quotes inside the value's quotes, as config { key: \"path\" value: "
              "\"\\\"data/x.csv\\\"\" }");
  }
}

TEST(SourceExtract, ResultsAreNewEachTime) {
  const auto message = config(R"(data_source_configs { key: "o" value { features_list: "a" } })");
  Json first = extract_legacy_config(message);
  first["o"]["feature_list"].push_back("b");
  EXPECT_EQ(extract_legacy_config(message)["o"]["feature_list"], J(R"(["a"])"));
  EXPECT_EQ(message.data_source_configs().at("o").features_list_size(), 1);
}

}  // namespace
}  // namespace torma::orn::proto_bridge
