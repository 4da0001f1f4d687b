#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include "torma/common/error.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {
namespace {

// A configuration as a user writes it by hand.
const char* const kConfigText = R"(
  env_config { user { id: "u1" language: "fr" } process_id: "p1" is_torma_rqa_enabled: true }
  request: "{\"command\": \"torma_orn_recipe\", \"cv_method\": \"RandomCV\"}"
  original_request: "{}"
  quarn_pipeline_location: "file:///tmp/pipeline.pb"
  source_config {
    primary_table_name: "customers"
    data_source_configs { key: "customers" value { type: "csv"
        config { key: "path" value: "\"examples/customers.csv\"" } } }
    data_source_configs { key: "orders" value { type: "csv"
        config { key: "path" value: "\"examples/orders.csv\"" } config { key: "limit" value: "NaN" }
        features_list: "amount" } }
    secondary_sources { key: "orders" value { data_source_type: "csv"
        time_index { column_name: "order_time" date_format: "%Y-%m-%d %H:%M:%S" } } }
    eda_metadata { key: "orders" value { mapped_eda_config { output_data: "{\"n\": 3}"
        input_data_sources { key: "a" value: "b" } } } }
    relationships {
      time_index { key: "orders" value { column_name: "order_time" date_format: "%Y-%m-%d %H:%M:%S" } }
      foreign_keys { key: "customers" value: "{\"orders\": [{\"left_keys\": [\"customer_id\"], \"right_keys\": [\"customer_id\"]}]}" } }
    non_featurelist_columns { table_identifier: "orders" feature: "order_id" }
    fdw_by_secondary_identifier { key: "orders" value {
        fdw_map { key: "FDWs" value { fdws { duration: -30 time_unit: "DAY" is_original: true } } }
        fdw_map { key: "BHG" value { fdws { duration: -1 time_unit: "DAY" is_original: true }
                                     fdws { duration: -1 is_original: true } } } } }
    cutoff_rounding { key: "orders" value { duration: 1 time_unit: "DAY" } }
    snowflake_write_config: "{\"warehouse\": \"w\"}"
    training_partition_mapping: "file:///tmp/rows.npy"
    row_idx_col: "row_id"
  })";

v1::TormaORNInputConfig hand_written() { return parse_input_config(kConfigText, "config.txtpb"); }

TEST(MessageIo, BinaryAndTextFormsByNameOrContent) {
  const auto config = hand_written();
  EXPECT_EQ(config.env_config().user().language(), "fr");
  EXPECT_EQ(config.source_config().fdw_by_secondary_identifier().at("orders").fdw_map().at("BHG").fdws_size(), 2);
  const std::string bytes = serialize_deterministic(config);
  const std::string text = to_text_form(config);
  struct Case {
    std::string_view bytes, name;
  };
  for (const auto& c : std::vector<Case>{{bytes, "config.pb"},
                                        {bytes, "config.bin"},
                                        {bytes, "config"},
                                        {text, "config.textproto"},
                                        {text, "config.pbtxt"},
                                        {text, "job-config"}}) {
    EXPECT_EQ(serialize_deterministic(parse_input_config(c.bytes, c.name)), bytes) << c.name;
  }
  // Binary bytes that happen to be printable still read, when the name does not say text.
  v1::TormaORNInputConfig printable;
  printable.set_request(std::string(40, 'x'));
  const std::string printable_bytes = serialize_deterministic(printable);
  ASSERT_EQ(printable_bytes.substr(0, 2), "\x22(");
  EXPECT_EQ(parse_input_config(printable_bytes, "job-config").request(), printable.request());
  EXPECT_THROW(parse_input_config(printable_bytes, "job-config.txt"), common::ValueError);
  // Equal messages give equal bytes, whatever order their maps were filled in.
  auto reordered = config;
  auto* sources = reordered.mutable_source_config()->mutable_data_source_configs();
  const auto customers = sources->at("customers");
  sources->erase("customers");
  (*sources)["customers"] = customers;
  EXPECT_EQ(serialize_deterministic(reordered), bytes);
}

TEST(MessageIo, FaultsNameTheFileAndThePlace) {
  struct Case {
    std::string bytes, name, message;
  };
  const std::vector<Case> cases = {
      {"env_config {\n  user { idd: \"u\" } }", "config.txtpb",
       "config.txtpb: not a qv_protobuf.torma_orn.v1.TormaORNInputConfig in text form (line 2, column 13: "
       "Message type \"qv_protobuf.torma_orn.v1.JobUser\" has no field named \"idd\".)"},
      {"request: 5", "config.txt", "config.txt: not a qv_protobuf.torma_orn.v1.TormaORNInputConfig in text form (line 1, column 10: "},
      {std::string("\x0a\x05\x0a\x03", 4), "config.pb",
       "config.pb: not a qv_protobuf.torma_orn.v1.TormaORNInputConfig in binary form"},
      {"request: \"{}\"", "config.pb",
       "config.pb: not a qv_protobuf.torma_orn.v1.TormaORNInputConfig in binary form"},
      // A file of nothing, in either form, or of comments alone.
      {"", "config", "The configuration config is empty: it sets none of the job's settings"},
      {"", "config.pb", "The configuration config.pb is empty"},
      {"# to be written\n\n", "config.txtpb", "The configuration config.txtpb is empty"},
  };
  for (const auto& c : cases) {
    try {
      parse_input_config(c.bytes, c.name);
      ADD_FAILURE() << c.name << " read";
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
  }
}

// Whatever a damaged configuration holds, reading it and extracting from it either works or
// raises one of the system's errors: it never crashes (run under the sanitizers in CI).
TEST(MessageIo, DamagedConfigurationsNeverCrashTheReader) {
  // Invalid UTF-8 is also reported by a log line.
  auto* const log_handler = google::protobuf::SetLogHandler(nullptr);
  const std::string bytes = serialize_deterministic(hand_written());
  auto read_all = [](std::string_view data, std::string_view name) {
    try {
      const auto config = parse_input_config(data, name);
      const auto& source = config.source_config();
      get_secondary_source_metadata(source);
      extract_legacy_config(source);
      extract_legacy_eda(source);
      extract_legacy_push_down_write_config(source);
      extract_legacy_relationships(source);
      extract_legacy_non_feature_list(source);
      const Json windows = extract_legacy_fdw_definitions(source);
      extract_legacy_cutoff_rounding(source);
      vex::fdw_definitions_from_json(windows);
      return true;
    } catch (const common::Error&) {
      return false;
    }
  };
  int read = 0, refused = 0;
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    (read_all(std::string_view(bytes).substr(0, length), "config.pb") ? read : refused)++;
  }
  for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 3) {
    std::string flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    (read_all(flipped, "config") ? read : refused)++;
  }
  const std::string text = kConfigText;
  for (std::size_t length = 0; length < text.size(); length += 7) {
    (read_all(std::string_view(text).substr(0, length), "config.txtpb") ? read : refused)++;
  }
  google::protobuf::SetLogHandler(log_handler);
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(read + refused, 2000);
}

}  // namespace
}  // namespace torma::orn::proto_bridge
