// A pipeline built on the engine from the example tables goes to its message and back, also
// through the binary and the text form, and comes back with the same dict form.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "torma/common/enums.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/relational_schema/records/join.h"

namespace torma::orn::proto_bridge {
namespace {

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();
const std::string P(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
const char* const kSum = "testonly_samples.SampleSumAggregator";

engine::SQLContext example_tables() {
  engine::SQLContext context;
  const std::string dir = std::string(TORMA_SOURCE_DIR) + "/examples/";
  for (const auto& [view, file] : std::vector<std::pair<std::string, std::string>>{
           {P, "customers.csv"}, {"orders", "orders.csv"}, {"products", "products.csv"}}) {
    context.create_or_replace_temp_view(common::sql_escape_string(view),
                                        context.read_csv(dir + file));
  }
  return context;
}

// customers -> orders (a collection with a time index, two windows, a gap and a rounding),
// orders -> products (a lookup), and on orders a derived column whose tool arguments hold
// its window and gap.
pipeline::Pipeline example_pipeline() {
  engine::SQLContext context = example_tables();
  const Json document = Json::parse(R"({
    "foreign_keys": {
      ")" + P + R"(": {"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]},
      "orders": {"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"],
                               "type": "fk_lookup"}]}
    },
    "time_index": {"orders": ["order_time", "%Y-%m-%d %H:%M:%S"]}
  })");
  auto windows = vex::fdw_definitions_from_json(
      Json::parse(R"({"orders": {"FDWs": [[-30, "DAY"], [-2, "WEEK"]], "BHG": [-1, "DAY"]}})"));
  auto rounding = vex::cutoff_rounding_from_json(Json::parse(R"({"orders": [1, "DAY"]})"));
  vex::SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.cutoff_rounding = &rounding;
  auto schema = vex::RelationalSchema::create(context, document, args);

  auto& orders = *schema->tables->at("orders");
  auto arguments = std::make_shared<vex::ToolArguments>(vex::ToolArguments{
      {"fdw_meta", vex::Duration::create({-30, "DAY"})},
      {"bhg_meta", vex::Duration::create({-1, "DAY"}, false)}});
  auto definition = std::make_shared<vex::ColumnDefinition>(
      vex::Inputs{{"orders", "amount"}}, kSum, arguments,
      std::make_shared<vex::Join>("orders", std::vector<std::string>{"customer_id"},
                                  std::vector<std::string>{"customer_id"}, "left", "o"));
  orders.columns->insert_or_assign(
      "amount sum", vex::Column::create({.dtype = std::string(common::QVTormaType::NUMERIC),
                                         .table_name = "orders",
                                         .name = "amount sum",
                                         .definition = definition,
                                         .fdw = vex::Duration::create({-30, "DAY"}),
                                         .bhg = vex::Duration::create({-1, "DAY"})}));
  Json metadata = {{"row_count", 40}, {"fdw_metadatas", Json::array({Json::array({30, "DAY"})})},
                   {"ratio", std::nan("")}};
  return pipeline::Pipeline("churned", "prediction_point", schema, {"amount sum"}, P,
                            std::nullopt, metadata);
}

// Message maps keep no order: dict forms are compared entry by entry, whatever their order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

TEST(PipelineRoundTrip, ExamplePipelineComesBackUnchangedInEveryForm) {
  const pipeline::Pipeline original = example_pipeline();
  const Json form = original.to_dict();
  // The fixture holds what the round trip must carry.
  const Json& orders = form["relational_schema"]["tables"]["orders"];
  ASSERT_FALSE(orders["fdw_windows"].is_null());
  ASSERT_FALSE(orders["bhg"].is_null());
  ASSERT_FALSE(orders["cutoff_rounding"].is_null());
  ASSERT_FALSE(orders["foreign_keys"]["products"].empty());

  const v1::Pipeline message = legacy_pipeline_to_proto(original);
  // Windows and gaps travel negative; the rounding does not.
  const auto& orders_message = message.relational_schema().tables().at("orders");
  EXPECT_EQ(orders_message.fdw_windows(0).duration(), -30);
  EXPECT_EQ(orders_message.bhg().duration(), -1);
  EXPECT_EQ(orders_message.cutoff_rounding().duration(), 1);
  EXPECT_EQ(orders_message.columns().at("amount sum").fdw().duration(), -30);
  EXPECT_EQ(message.relational_schema().tables().at(P).name(), P);

  EXPECT_EQ(unordered(extract_legacy_pipeline(message).to_dict()), unordered(form));

  v1::Pipeline from_bytes;
  parse_message(from_bytes, serialize_deterministic(message), "pipeline.pb");
  EXPECT_EQ(unordered(extract_legacy_pipeline(from_bytes).to_dict()), unordered(form));

  v1::Pipeline from_text;
  parse_message(from_text, to_text_form(message), "pipeline.txtpb");
  EXPECT_EQ(unordered(extract_legacy_pipeline(from_text).to_dict()), unordered(form));

  // Stored twice, the same bytes.
  EXPECT_EQ(serialize_deterministic(legacy_pipeline_to_proto(original)),
            serialize_deterministic(message));
  // The read pipeline is stored again as the same message.
  EXPECT_EQ(serialize_deterministic(legacy_pipeline_to_proto(extract_legacy_pipeline(message))),
            serialize_deterministic(message));
}

