#include "torma/pipeline/validators/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace torma::pipeline {
namespace {

using common::DataError;
using common::Json;

Json join() {
  return Json::parse(R"({"table_name": "orders", "left_keys": ["id"], "right_keys": ["cust"],
                         "join_type": "left", "alias": null})");
}

Json relationship() {
  return Json::parse(R"({"left_keys": ["id"], "right_keys": ["cust"], "type": "fk_collection",
                         "ambiguous": false})");
}

Json definition() {
  Json d = Json::parse(R"({"inputs": [["orders", "amount"]], "classname": "counts.RecordCountAggregator",
                           "arguments": {"fdw_meta": {"duration": 30, "time_unit": "DAY", "is_original": true},
                                         "bhg_meta": null, "other": [1, 2]}})");
  d["join"] = join();
  return d;
}

Json column() {
  Json c = Json::parse(R"({"dtype": "numeric", "table_name": "orders", "name": "amount"})");
  c["definition"] = definition();
  c["metadata"] = Json::parse(R"({"feature_depth": 0})");
  c["fdw"] = Json::parse(R"({"duration": 30, "time_unit": "DAY", "is_original": true})");
  c["bhg"] = Json::object();
  c["raw_table_name"] = nullptr;
  return c;
}

Json table() {
  Json t = Json::parse(R"({"name": "orders", "group_by": [["QV_PRIMARY_TABLE", "id"]]})");
  t["columns"] = {{"amount", column()}};
  t["foreign_keys"] = {{"items", Json::array({relationship()})}};
  t["time_index"] = Json::array({"ts"});
  t["metadata"] = Json::object();
  t["fdw_windows"] = Json::array({column()["fdw"]});
  t["bhg"] = Json::array({Json::parse(R"({"duration": 7, "time_unit": "DAY"})"), nullptr});
  t["cutoff_rounding"] = nullptr;
  t["raw_table_name"] = "orders_raw";
  t["join_by"] = nullptr;
  t["is_user_defined_table"] = false;
  return t;
}

Json schema() { return {{"tables", {{"orders", table()}}}}; }

Json relationships() {
  return Json::parse(R"({"foreign_keys": {"QV_PRIMARY_TABLE": {"orders": [
                            {"left_keys": ["id"], "right_keys": ["cust"]},
                            {"left_keys": ["id"], "right_keys": ["cust"], "type": "fk_lookup"}]}},
                         "time_index": {"orders": ["ts", "%Y-%m-%d"]}})");
}

using Checker = void (*)(const Json&);

struct Kind {
  const char* name;
  Checker check;
  Json good;
};

std::vector<Kind> kinds() {
  return {{"JoinDict", JoinDict::check, join()},
          {"RelationshipDict", RelationshipDict::check, relationship()},
          {"ColumnDefinitionDict", ColumnDefinitionDict::check, definition()},
          {"ColumnDict", ColumnDict::check, column()},
          {"TableDict", TableDict::check, table()},
          {"RelationalSchemaDict", RelationalSchemaDict::check, schema()},
          {"RelationshipsDict", RelationshipsDict::check, relationships()}};
}

TEST(DictValidators, GoodDocumentsPass) {
  for (const auto& kind : kinds()) EXPECT_NO_THROW(kind.check(kind.good)) << kind.name;
  EXPECT_EQ(JoinDict::convert(join()), join());
  // Optional entries may be left out.
  Json minimal_column = column();
  for (const char* key : {"fdw", "bhg", "raw_table_name"}) minimal_column.erase(key);
  EXPECT_NO_THROW(ColumnDict::check(minimal_column));
  Json minimal_table = table();
  for (const char* key :
       {"fdw_windows", "bhg", "cutoff_rounding", "raw_table_name", "join_by", "is_user_defined_table"})
    minimal_table.erase(key);
  EXPECT_NO_THROW(TableDict::check(minimal_table));
  Json single_gap = table();
  single_gap["bhg"] = Json::parse(R"({"duration": 7.0, "time_unit": "DAY", "is_original": null})");
  EXPECT_NO_THROW(TableDict::check(single_gap));
  EXPECT_NO_THROW(RelationshipsDict::check(Json::parse(R"({"foreign_keys": {}})")));
}

struct Bad {
  const char* kind;
  std::function<void(Json&)> spoil;
  std::vector<std::string> path;
};

