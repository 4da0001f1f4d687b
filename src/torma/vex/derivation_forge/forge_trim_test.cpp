// Window trimming by join complexity and its derivation-log events.
#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;
using common::QuarnEvents;

constexpr double DAY = 86400;

TEST(IsValidRelationship, ComparesEstimatedRowsAndJoinComplexityWithTheLimits) {
  struct Case {
    double window_days, range_days, group_size, cutoffs;
    bool valid;
  } cases[] = {
      {30, 100, 200000, 10, true},     // 60000 rows
      {60, 100, 200000, 10, false},    // 120000 rows
      {50, 100, 200000, 10, false},    // exactly the row limit
      {200, 100, 90000, 1, true},      // longer than the range: the whole range
      {200, 100, 150000, 1, false},
      {30, 100, 200000, 2e6, false},   // 1.2e11 joined rows
      {30, 100, 200000, 1e6, true},    // 6e10
      // All rows share one timestamp: every row is in every window.
      {30, 0, 200000, 1, false},
      {30, -5, 200000, 1, false},
      {30, 0, 10, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DerivationForge::_is_valid_relationship(c.window_days * DAY, c.range_days * DAY, c.group_size,
                                                      c.cutoffs),
              c.valid)
        << c.window_days << " " << c.range_days << " " << c.group_size << " " << c.cutoffs;
  }
}

// The primary table with a collection of orders per customer.
struct TrimSchema {
  Tables tables;
  TablePtr primary, orders;
  CutoffCounts cutoffs{{std::nullopt, 10}};
  common::QuarnJournal journal;

  explicit TrimSchema(double max_valcount = 200000) {
    primary = table({.name = PRIMARY}, {original(PRIMARY, "cust")});
    orders = table({.name = "orders",
                    .time_index = std::vector<std::string>{"ts"},
                    .metadata = std::make_shared<Json>(Json{{"row_count", 1000000}, {"date_range_seconds", 100 * DAY}})},
                   {original("orders", "cust", "key", {{"max_valcount", max_valcount}}), original("orders", "ts")});
    add(tables, primary);
    add(tables, orders);
    link(*primary, *orders, {"cust"}, {"cust"}, COLLECTION, LOOKUP);
  }
  void trim() { DerivationForge::_trim_complex_relationships(tables, primary, cutoffs, nullptr, journal); }
  bool linked() const { return primary->foreign_keys->contains("orders"); }
};

const Json FIELDS = {{"dataset_1", PRIMARY}, {"dataset_2", "orders"}, {"join_keys_1", "cust"}, {"join_keys_2", "cust"}};

Json with(Json fields, const Json& more) {
  for (const auto& [k, v] : more.items()) fields[k] = v;
  return fields;
}

