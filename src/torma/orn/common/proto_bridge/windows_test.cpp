#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"

namespace torma::orn::proto_bridge {
namespace {

using vex::Duration;

v1::SourceConfig config(const std::string& text) {
  v1::SourceConfig message;
  parse_message(message, text, "source_config.txtpb");
  return message;
}

std::string text_of(const google::protobuf::Message& message) { return message.ShortDebugString(); }

TEST(Windows, ReadingKeepsSignsAndTurnsMarkersIntoNull) {
  const auto message = config(R"(
    fdw_by_secondary_identifier { key: "orders" value {
      fdw_map { key: "FDWs" value { fdws { duration: -30 time_unit: "DAY" is_original: true }
                                    fdws { duration: -1 is_original: true }
                                    fdws { duration: -7 time_unit: "" } } }
      fdw_map { key: "BHG" value { } } } }
    fdw_by_secondary_identifier { key: "empty" value { } }
    cutoff_rounding { key: "orders" value { duration: 1 time_unit: "DAY" } }
    cutoff_rounding { key: "odd" value { duration: 3 } })");
  EXPECT_EQ(extract_legacy_fdw_definitions(message), Json::parse(R"({
      "empty": {},
      "orders": {"BHG": null, "FDWs": [[-30, "DAY"], null, null]}})"));
  EXPECT_EQ(extract_legacy_cutoff_rounding(message),
            Json::parse(R"({"odd": [3, ""], "orders": [1, "DAY"]})"));
  EXPECT_EQ(extract_legacy_fdw_definitions(v1::SourceConfig()), Json::object());
}

TEST(Windows, WritingGivesSignedListsWithMarkers) {
  vex::FdwDefinitions definitions;
  definitions["orders"] = vex::TableWindows{
      std::vector<vex::WindowValue>{Duration::create({-30, "DAY"}), Duration::create({-2, "WEEK"}, false)},
      vex::GapValues{Duration::create({-1, "DAY"}), std::nullopt}};
  definitions["single gap"] =
      vex::TableWindows{std::vector<vex::WindowValue>{}, vex::WindowValue(Duration::create({-3, "HOUR"}))};
  definitions["no kinds"] = vex::TableWindows{};
  const auto messages = fdw_definitions_to_proto(definitions);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "orders");
  EXPECT_EQ(text_of(messages[0].second.fdw_map().at("FDWs")),
            R"(fdws { duration: -30 time_unit: "DAY" is_original: true } fdws { duration: -2 time_unit: "WEEK" })");
  EXPECT_EQ(text_of(messages[0].second.fdw_map().at("BHG")),
            R"(fdws { duration: -1 time_unit: "DAY" is_original: true } fdws { duration: -1 is_original: true })");
  EXPECT_EQ(messages[1].second.fdw_map().at("FDWs").fdws_size(), 0);
  EXPECT_EQ(text_of(messages[1].second.fdw_map().at("BHG")),
            R"(fdws { duration: -3 time_unit: "HOUR" is_original: true })");
  EXPECT_TRUE(messages[2].second.fdw_map().empty());