TEST(DictValidators, WrongShapesNameTheKey) {
  const std::vector<Bad> cases = {
      {"JoinDict", [](Json& d) { d.erase("alias"); }, {"alias"}},
      {"JoinDict", [](Json& d) { d["left_keys"] = "id"; }, {"left_keys"}},
      {"JoinDict", [](Json& d) { d["right_keys"][0] = 3; }, {"right_keys", "0"}},
      {"JoinDict", [](Json& d) { d["extra"] = 1; }, {"extra"}},
      {"JoinDict", [](Json& d) { d = Json::array(); }, {}},
      {"RelationshipDict", [](Json& d) { d["type"] = "one_to_many"; }, {"type"}},
      {"RelationshipDict", [](Json& d) { d["ambiguous"] = "yes"; }, {"ambiguous"}},
      {"RelationshipDict", [](Json& d) { d.erase("left_keys"); }, {"left_keys"}},
      {"ColumnDefinitionDict", [](Json& d) { d["inputs"][0] = Json::array({"t"}); }, {"inputs", "0"}},
      {"ColumnDefinitionDict", [](Json& d) { d["classname"] = 5; }, {"classname"}},
      {"ColumnDefinitionDict",
       [](Json& d) { d["arguments"]["fdw_meta"]["time_unit"] = "day"; },
       {"arguments", "fdw_meta", "time_unit"}},
      {"ColumnDefinitionDict", [](Json& d) { d["join"]["table_name"] = nullptr; }, {"join", "table_name"}},
      {"ColumnDefinitionDict", [](Json& d) { d.erase("join"); }, {"join"}},
      {"ColumnDict", [](Json& d) { d["metadata"] = Json::array(); }, {"metadata"}},
      {"ColumnDict", [](Json& d) { d["fdw"]["duration"] = 1.5; }, {"fdw", "duration"}},
      {"ColumnDict", [](Json& d) { d["safe_name"] = "c{61}"; }, {"safe_name"}},
      {"ColumnDict",
       [](Json& d) { d["definition"]["inputs"] = "orders"; },
       {"definition", "inputs"}},
      {"TableDict", [](Json& d) { d["columns"]["amount"]["dtype"] = nullptr; }, {"columns", "amount", "dtype"}},
      {"TableDict", [](Json& d) { d["foreign_keys"]["items"] = relationship(); }, {"foreign_keys", "items"}},
      {"TableDict", [](Json& d) { d["bhg"][1] = 7; }, {"bhg", "1"}},
      {"TableDict", [](Json& d) { d["bhg"] = Json::object(); }, {"bhg", "duration"}},
      {"TableDict", [](Json& d) { d["fdw_windows"] = column()["fdw"]; }, {"fdw_windows"}},
      {"TableDict", [](Json& d) { d.erase("time_index"); }, {"time_index"}},
      {"TableDict", [](Json& d) { d["is_user_defined_table"] = 0; }, {"is_user_defined_table"}},
      {"TableDict", [](Json& d) { d["group_by"] = Json::array({"id"}); }, {"group_by", "0"}},
      {"RelationalSchemaDict", [](Json& d) { d["tables"]["orders"].erase("name"); }, {"tables", "orders", "name"}},
      {"RelationalSchemaDict", [](Json& d) { d = Json::object(); }, {"tables"}},
      {"RelationshipsDict",
       [](Json& d) { d["foreign_keys"]["QV_PRIMARY_TABLE"]["orders"][1].erase("right_keys"); },
       {"foreign_keys", "QV_PRIMARY_TABLE", "orders", "1", "right_keys"}},
      {"RelationshipsDict",
       [](Json& d) { d["foreign_keys"]["QV_PRIMARY_TABLE"]["orders"][0]["type"] = "many"; },
       {"foreign_keys", "QV_PRIMARY_TABLE", "orders", "0", "type"}},
      {"RelationshipsDict", [](Json& d) { d["time_index"]["orders"] = Json::array(); }, {"time_index", "orders"}},
      {"RelationshipsDict", [](Json& d) { d["time_index"]["orders"][0] = 1; }, {"time_index", "orders", "0"}},
      {"RelationshipsDict", [](Json& d) { d["time_index"]["orders"][1] = 1; }, {"time_index", "orders", "1"}},
      {"RelationshipsDict", [](Json& d) { d["time_index"] = nullptr; }, {"time_index"}},
      {"RelationshipsDict", [](Json& d) { d["foreign_keys"]["QV_PRIMARY_TABLE"] = Json::array(); },
       {"foreign_keys", "QV_PRIMARY_TABLE"}},
  };
  const auto all = kinds();
  for (const auto& c : cases) {
    const Kind* kind = nullptr;
    for (const auto& k : all)
      if (std::string(k.name) == c.kind) kind = &k;
    ASSERT_NE(kind, nullptr) << c.kind;
    Json doc = kind->good;
    c.spoil(doc);
    try {
      kind->check(doc);
      ADD_FAILURE() << c.kind << " accepted " << doc.dump();
    } catch (const DataError& e) {
      EXPECT_EQ(e.path(), c.path) << c.kind << ": " << e.message();
      EXPECT_FALSE(e.error().empty());
    }
  }
}

// A text outside its enumeration is refused with the texts that are allowed, so that a typing
// mistake ("fk_colection") shows its correction.
TEST(DictValidators, AnUnknownTextListsTheAllowedTexts) {
  Json doc = relationships();
  doc["foreign_keys"]["QV_PRIMARY_TABLE"]["orders"][1]["type"] = "fk_colection";
  try {
    RelationshipsDict::check(doc);
    ADD_FAILURE() << "fk_colection accepted";
  } catch (const DataError& e) {
    EXPECT_EQ(e.error(),
              "value 'fk_colection' is not one of the allowed texts ('fk_lookup', 'fk_collection', "
              "'fk_lookup_collection')");
  }
}

}  // namespace
}  // namespace torma::pipeline