TEST(TrimComplexRelationships, DropsTooLargeWindowsAndTellsTheUser) {
  struct Case {
    const char* what;
    std::vector<Duration> windows;
    TableGap gaps;
    bool linked;
    std::vector<std::string> windows_after;  // formatted
    Json gaps_after;                          // per window, or the single gap
    Json dropped;                             // "dropped_original_fdws" or null
    std::vector<std::string> events;
  };
  const Duration gap = Duration::create({-7, "DAY"});
  const std::vector<Case> cases = {
      {"one original window dropped, another original kept",
       {window(30), window(60)}, gap, true, {"30 days"}, "7 days", Json::array({"67 to 7 days"}),
       {event_text(QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, with(FIELDS, {{"fdw_str", "67 to 7 days"}}))}},
      {"only a candidate window kept: the smaller window is named",
       {window(60), window(30, false)}, GapList{gap, std::nullopt}, true, {"30 days"}, Json::array({nullptr}),
       Json::array({"67 to 7 days"}),
       {event_text(QuarnEvents::RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY,
                   with(FIELDS, {{"original_fdw_str", "67 to 7 days"}, {"sub_fdw_str", "30 days"}}))}},
      {"two original windows dropped",
       {window(60), window(90), window(30, false)}, std::monostate{}, true, {"30 days"}, nullptr,
       Json::array({"60 days", "90 days"}),
       {event_text(QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, with(FIELDS, {{"fdw_str", "60 days"}})),
        event_text(QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, with(FIELDS, {{"fdw_str", "90 days"}}))}},
      {"a dropped candidate window is not reported",
       {window(30), window(60, false)}, std::monostate{}, true, {"30 days"}, nullptr, nullptr, {}},
      {"every window dropped: the relationship goes, the table keeps its windows",
       {window(60), window(90)}, std::monostate{}, false, {"60 days", "90 days"}, nullptr, nullptr,
       {event_text(QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, with(FIELDS, {{"fdw_str", "60 days"}})),
        event_text(QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, with(FIELDS, {{"fdw_str", "90 days"}}))}},
  };
  for (const auto& c : cases) {
    TrimSchema s;
    s.orders->fdw_windows = c.windows;
    s.orders->bhg = c.gaps;
    s.trim();
    EXPECT_EQ(s.linked(), c.linked) << c.what;
    std::vector<std::string> after;
    for (const auto& w : *s.orders->fdw_windows) after.push_back(w.formatted_string());
    EXPECT_EQ(after, c.windows_after) << c.what;
    if (const auto* list = std::get_if<GapList>(&s.orders->bhg)) {
      Json texts = Json::array();
      for (const auto& g : *list) texts.push_back(g ? Json(g->formatted_string()) : Json());
      EXPECT_EQ(texts, c.gaps_after) << c.what;
    } else if (const auto* one = std::get_if<Duration>(&s.orders->bhg)) {
      EXPECT_EQ(Json(one->formatted_string()), c.gaps_after) << c.what;
    }
    EXPECT_EQ(s.orders->metadata->value("dropped_original_fdws", Json()), c.dropped) << c.what;
    EXPECT_EQ(events(s.journal), c.events) << c.what;
  }
}

TEST(TrimComplexRelationships, WindowsDroppedByEarlierTrimsStayRecorded) {
  // orders holds 30, 60 and 90 days: by cust (150000 rows a customer) the 90-day window is too
  // large, by cust2 (200000 rows) the 60-day one too.
  struct Case {
    const char* what;
    bool second_key_later;  // cust2 is linked only before a second trim
  } cases[] = {{"two relationships in one trim", false}, {"a relationship added before the second trim", true}};
  for (const auto& c : cases) {
    TrimSchema s(150000);
    s.orders->fdw_windows = {window(30), window(60), window(90)};
    s.primary->columns->insert_or_assign("cust2", original(PRIMARY, "cust2"));
    s.orders->columns->insert_or_assign("cust2", original("orders", "cust2", "key", {{"max_valcount", 200000}}));
    auto link_second = [&] { link(*s.primary, *s.orders, {"cust2"}, {"cust2"}, COLLECTION, LOOKUP); };
    if (!c.second_key_later) link_second();
    s.trim();
    if (c.second_key_later) {
      EXPECT_EQ(s.orders->metadata->value("dropped_original_fdws", Json()), Json::array({"90 days"})) << c.what;
      link_second();
    }
    s.trim();
    std::vector<std::string> after;
    for (const auto& w : *s.orders->fdw_windows) after.push_back(w.formatted_string());
    EXPECT_EQ(after, std::vector<std::string>{"30 days"}) << c.what;
    EXPECT_EQ(s.orders->metadata->value("dropped_original_fdws", Json()), Json::array({"90 days", "60 days"}))
        << c.what;
  }
}

TEST(TrimComplexRelationships, LogsEachDroppedOriginalWindowAtDebugLevel) {
  TrimSchema s;
  s.orders->fdw_windows = {window(30), window(60), window(90, false)};
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  s.trim();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Dropping feature derivation window 60 days from relationship QV_PRIMARY_TABLE "
                                     "< orders by keys ['cust'] as it was estimated to be complex."});
}

