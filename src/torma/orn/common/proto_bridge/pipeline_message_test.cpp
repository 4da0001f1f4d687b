// The pipeline writer and reader on small hand-made pipelines and messages: what each field
// becomes, and the errors for what a message cannot hold or a reader cannot read.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {
namespace {

// A schema that is only its dict form: lets the writer see forms the table model would not
// produce.
class DictSchema final : public pipeline::PipelineSchema {
 public:
  explicit DictSchema(Json form) : form_(std::move(form)) {}
  Json to_dict() const override { return form_; }

 private:
  Json form_;
};

Json column_form(const std::string& table, const std::string& name) {
  return {{"dtype", "numeric"},
          {"table_name", table},
          {"name", name},
          {"definition",
           {{"inputs", Json::array({Json::array({table, name})})},
            {"classname", nullptr},
            {"arguments", Json::object()},
            {"join", nullptr}}},
          {"metadata", {{"feature_depth", 0}}},
          {"fdw", nullptr},
          {"bhg", nullptr},
          {"raw_table_name", nullptr}};
}

Json table_form(const std::string& name) {
  return {{"name", name},
          {"group_by", nullptr},
          {"columns", {{"x", column_form(name, "x")}}},
          {"foreign_keys", Json::object()},
          {"time_index", nullptr},
          {"metadata", Json::object()},
          {"fdw_windows", nullptr},
          {"bhg", nullptr},
          {"cutoff_rounding", nullptr},
          {"raw_table_name", nullptr},
          {"join_by", nullptr},
          {"is_user_defined_table", false}};
}

pipeline::Pipeline pipeline_of(Json tables, Json metadata = Json::object(),
                               std::optional<std::string> primary = "P") {
  return pipeline::Pipeline(std::nullopt, std::nullopt,
                            std::make_shared<DictSchema>(Json{{"tables", std::move(tables)}}),
                            {}, std::move(primary), std::nullopt, std::move(metadata));
}

v1::Pipeline message_of(const std::string& text) {
  v1::Pipeline message;
  parse_message(message, text, "pipeline.txtpb");
  return message;
}

// One table "t" under the key "P" with one original column "x".
const char* const kMinimal = R"(
  primary_table: "P"
  relational_schema { tables { key: "P" value {
    name: "t" is_user_defined_table: true
    columns { key: "x" value { dtype: "numeric" table_name: "t" name: "x" safe_name: "x"
                               definition { inputs { table: "t" name: "x" } }
                               metadata { key: "feature_depth" value: "0" } } } } } })";

TEST(PipelineMessage, DefaultStringAndEmptyTextPass) {
  EXPECT_EQ(detail::default_string(nullptr), "");
  EXPECT_EQ(detail::default_string(""), "");
  EXPECT_EQ(detail::default_string("x"), "x");
  EXPECT_EQ(detail::default_string(nullptr, "d"), "d");
  EXPECT_EQ(detail::default_string("", "d"), "d");
  EXPECT_THROW(detail::default_string(5), common::TypeError);

  Json dict = Json::parse(R"({"a": "", "b": {"c": "", "d": [{"e": ""}, ""]}, "f": "x", "g": 0})");
  detail::empty_to_none_in_dict(dict);
  EXPECT_EQ(dict, Json::parse(R"({"a": null, "b": {"c": null, "d": [{"e": ""}, ""]}, "f": "x", "g": 0})"));
}

// Sets every field of the message down to `depth` levels of sub-messages: texts to `text` (the
// empty text too, which the dict holds as null outside lists), numbers to -7 or 0, flags to
// `text` being non-empty, two entries in every list and map (map keys out of order).
void fill(google::protobuf::Message& message, const std::string& text, int depth) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const bool set = !text.empty();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_map()) {
      const auto* key_field = field->message_type()->map_key();
      const auto* value_field = field->message_type()->map_value();
      for (const char* key : {"b", "a"}) {
        auto* entry = reflection->AddMessage(&message, field);
        entry->GetReflection()->SetString(entry, key_field, key);
        if (value_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          if (depth > 0) fill(*entry->GetReflection()->MutableMessage(entry, value_field), text, depth - 1);
        } else {
          entry->GetReflection()->SetString(entry, value_field, set ? text + key : "");
        }
      }
      continue;
    }
    for (int k = 0; k < (field->is_repeated() ? 2 : 1); ++k) {
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          if (field->is_repeated()) reflection->AddString(&message, field, k == 0 ? text : "");
          else reflection->SetString(&message, field, text);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          if (field->is_repeated()) reflection->AddInt64(&message, field, set ? -7 : 0);
          else reflection->SetInt64(&message, field, set ? -7 : 0);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          if (field->is_repeated()) reflection->AddBool(&message, field, set);
          else reflection->SetBool(&message, field, set);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth <= 0) break;
          fill(field->is_repeated() ? *reflection->AddMessage(&message, field)
                                    : *reflection->MutableMessage(&message, field),
               text, depth - 1);
          break;
        default:
          FAIL() << "no filling for the field " << field->full_name();
      }
    }
  }
}