  const auto roundings = cutoff_rounding_to_proto({{"orders", Duration::create({1, "DAY"})}});
  ASSERT_EQ(roundings.size(), 1u);
  EXPECT_EQ(text_of(roundings[0].second), R"(duration: 1 time_unit: "DAY" is_original: true)");
}

TEST(Windows, AdjustedWindowsReadBackAsTheUsersPairs) {
  // What generation leaves, stored in a job result and handed to the next run as its input.
  const Json given = Json::parse(
      R"({"orders": {"FDWs": [[-30, "DAY"], [-2, "WEEK"]], "BHG": [[-1, "DAY"], null]},
          "products": {"FDWs": [], "BHG": [-2, "HOUR"]}})");
  vex::FdwDefinitions converted = vex::fdw_definitions_from_json(given);
  for (auto& [table, windows] : converted) {
    for (auto& window : *windows.FDWs) window = vex::window_duration(window);
    if (auto* gap = std::get_if<vex::WindowValue>(&windows.BHG)) *gap = vex::window_duration(*gap);
    if (auto* gaps = std::get_if<vex::GapValues>(&windows.BHG)) {
      for (auto& gap : *gaps) {
        if (gap) *gap = vex::window_duration(*gap);
      }
    }
  }
  v1::AdjustedPreprocessedData adjusted;
  for (auto& [table, message] : fdw_definitions_to_proto(converted)) {
    (*adjusted.mutable_fdw_by_secondary_identifier())[table] = message;
  }
  v1::SourceConfig next;
  *next.mutable_fdw_by_secondary_identifier() = adjusted.fdw_by_secondary_identifier();
  const Json read = extract_legacy_fdw_definitions(next);
  EXPECT_EQ(read, Json::parse(R"({
      "orders": {"BHG": [[-1, "DAY"], null], "FDWs": [[-30, "DAY"], [-2, "WEEK"]]},
      "products": {"BHG": [[-2, "HOUR"]], "FDWs": null}})"));
  // And they pass the same checks as the user's own values, the table with gaps but no
  // windows included: its null window list is no windows.
  const auto again = vex::fdw_definitions_from_json(read);
  EXPECT_EQ(vex::window_duration(again.at("orders").FDWs->at(0)), Duration::create({-30, "DAY"}));
  ASSERT_TRUE(again.at("products").FDWs.has_value());
  EXPECT_TRUE(again.at("products").FDWs->empty());
  const vex::TableGap gap = again.at("products").gap();
  ASSERT_TRUE(std::holds_alternative<vex::GapList>(gap));
  EXPECT_EQ(std::get<vex::GapList>(gap).at(0), Duration::create({-2, "HOUR"}));
}

TEST(Windows, WindowListsOfAnotherKindAreRefusedNamingTheTable) {
  struct Case {
    const char* definitions;
    const char* message;
  };
  const Case cases[] = {
      {R"({"orders": {"FDWs": "30 days"}})", "\"FDWs\" of table orders must be a list"},
      {R"({"orders": {"FDWs": {"duration": -30}}})", "\"FDWs\" of table orders must be a list"},
      {R"({"support events": [[-30, "DAY"]]})", "window definition of table support events must be a mapping"},
  };
  for (const Case& c : cases) {
    try {
      vex::fdw_definitions_from_json(Json::parse(c.definitions));
      ADD_FAILURE() << "read: " << c.definitions;
    } catch (const common::TypeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(Windows, UnconvertedValuesAreRefusedNamingTheirPlace) {
  vex::FdwDefinitions definitions;
  definitions["orders"] = vex::TableWindows{std::vector<vex::WindowValue>{Json::parse(R"([-30, "DAY"])")}, {}};
  try {
    fdw_definitions_to_proto(definitions);
    ADD_FAILURE() << "an unconverted window was written";
  } catch (const common::TypeError& e) {
    EXPECT_STREQ(e.what(), "fdw_definitions['orders']['FDWs']: expected a Duration, got [-30, 'DAY']");
  }
  EXPECT_THROW(cutoff_rounding_to_proto({{"orders", vex::WindowValue(Json::parse(R"([1, "DAY"])"))}}),
               common::TypeError);
}

TEST(Windows, AnUnknownTimeUnitIsReadAndRefusedByTheDurationCheck) {
  const auto message = config(R"(
    fdw_by_secondary_identifier { key: "orders" value {
      fdw_map { key: "FDWs" value { fdws { duration: -3 time_unit: "FORTNIGHT" } } } } })");
  const Json read = extract_legacy_fdw_definitions(message);
  EXPECT_EQ(read["orders"]["FDWs"], Json::parse(R"([[-3, "FORTNIGHT"]])"));
  const auto definitions = vex::fdw_definitions_from_json(read);
  EXPECT_THROW(vex::window_duration(definitions.at("orders").FDWs->at(0)), common::ValueError);
}

}  // namespace
}  // namespace torma::orn::proto_bridge