TEST(TrimComplexRelationships, LeavesRelationshipsThatAreNotExamined) {
  struct Case {
    const char* what;
    std::function<void(TrimSchema&)> change;
  } cases[] = {
      {"one prediction point", [](TrimSchema& s) { s.cutoffs = {{std::nullopt, 1}}; }},
      {"no rows", [](TrimSchema& s) { (*s.orders->metadata)["row_count"] = 0; }},
      {"no time index", [](TrimSchema& s) { s.orders->time_index.reset(); }},
      {"a lookup", [](TrimSchema& s) {
         (*s.primary->foreign_keys)["orders"] = RelationshipSet{rel({"cust"}, {"cust"}, LOOKUP)};
       }},
      // Without a prediction point only the default count exists; a rounding is no error.
      {"a rounding in a run without prediction point", [](TrimSchema& s) {
         s.cutoffs = {{std::nullopt, 1}};
         s.orders->cutoff_rounding = Duration::create({1, "DAY"});
       }},
  };
  for (const auto& c : cases) {
    TrimSchema s;
    s.orders->fdw_windows = {window(60), window(90)};
    c.change(s);
    s.trim();
    EXPECT_TRUE(s.linked()) << c.what;
    EXPECT_EQ(s.orders->fdw_windows->size(), 2u) << c.what;
    EXPECT_TRUE(s.journal.events().empty()) << c.what;
  }
}

TEST(TrimComplexRelationships, ATimeIndexedTableWithoutWindowsStaysWithOneEvent) {
  // A journal that names the primary table after its source shows it so, and still only once.
  for (const std::optional<std::string> primary_name : {std::optional<std::string>(), std::optional<std::string>("customers")}) {
    for (const bool none : {true, false}) {
      SCOPED_TRACE(primary_name.value_or("unnamed") + (none ? ", no window list" : ", empty window list"));
      TrimSchema s;
      s.journal = common::QuarnJournal(primary_name);
      if (none) {
        s.orders->fdw_windows.reset();
      } else {
        s.orders->fdw_windows = std::vector<Duration>{};
      }
      s.trim();
      s.trim();  // candidate generation trims twice
      EXPECT_TRUE(s.linked());
      ASSERT_EQ(s.journal.events().size(), 1u);
      EXPECT_EQ(s.journal.events()[0].second, with(FIELDS, {{"dataset_1", primary_name.value_or(PRIMARY)}}));
      EXPECT_EQ(s.journal.to_text(),
                "Relationship " + primary_name.value_or(PRIMARY) + "[cust], orders[cust] has no feature derivation "
                "window: its features are derived from all rows before the prediction point.");
    }
  }
}

TEST(TrimComplexRelationships, UsesTheCountOfTheTablesRounding) {
  TrimSchema s;
  s.orders->fdw_windows = {window(30)};
  const Duration rounding = Duration::create({1, "WEEK"});
  s.orders->cutoff_rounding = rounding;
  s.cutoffs = {{std::nullopt, 10}, {rounding, 3e6}};  // 60000 rows for each of 3e6 points
  s.trim();
  EXPECT_FALSE(s.linked());
}

TEST(TrimComplexRelationships, MissingEntriesStopTheTrim) {
  {
    TrimSchema s;
    s.orders->metadata->erase("row_count");
    EXPECT_THROW(s.trim(), common::KeyError);
  }
  {
    TrimSchema s;
    s.orders->fdw_windows = {window(30)};
    s.orders->metadata->erase("date_range_seconds");
    EXPECT_THROW(s.trim(), common::KeyError);
  }
  {
    TrimSchema s;
    (*s.primary->foreign_keys)["orders"] = RelationshipSet{rel({"cust"}, {"nope"}, COLLECTION)};
    EXPECT_THROW(s.trim(), common::KeyError);
  }
}

TEST(TrimComplexRelationships, ReachesTablesBehindOthersAndStopsAtCycles) {
  TrimSchema s;
  auto items = table({.name = "items",
                      .time_index = std::vector<std::string>{"ts"},
                      .metadata = std::make_shared<Json>(Json{{"row_count", 10}, {"date_range_seconds", 100 * DAY}}),
                      .fdw_windows = std::vector<Duration>{window(30), window(60)}},
                     {original("items", "order", "key", {{"max_valcount", 200000}})});
  add(s.tables, items);
  s.orders->columns->insert_or_assign("order", original("orders", "order", "key", {{"max_valcount", 1}}));
  link(*s.orders, *items, {"order"}, {"order"}, COLLECTION, LOOKUP);  // items links back: a cycle
  s.trim();
  std::vector<std::string> after;
  for (const auto& w : *items->fdw_windows) after.push_back(w.formatted_string());
  EXPECT_EQ(after, std::vector<std::string>{"30 days"});
  EXPECT_TRUE(s.orders->foreign_keys->contains("items"));
}

}  // namespace
}  // namespace torma::vex