// The reader builds the message's dict through the generated accessors; it is the message's
// dict as reflection gives it, with empty texts as null and without the generation, for
// messages with every field set, with texts and with empty texts, and with sub-messages unset.
TEST(PipelineMessage, DictOfAMessageIsTheDictReflectionGives) {
  const auto by_reflection = [](const v1::Pipeline& message) {
    Json dict = detail::message_to_dict(message);
    dict.erase("generation");
    detail::empty_to_none_in_dict(dict);
    return dict;
  };
  for (const std::string text : {"x", ""}) {
    for (int depth = 0; depth <= 6; ++depth) {
      v1::Pipeline message;
      fill(message, text, depth);
      EXPECT_EQ(detail::pipeline_message_dict(message).dump(), by_reflection(message).dump())
          << "text \"" << text << "\", depth " << depth;
    }
  }
  const v1::Pipeline minimal = message_of(kMinimal);
  EXPECT_EQ(detail::pipeline_message_dict(minimal).dump(), by_reflection(minimal).dump());
}

TEST(PipelineMessage, WriterFillsEachFieldFromItsRecord) {
  Json tables = {{"P", table_form("t")}, {"o", table_form("o")}};
  Json& o = tables["o"];
  o["time_index"] = {"ts", "%Y"};
  o["group_by"] = Json::array({Json::array({"t", "k"})});
  o["join_by"] = {"k"};
  o["fdw_windows"] = Json::array({{{"duration", 30}, {"time_unit", "DAY"}, {"is_original", true}}});
  o["foreign_keys"] = {{"t", Json::array({{{"left_keys", {"k"}}, {"right_keys", {"k"}},
                                           {"type", "fk_lookup"}, {"ambiguous", nullptr}},
                                          {{"left_keys", {"j"}}, {"right_keys", {"j"}},
                                           {"type", "fk_collection"}, {"ambiguous", true}}})}};
  o["metadata"] = {{"n", 5}, {"s", "x"}, {"nan", std::nan("")}};
  o["columns"]["x"]["definition"]["join"] = {{"table_name", "o"}, {"left_keys", nullptr},
                                             {"right_keys", {"k"}}, {"join_type", "left"},
                                             {"alias", nullptr}};
  const v1::Pipeline message =
      legacy_pipeline_to_proto(pipeline_of(tables, {{"features", {"b", "a"}}}));

  EXPECT_EQ(message.target(), "");
  EXPECT_EQ(message.cutoff(), "");
  EXPECT_EQ(message.row_idx_col(), "");
  EXPECT_EQ(message.metadata().at("features"), R"(["b", "a"])");
  const auto& t = message.relational_schema().tables().at("P");
  EXPECT_EQ(t.name(), "t");  // the schema's key, the table's own name
  EXPECT_FALSE(t.has_time_index() || t.has_cutoff_rounding() || t.has_bhg());
  EXPECT_TRUE(t.fdw_windows().empty() && t.group_by().empty() && t.join_by().empty() &&
              t.foreign_keys().empty() && t.metadata().empty());
  EXPECT_EQ(t.columns().at("x").safe_name(), "");  // not a schema of the table model
  EXPECT_FALSE(t.columns().at("x").has_fdw() || t.columns().at("x").has_bhg());

  const auto& m = message.relational_schema().tables().at("o");
  EXPECT_EQ(m.time_index().ShortDebugString(), R"(column_name: "ts" date_format: "%Y")");
  EXPECT_EQ(m.group_by(0).ShortDebugString(), R"(table: "t" name: "k")");
  EXPECT_EQ(m.fdw_windows(0).duration(), -30);
  const auto& relations = m.foreign_keys().at("t").relations();
  ASSERT_EQ(relations.size(), 2);
  EXPECT_FALSE(relations[0].ambiguous());
  EXPECT_TRUE(relations[1].ambiguous());
  EXPECT_EQ(m.metadata().at("n"), "5");
  EXPECT_EQ(m.metadata().at("s"), "\"x\"");
  EXPECT_EQ(m.metadata().at("nan"), "NaN");
  const auto& join = m.columns().at("x").definition().join();
  EXPECT_EQ(join.ShortDebugString(), R"(table_name: "o" right_keys: "k" join_type: "left")");
}