std::set<std::string> keys(const Json& dict) {
  std::set<std::string> out;
  for (const auto& [key, value] : dict.items()) out.insert(key);
  return out;
}

template <class Message>
std::set<std::string> fields() {
  std::set<std::string> out;
  const auto* descriptor = Message::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) out.insert(descriptor->field(i)->name());
  return out;
}

// Every key of a record's dict form has its field, so that nothing is lost when the records
// gain an entry; the messages add only the pipeline's generation, the column's safe name and
// the table's gap list.
TEST(PipelineRoundTrip, MessagesHoldEveryKeyOfTheDictForms) {
  const Json form = example_pipeline().to_dict();
  const Json& table = form["relational_schema"]["tables"]["orders"];
  const Json& column = table["columns"]["amount sum"];
  using Names = std::set<std::string>;
  auto with = [](Names names, std::initializer_list<const char*> more) {
    names.insert(more.begin(), more.end());
    return names;
  };
  EXPECT_EQ(fields<v1::Pipeline>(), with(keys(form), {"generation"}));
  EXPECT_EQ(fields<v1::Table>(), with(keys(table), {"bhg_list"}));
  EXPECT_EQ(fields<v1::Column>(), with(keys(column), {"safe_name"}));
  EXPECT_EQ(fields<v1::ColumnDefinition>(), keys(column["definition"]));
  EXPECT_EQ(fields<v1::Join>(), keys(column["definition"]["join"]));
  EXPECT_EQ(fields<v1::Relation>(), keys(table["foreign_keys"]["products"][0]));
  EXPECT_EQ(fields<v1::Duration>(), keys(table["cutoff_rounding"]));
}

// A column's type and tool travel as texts; one this system does not know is refused when the
// pipeline is read, never taken for another type or tool.
TEST(PipelineRoundTrip, AnUnknownTypeOrToolIsRefusedWhenThePipelineIsRead) {
  const v1::Pipeline message = legacy_pipeline_to_proto(example_pipeline());
  EXPECT_NO_THROW(extract_legacy_pipeline(message));
  struct Case {
    const char* what;
    std::function<void(v1::Column&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a damaged type", [](v1::Column& c) { c.set_dtype("n;meric"); }, "unknown column type \"n;meric\""},
      {"a type of another spelling", [](v1::Column& c) { c.set_dtype("Numeric"); }, "unknown column type \"Numeric\""},
      {"a damaged tool module", [](v1::Column& c) { c.mutable_definition()->set_classname("testonly_sample;.SampleSumAggregator"); },
       "unknown tool \"testonly_sample;.SampleSumAggregator\""},
      {"an unknown tool class", [](v1::Column& c) { c.mutable_definition()->set_classname("testonly_samples.SampleSumAggregatoR"); },
       "unknown tool \"testonly_samples.SampleSumAggregatoR\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::Pipeline changed = message;
    c.change((*(*changed.mutable_relational_schema()->mutable_tables())["orders"].mutable_columns())["amount sum"]);
    try {
      extract_legacy_pipeline(changed);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
      EXPECT_NE(error.message().find("amount sum"), std::string::npos) << error.message();
    }
  }
}

}  // namespace
}  // namespace torma::orn::proto_bridge