TEST(PipelineMessage, WriterRefusesWhatAMessageCannotHold) {
  struct Case {
    const char* what;
    std::function<void(Json& table)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"time index without its format", [](Json& t) { t["time_index"] = {"ts"}; },
       "relational_schema.tables['P'].time_index: expected [column, date format], got ['ts']"},
      {"null table name", [](Json& t) { t["name"] = nullptr; },
       "relational_schema.tables['P'].name: expected a text, got None"},
      {"a number as alias",
       [](Json& t) {
         t["columns"]["x"]["definition"]["join"] = {{"table_name", "o"}, {"left_keys", {"k"}},
                                                    {"right_keys", {"k"}}, {"join_type", "left"},
                                                    {"alias", 3}};
       },
       "relational_schema.tables['P'].columns['x'].definition.join.alias: expected a text or None, got 3"},
      {"null relationship keys",
       [](Json& t) {
         t["foreign_keys"] = {{"o", Json::array({{{"left_keys", nullptr}, {"right_keys", {"k"}},
                                                  {"type", "fk_lookup"}, {"ambiguous", nullptr}}})}};
       },
       "relational_schema.tables['P'].foreign_keys['o'].left_keys: expected a list, got None"},
      {"a window that is no duration", [](Json& t) { t["fdw_windows"] = {"30 days"}; },
       "relational_schema.tables['P'].fdw_windows: "},
  };
  for (const auto& c : cases) {
    Json table = table_form("t");
    c.change(table);
    try {
      legacy_pipeline_to_proto(pipeline_of({{"P", table}}));
      ADD_FAILURE() << c.what;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.what;
    }
  }
  EXPECT_THROW(legacy_pipeline_to_proto(pipeline_of({{"P", table_form("t")}}, Json::object(), std::nullopt)),
               common::TypeError);
}

TEST(PipelineMessage, AGapPerWindowIsKeptAsAList) {
  Json table = table_form("t");
  const Json day = {{"duration", 1}, {"time_unit", "DAY"}, {"is_original", true}};
  table["fdw_windows"] = Json::array({{{"duration", 30}, {"time_unit", "DAY"}, {"is_original", true}},
                                      {{"duration", 7}, {"time_unit", "DAY"}, {"is_original", true}}});
  table["bhg"] = Json::array({day, nullptr});
  const v1::Pipeline message = legacy_pipeline_to_proto(pipeline_of({{"P", table}}));
  const auto& stored = message.relational_schema().tables().at("P");
  EXPECT_FALSE(stored.has_bhg());
  ASSERT_EQ(stored.bhg_list_size(), 2);
  EXPECT_EQ(stored.bhg_list(0).duration(), -1);
  EXPECT_EQ(stored.bhg_list(1).ShortDebugString(), "duration: -1 is_original: true");

  const Json form = extract_legacy_pipeline(message).to_dict();
  EXPECT_EQ(form["relational_schema"]["tables"]["P"]["bhg"], Json::array({day, nullptr}));
  EXPECT_FALSE(form["relational_schema"]["tables"]["P"].contains("bhg_list"));
}

TEST(PipelineMessage, NonAsciiNamesSurviveBytesAndTextForm) {
  const std::string name = "d\u00e9p\u00f4t \u8868";
  Json table = table_form(name);
  table["metadata"] = {{"label", name}};
  const v1::Pipeline message = legacy_pipeline_to_proto(pipeline_of({{name, table}}));
  for (const auto& [bytes, file] : std::vector<std::pair<std::string, const char*>>{
           {serialize_deterministic(message), "p.pb"}, {to_text_form(message), "p.txtpb"}}) {
    v1::Pipeline back;
    parse_message(back, bytes, file);
    const Json form = extract_legacy_pipeline(back).to_dict();
    EXPECT_EQ(form["relational_schema"]["tables"][name]["name"], name) << file;
    EXPECT_EQ(form["relational_schema"]["tables"][name]["metadata"]["label"], name) << file;
  }
}

TEST(PipelineMessage, ReaderRebuildsTheDictForm) {
  auto message = message_of(kMinimal);
  auto& table = (*message.mutable_relational_schema()->mutable_tables())["P"];
  table.mutable_time_index()->set_column_name("x");
  table.mutable_time_index()->set_date_format("%Y");
  table.add_join_by("x");
  auto* column = &(*table.mutable_columns())["x"];
  column->mutable_definition()->set_classname("");
  (*message.mutable_metadata())["pair"] = "[1, 2]";
  (*message.mutable_metadata())["text"] = "\"x\"";
  (*message.mutable_metadata())["nan"] = "NaN";

  const Json form = extract_legacy_pipeline(message).to_dict();
  EXPECT_TRUE(form["target"].is_null());
  EXPECT_TRUE(form["cutoff"].is_null());
  EXPECT_TRUE(form["row_idx_col"].is_null());
  EXPECT_EQ(form["metadata"]["pair"], Json::parse("[1, 2]"));
  EXPECT_EQ(form["metadata"]["text"], "x");
  EXPECT_TRUE(std::isnan(form["metadata"]["nan"].get<double>()));
  const Json& t = form["relational_schema"]["tables"]["P"];
  EXPECT_EQ(t["name"], "t");
  EXPECT_EQ(t["time_index"], Json::parse(R"(["x", "%Y"])"));
  EXPECT_EQ(t["join_by"], Json::parse(R"(["x"])"));
  EXPECT_TRUE(t["group_by"].is_null());
  EXPECT_TRUE(t["fdw_windows"].is_null());
  EXPECT_EQ(t["foreign_keys"], Json::object());
  EXPECT_FALSE(t["columns"]["x"].contains("safe_name"));
  EXPECT_EQ(t["columns"]["x"]["definition"], Json::parse(
      R"({"inputs": [["t", "x"]], "classname": null, "arguments": {}, "join": null})"));
}

TEST(PipelineMessage, ReaderRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::function<void(v1::Pipeline&)> change;
    std::string message;
    bool key_error = false;
  };
  auto table = [](v1::Pipeline& m) -> v1::Table& {
    return (*m.mutable_relational_schema()->mutable_tables())["P"];
  };
  const std::vector<Case> cases = {
      {"no schema", [](v1::Pipeline& m) { m.clear_relational_schema(); },
       "'relational_schema' (in pipeline)", true},
      {"a column without definition",
       [&](v1::Pipeline& m) { (*table(m).mutable_columns())["x"].clear_definition(); },
       "'definition' (in relational_schema.tables['P'].columns['x'])", true},
      {"metadata that is not JSON",
       [&](v1::Pipeline& m) { (*table(m).mutable_metadata())["k"] = "{'a': 1}"; },
       "relational_schema.tables['P'].metadata['k']: Expecting property name"},
      {"empty argument text",
       [&](v1::Pipeline& m) {
         (*(*table(m).mutable_columns())["x"].mutable_definition()->mutable_arguments())["a"] = "";
       },
       "relational_schema.tables['P'].columns['x'].definition.arguments['a']: expected a JSON text"},
      {"pipeline metadata that is not JSON",
       [](v1::Pipeline& m) { (*m.mutable_metadata())["k"] = "nan"; }, "pipeline.metadata['k']: "},
  };
  for (const auto& c : cases) {
    auto message = message_of(kMinimal);
    c.change(message);
    try {
      extract_legacy_pipeline(message);
      ADD_FAILURE() << c.what;
    } catch (const common::KeyError& e) {
      EXPECT_TRUE(c.key_error) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    } catch (const common::ValueError& e) {
      EXPECT_FALSE(c.key_error) << c.what;
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.what << ": " << e.what();
    }
  }
  // An unknown time unit is the duration reader's error.
  auto message = message_of(kMinimal);
  auto* window = table(message).add_fdw_windows();
  window->set_duration(-3);
  window->set_time_unit("FORTNIGHT");
  EXPECT_THROW(extract_legacy_pipeline(message), common::Error);
}

}  // namespace
}  // namespace torma::orn::proto_bridge
