// Plan texts of the materialisation steps: tags, cache names, descriptions, debug lines and the
// SQL fragments each path adds.
#include <gtest/gtest.h>

#include <algorithm>

#include "torma/common/logging.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using pipeline::SQLTable;
using namespace table_testing;

std::string text_of(const SQLTable& plan) {
  std::string out;
  for (const auto& s : plan.sql()) out += s + "\n";
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

TablePtr orders_table(TableGap gap = std::monostate{}, std::optional<Duration> rounding = std::nullopt,
                      bool cutoff_needed = true) {
  return table({.name = "orders",
                .time_index = std::vector<std::string>{"order_time"},
                .cutoff_rounding = rounding,
                .metadata = std::make_shared<Json>(Json{{"cutoff_needed", cutoff_needed}}),
                .bhg = std::move(gap)},
               {original("orders", "customer_id"), original("orders", "order_time", "datetime"),
                original("orders", "amount"), original("orders", CUTOFF, "datetime")});
}

SQLTable parent_plan() { return SQLTable(PRIMARY, {"customer_id", CUTOFF, "TORMA_CUTOFF_1_DAY"}); }

TEST(TableMaterializeTest, RootPlansCarryTheFixedTexts) {
  Tables tables;
  auto orders = orders_table();
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "id")});
  auto renamed = table({.name = "orders_copy", .raw_table_name = std::string("orders")},
                       {original("orders_copy", "customer_id")});
  for (const auto& t : {orders, primary, renamed}) add(tables, t);

  struct Case {
    TablePtr table;
    std::string tag;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {orders, "Create \"orders\" table with engineered features", "featurized orders"},
      {primary, "Create \"QV_PRIMARY_TABLE\" table with engineered features", "featurized QV_PRIMARY_TABLE"},
      {renamed, "Create \"orders_copy\" table with engineered features", "featurized orders_copy"},
  };
  for (const auto& c : cases) {
    const SQLTable plan = c.table->materialize(tables, {.verbose = false});
    EXPECT_EQ(plan.tags(), std::vector<std::string>{c.tag}) << c.table->name;
    EXPECT_EQ(plan.cache_name(), c.cache);
    EXPECT_EQ(plan.descriptions(), std::vector<std::string>{"- Apply transformations on columns."});
    EXPECT_EQ(plan.name(), c.table->name);
  }
  // A table read from another stored table reads that table.
  EXPECT_NE(text_of(renamed->materialize(tables, {.verbose = false})).find("FROM `orders`"), std::string::npos);
  const std::string primary_sql = text_of(primary->materialize(tables, {.verbose = false}));
  EXPECT_NE(primary_sql.find("CACHE TABLE `featurized QV_PRIMARY_TABLE (lookup only)`"), std::string::npos);
  EXPECT_NE(primary_sql.find("-- Create \"QV_PRIMARY_TABLE\" table with engineered features from lookup tables"),
            std::string::npos);
  EXPECT_EQ(primary_sql.find("prediction point"), std::string::npos);
  EXPECT_EQ(renamed->materialize(tables, {.alias = std::string(""), .verbose = false}).name(), "orders_copy");
  EXPECT_EQ(renamed->materialize(tables, {.alias = std::string("a1"), .verbose = false}).name(), "a1");
}

TEST(TableMaterializeTest, SuffixesOfTheFinishedPlan) {
  Tables tables;
  auto plain = table({.name = "orders"}, {original("orders", "id")});
  auto named = table({.name = "orders (30 days)"}, {original("orders (30 days)", "id")});
  for (const auto& t : {plain, named}) add(tables, t);
  struct Case {
    TablePtr table;
    std::optional<Duration> gap;
    std::string suffixes;
  };
  const std::vector<Case> cases = {
      {plain, days(7), " (BHG 7 days) (30 days)"},
      {plain, std::nullopt, " (30 days)"},
      {named, days(7), " (BHG 7 days)"},
  };
  for (const auto& c : cases) {
    const auto plan = c.table->materialize(tables, {.join_fdw = days(30), .join_bhg = c.gap, .verbose = false});
    EXPECT_EQ(plan.tags(), std::vector<std::string>{"Create \"" + c.table->name + "\" table with engineered features" +
                                                    c.suffixes});
    EXPECT_EQ(plan.cache_name(), "featurized " + c.table->name + c.suffixes);
  }
}

TEST(TableMaterializeTest, RowIdentityOfATableMaterialisedAloneWithAPredictionPoint) {
  Tables tables;
  auto orders = table({.name = "orders"}, {original("orders", "id"), original("orders", "amount")});
  add(tables, orders);
  EXPECT_NE(text_of(orders->materialize(tables, {.cutoff = std::string("when"), .verbose = false}))
                .find("monotonically_increasing_id()"),
            std::string::npos);
  EXPECT_EQ(text_of(orders->materialize(tables, {.verbose = false})).find("monotonically_increasing_id()"),
            std::string::npos);
}

TEST(TableMaterializeTest, PredictionPointAndDistinctRoundings) {
  Tables tables;
  const auto day = Duration::create({1, "DAY"});
  auto l1 = table({.name = "l1", .cutoff_rounding = day}, {original("l1", "id"), original("l1", "v")});
  auto l2 = table({.name = "l2", .cutoff_rounding = day}, {original("l2", "id"), original("l2", "v")});
  auto l3 = table({.name = "l3"}, {original("l3", "id"), original("l3", "v")});
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "id"), original(PRIMARY, "when", "datetime"),
                        copied(PRIMARY, "a", {{"l1", "v"}}, join_on("l1", {"id"}, {"id"})),
                        copied(PRIMARY, "b", {{"l2", "v"}}, join_on("l2", {"id"}, {"id"})),
                        copied(PRIMARY, "c", {{"l3", "v"}}, join_on("l3", {"id"}, {"id"}))});
  for (const auto& t : {l1, l2, l3, primary}) add(tables, t);
  const SQLTable plan = primary->materialize(tables, {.cutoff = std::string("when"), .verbose = false});
  const std::string sql = text_of(plan);
  EXPECT_NE(sql.find("CAST(`when` AS TIMESTAMP) AS `TORMA_CUTOFF`"), std::string::npos) << sql;
  // The rounded point is joined on but is no column of the table's result; the rest are.
  EXPECT_EQ(plan.columns(), (std::vector<std::string>{"id", "when", "a", "b", "c"})) << sql;
  // Each copy of the prediction-point block holds one rounded column.
  EXPECT_EQ(occurrences(sql, "AS `TORMA_CUTOFF_1_DAY`"),
            occurrences(sql, "CAST(`when` AS TIMESTAMP) AS `TORMA_CUTOFF`"))
      << sql;
  EXPECT_NE(sql.find("-- Create \"QV_PRIMARY_TABLE\" table with prediction point"), std::string::npos);

  l1->cutoff_rounding.reset();
  l2->cutoff_rounding.reset();
  EXPECT_EQ(text_of(primary->materialize(tables, {.cutoff = std::string("when"), .verbose = false}))
                .find("TORMA_CUTOFF_1_DAY"),
            std::string::npos);
}

TEST(TableMaterializeTest, DerivedDateOfThePrimaryTableIsFormattedOnce) {
  Tables tables;
  auto events = table({.name = "events"}, {original("events", "id"), original("events", "at", "datetime")});
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "id"),
                        copied(PRIMARY, "event_at", {{"events", "at"}}, join_on("events", {"id"}, {"id"}), "datetime",
                               Json{{"date_format", "dd/MM/yyyy"}})});
  for (const auto& t : {events, primary}) add(tables, t);
  const std::string sql = text_of(primary->materialize(tables, {.verbose = false}));
  EXPECT_EQ(occurrences(sql, "DATE_FORMAT("), 1u) << sql;
}

TEST(TableMaterializeTest, DebugLinesAndLoggingState) {
  Tables tables;
  auto orders = orders_table();
  add(tables, table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "name")}));
  orders->add_column(copied("orders", "cust_name", {{"customers", "name"}},
                            join_on("customers", {"customer_id"}, {"customer_id"})));
  add(tables, orders);
  Json extras = {{"pid", 9}};
  common::LogCapture capture("torma.vex.relational_schema");
  // Quiet all the way down, the joined table included.
  orders->materialize(tables, {.verbose = false, .logging_extras = &extras});
  EXPECT_EQ(extras, (Json{{"pid", 9}}));
  EXPECT_TRUE(capture.records().empty()) << capture.messages().front();

  capture.clear();
  orders->materialize(tables, {.logging_extras = &extras});
  const auto messages = capture.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Extracting features from: orders");
  EXPECT_EQ(messages.back(), "Extracted features from : orders");
  EXPECT_TRUE(capture.find("Extracting features from: customers", common::DEBUG).has_value());
  EXPECT_EQ(extras["state"], "FEATURE_EXTRACTION");
  EXPECT_EQ(capture.records().back().extras["pid"], 9);

  // Without extras, or with an empty mapping, the lines are still logged and no state is set.
  for (const bool empty_mapping : {false, true}) {
    capture.clear();
    Json none = Json::object();
    orders->materialize(tables, {.logging_extras = empty_mapping ? &none : nullptr});
    EXPECT_EQ(capture.messages().front(), "Extracting features from: orders");
    EXPECT_EQ(capture.messages().back(), "Extracted features from : orders");
    EXPECT_TRUE(none.empty());
  }
}

// Which steps a table takes depends on how it is reached; the texts they attach tell them apart.
TEST(TableMaterializeTest, PathByHowTheTableIsReached) {
  Tables tables;
  auto customers = table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "name")});
  auto agg = table({.name = "orders_agg", .group_by = GroupBy{{"orders", "customer_id"}}},
                   {derived("orders_agg", "n", {{"orders", "amount"}}, {.templ = "count({})"})});
  auto accounts = table({.name = "accounts"}, {original("accounts", "customer_id")});
  for (const auto& t : {customers, agg, accounts, orders_table()}) add(tables, t);
  const SQLTable parent(accounts->name, {"customer_id"});
  struct Case {
    const char* what;
    TablePtr table;
    MaterializeArgs args;
    bool row_identity;
    std::string tag;
    std::string cache_prefix;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"joined through keys it holds", customers,
       {.join_from_table_meta = accounts.get(), .join_from_df = parent,
        .join = join_on("customers", {"customer_id"}, {"customer_id"}), .verbose = false},
       true, "Create \"customers\" table with engineered features", "featurized customers [", "customers"},
      {"joined through a key it lacks, no prediction point", customers,
       {.join_from_table_meta = accounts.get(), .join_from_df = parent,
        .join = join_on("customers", {"customer_id"}, {"client"}), .verbose = false},
       false, "Create \"customers\" table with engineered features", "featurized customers [", "customers"},
      {"aggregation table with its own context", agg,
       {.join_fdw = days(30), .join_bhg = days(7), .alias = std::string("a1"), .verbose = false},
       false, "Create \"orders_agg\" table with engineered features (BHG 7 days) (30 days)",
       "featurized orders_agg (BHG 7 days) (30 days)", "a1"},
  };
  for (const auto& c : cases) {
    const SQLTable plan = c.table->materialize(tables, c.args);
    const std::string sql = text_of(plan);
    EXPECT_EQ(sql.find("monotonically_increasing_id()") != std::string::npos, c.row_identity) << c.what << "\n" << sql;
    EXPECT_EQ(plan.tags(), std::vector<std::string>{c.tag}) << c.what;
    EXPECT_EQ(plan.cache_name().rfind(c.cache_prefix, 0), 0u) << c.what << ": " << plan.cache_name();
    EXPECT_EQ(plan.name(), c.name) << c.what;
  }
  // A root aggregation table reads its child, never a stored table of its own name, and its cache
  // name carries no join-context mark.
  const SQLTable rooted = agg->materialize(tables, {.verbose = false});
  EXPECT_EQ(rooted.cache_name(), "featurized orders_agg");
  EXPECT_EQ(text_of(rooted).find("FROM `orders_agg`"), std::string::npos);
  EXPECT_NE(text_of(rooted).find("FROM `orders`"), std::string::npos);
}

// ---- Initial table preparation -----------------------------------------------------------

TEST(TablePrepareTest, RowIdentityWithoutParent) {
  auto orders = orders_table();
  const SQLTable a(orders->name, {"b", "a", "c"});
  const SQLTable b(orders->name, {"c", "b", "a"});
  const auto pa = orders->_prepare_initial_table(a, {.verbose = false});
  const auto pb = orders->_prepare_initial_table(b, {.verbose = false});
  EXPECT_NE(text_of(pa).find("hash(`a`, `b`, `c`) AS `TORMA_ROW_HASH`"), std::string::npos);
  EXPECT_NE(text_of(pb).find("hash(`a`, `b`, `c`) AS `TORMA_ROW_HASH`"), std::string::npos);
  EXPECT_NE(text_of(pa).find("monotonically_increasing_id() AS `TORMA_ROW_ID`"), std::string::npos);
  EXPECT_EQ(pa.tags(), std::vector<std::string>{"Create filtered \"orders\" table"});
  EXPECT_EQ(pa.cache_name(), "filtered orders");
  EXPECT_EQ(pa.descriptions(),
            (std::vector<std::string>{
                "- Add Row ID and Row Hash to \"orders\" table to generate reproducible results.\n"
                "  Row ID is consistent with row orders for a single-file input source.\n"
                "  Row Hash provides best-effort consistency for multi-file or database input sources.",
                ""}));
  EXPECT_EQ(pa.columns(), (std::vector<std::string>{"b", "a", "c", "TORMA_ROW_ID", "TORMA_ROW_HASH"}));
}

TEST(TablePrepareTest, JoinedTableTextsByContext) {
  const auto day = Duration::create({1, "DAY"});
  struct Case {
    const char* what;
    TableGap own_gap;
    std::optional<Duration> rounding;
    std::optional<Duration> window;
    std::optional<Duration> passed_gap;
    bool is_lookup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string description_tail;
    std::string suffixes;
  };
  const std::string ts = "`orders`.`order_time`";
  const std::vector<Case> cases = {
      {"window and gap", days(7), std::nullopt, days(30), std::nullopt, false,
       {"WINDOW(`TORMA_CUTOFF`, \"37 days\").start AS `TORMA_WINDOW`",
        "WINDOW(`TORMA_CUTOFF`, \"37 days\").start - INTERVAL 37 days AS `TORMA_WINDOW_MINUS`",
        "WINDOW(`order_time`, \"37 days\").start AS `TORMA_WINDOW`",
        ts + " < (`QV_PRIMARY_TABLE`.`TORMA_CUTOFF` - INTERVAL 7 days)",
        ts + " >= (`QV_PRIMARY_TABLE`.`TORMA_CUTOFF` - (INTERVAL 7 days + INTERVAL 30 days))"},
       {"RANK()"},
       "- Exclude rows within the 7 days Blind History Gap (BHG) before prediction point and include only rows "
       "within the 30 days Feature Derivation Window (FDW) prior to that.",
       " (BHG 7 days) (30 days)"},
      {"window only", std::monostate{}, std::nullopt, days(30), days(7), false,
       {"\"30 days\"", ts + " >= (`QV_PRIMARY_TABLE`.`TORMA_CUTOFF` - INTERVAL 30 days)",
        ts + " < `QV_PRIMARY_TABLE`.`TORMA_CUTOFF`"},
       {"BHG"},
       "- Include only rows within the 30 days Feature Derivation Window (FDW) before prediction point.",
       " (30 days)"},
      {"gap without window, not a lookup", days(7), std::nullopt, std::nullopt, std::nullopt, false,
       {ts + " < (`QV_PRIMARY_TABLE`.`TORMA_CUTOFF` - INTERVAL 7 days)"},
       {"WINDOW(", ">="},
       "- Exclude rows within the 7 days Blind History Gap (BHG) before prediction point.",
       " (BHG 7 days)"},
      {"lookup with window and a gap list", GapList{days(2)}, std::nullopt, days(30), days(1), true,
       {ts + " < (`QV_PRIMARY_TABLE`.`TORMA_CUTOFF` - INTERVAL 1 days)",
        "RANK() OVER (PARTITION BY `customer_id`, `TORMA_CUTOFF` ORDER BY `order_time` DESC, "
        "`TORMA_ROW_HASH` DESC, `TORMA_ROW_ID` DESC) AS `TORMA_RANK`",
        "TORMA_RANK = 1"},
       {"WINDOW(", ">="},
       "- Exclude rows within the 1 day Blind History Gap (BHG) before prediction point.",
       " (BHG 1 day) (30 days)"},
      {"rounded prediction point", std::monostate{}, day, std::nullopt, std::nullopt, true,
       {"`QV_PRIMARY_TABLE`.`TORMA_CUTOFF_1_DAY` AS `TORMA_CUTOFF`",
        ts + " < `QV_PRIMARY_TABLE`.`TORMA_CUTOFF_1_DAY`"},
       {},
       "- Get the most recent record at the prediction point before the Blind History Gap (BHG).",
       ""},
  };
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "customer_id")});
  const auto join = join_on("orders", {"customer_id", CUTOFF}, {"customer_id", CUTOFF});
  for (const auto& c : cases) {
    auto orders = orders_table(c.own_gap, c.rounding);
    const SQLTable source(orders->name, {"customer_id", "order_time", "amount"});
    const auto plan = orders->_prepare_initial_table(source,
                                                     {.join_from_table_meta = primary.get(),
                                                      .join_from_df = parent_plan(),
                                                      .join = join,
                                                      .join_fdw = c.window,
                                                      .join_bhg = c.passed_gap,
                                                      .cutoff = "when",
                                                      .is_lookup = c.is_lookup,
                                                      .verbose = false});
    const std::string sql = text_of(plan);
    for (const auto& p : c.present) EXPECT_NE(sql.find(p), std::string::npos) << c.what << ": " << p << "\n" << sql;
    for (const auto& a : c.absent) EXPECT_EQ(sql.find(a), std::string::npos) << c.what << ": " << a << "\n" << sql;
    ASSERT_EQ(plan.descriptions().size(), 1u);
    const std::string& description = plan.descriptions()[0];
    EXPECT_EQ(description.rfind(
                  "- Inner join \"orders\" table to the primary table.\n  This will keep only records in \"orders\" "
                  "table that can be associated to the primary table.",
                  0),
              0u)
        << c.what;
    EXPECT_EQ(description.substr(description.size() - c.description_tail.size()), c.description_tail) << c.what;
    EXPECT_EQ(plan.tags(), std::vector<std::string>{"Create filtered \"orders\" table" + c.suffixes}) << c.what;
    EXPECT_EQ(plan.cache_name().rfind("filtered orders" + c.suffixes + " [", 0), 0u) << plan.cache_name();
    // The prediction-point key pair is never a join condition.
    EXPECT_EQ(sql.find("= `orders`.`TORMA_CUTOFF`"), std::string::npos) << c.what;
  }
  auto rounded = orders_table(std::monostate{}, day);
  const auto plan = rounded->_prepare_initial_table(
      SQLTable("orders", {"customer_id", "order_time"}),
      {.join_from_table_meta = primary.get(), .join_from_df = parent_plan(), .join = join, .cutoff = "when",
       .is_lookup = true, .verbose = false});
  EXPECT_NE(plan.descriptions()[0].find("\n- Use prediction point rounded to the most recent 1 day.\n"),
            std::string::npos);
}

TEST(TablePrepareTest, SecondaryParentAndPredictionPointNotNeeded) {
  auto parent = table({.name = "accounts", .raw_table_name = std::string("raw_accounts")},
                      {original("accounts", "customer_id")});
  auto orders = orders_table(std::monostate{}, std::nullopt, false);
  const auto join = join_on("orders", {"customer_id", CUTOFF}, {"customer_id", CUTOFF});
  const auto plan = orders->_prepare_initial_table(
      SQLTable("orders", {"customer_id", "order_time"}),
      {.join_from_table_meta = parent.get(),
       .join_from_df = SQLTable("accounts", {"customer_id", CUTOFF}),
       .join = join,
       .cutoff = "when",
       .verbose = false});
  EXPECT_NE(plan.descriptions()[0].find("to the primary table via filtered \"raw_accounts\" table."),
            std::string::npos);
  // Not carried: the prediction point is neither output nor a parent key.
  EXPECT_EQ(plan.columns(), (std::vector<std::string>{"customer_id", "order_time", "TORMA_ROW_ID", "TORMA_ROW_HASH"}));
}

// Without a usable time column or without a prediction point the rows are only cut to the
// parent's keys: no buckets, no time predicates; a lookup then ranks by row hash and row id.
TEST(TablePrepareTest, NoTimeFiltersWithoutTimeColumnOrPredictionPoint) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> time_index;
    std::optional<std::string> cutoff;
    bool is_lookup;
    std::vector<std::string> present;
  };
  const std::string parent_key_join = "INNER JOIN";
  const std::vector<Case> cases = {
      {"no time index", std::nullopt, std::string("when"), false, {parent_key_join, "SELECT DISTINCT"}},
      {"time column not read", std::vector<std::string>{"shipped"}, std::string("when"), false,
       {parent_key_join, "SELECT DISTINCT"}},
      {"no prediction point", std::vector<std::string>{"order_time"}, std::nullopt, false,
       {parent_key_join, "SELECT DISTINCT"}},
      {"lookup without time column", std::nullopt, std::string("when"), true,
       {parent_key_join, "PARTITION BY `customer_id`, `TORMA_CUTOFF` ORDER BY `TORMA_ROW_HASH` DESC, `TORMA_ROW_ID` DESC)"}},
  };
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "customer_id")});
  const auto join = join_on("orders", {"customer_id", CUTOFF}, {"customer_id", CUTOFF});
  for (const auto& c : cases) {
    auto orders = orders_table(days(7));
    orders->time_index = c.time_index;
    const auto plan = orders->_prepare_initial_table(SQLTable("orders", {"customer_id", "order_time", "amount"}),
                                                     {.join_from_table_meta = primary.get(),
                                                      .join_from_df = parent_plan(),
                                                      .join = join,
                                                      .join_fdw = days(30),
                                                      .cutoff = c.cutoff,
                                                      .is_lookup = c.is_lookup,
                                                      .verbose = false});
    const std::string sql = text_of(plan);
    for (const auto& p : c.present) EXPECT_NE(sql.find(p), std::string::npos) << c.what << ": " << p << "\n" << sql;
    for (const char* absent : {"WINDOW(", "`orders`.`order_time` <", "`orders`.`order_time` >="}) {
      EXPECT_EQ(sql.find(absent), std::string::npos) << c.what << ": " << absent << "\n" << sql;
    }
    // Only the inner-join text: no window, gap or recency line.
    EXPECT_EQ(plan.descriptions()[0].find("\n- "), std::string::npos) << c.what << ": " << plan.descriptions()[0];
  }
}

// ---- Joins and group-by ---------------------------------------------------------------------

struct JoinSchema {
  Tables tables;
  TablePtr orders;
  TablePtr agg30;
  TablePtr agg60;
  TablePtr customers;
  JoinSchema() {
    customers = table({.name = "customers"}, {original("customers", "id"), original("customers", "name")});
    orders = orders_table();
    agg30 = table({.name = "agg30", .group_by = GroupBy{{"orders", "customer_id"}},
                   .fdw_windows = std::vector<Duration>{days(30)}},
                  {derived("agg30", "s", {{"orders", "amount"}}, {.templ = "sum({})"})});
    agg60 = table({.name = "agg60", .group_by = GroupBy{{"orders", "customer_id"}},
                   .fdw_windows = std::vector<Duration>{days(60)}},
                  {derived("agg60", "s", {{"orders", "amount"}}, {.templ = "sum({})"})});
    const auto to_customers = join_on("customers", {"customer_id"}, {"id"});
    auto accounts = table({.name = "accounts"},
                          {original("accounts", "customer_id"),
                           copied("accounts", "n1", {{"customers", "name"}}, to_customers),
                           copied("accounts", "n2", {{"customers", "name"}}, join_on("customers", {"customer_id"}, {"id"})),
                           copied("accounts", "s30", {{"agg30", "s"}}, join_on("agg30", {"customer_id"}, {"customer_id"})),
                           copied("accounts", "s60", {{"agg60", "s"}}, join_on("agg60", {"customer_id"}, {"customer_id"}))});
    for (const auto& t : {customers, orders, agg30, agg60, accounts}) add(tables, t);
  }
};

TEST(TableJoinsTest, WhichJoinsAreMade) {
  JoinSchema s;
  const auto& accounts = *s.tables.at("accounts");
  const SQLTable base("accounts", {"customer_id"});
  struct Case {
    const char* what;
    bool lookups_only;
    std::optional<Duration> join_fdw;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"lookups only", true, std::nullopt, {"- Left join \"customers\" table to \"accounts\" table."}},
      {"both kinds, lookups first", false, std::nullopt,
       {"- Left join \"customers\" table to \"accounts\" table.",
        "- Left join \"agg30\" table (30 days) to \"accounts\" table.",
        "- Left join \"agg60\" table (60 days) to \"accounts\" table."}},
      {"only the collection of the window", false, days(30),
       {"- Left join \"customers\" table to \"accounts\" table.",
        "- Left join \"agg30\" table (30 days) to \"accounts\" table."}},
  };
  for (const auto& c : cases) {
    const auto plan =
        accounts._perform_joins(s.tables, base, {.join_fdw = c.join_fdw, .lookups_only = c.lookups_only, .verbose = false});
    std::string expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i) expected += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(plan.descriptions(), std::vector<std::string>{expected}) << c.what;
    const auto& cols = plan.columns();
    ASSERT_GE(cols.size(), 2u);
    EXPECT_EQ(cols[cols.size() - 2], "TORMA_ROW_ID");
    EXPECT_EQ(cols.back(), "TORMA_ROW_HASH");
  }
  // The primary table's final call joins only collections.
  auto primary = table({.name = PRIMARY},
                       {original(PRIMARY, "customer_id"),
                        copied(PRIMARY, "n", {{"customers", "name"}}, join_on("customers", {"customer_id"}, {"id"})),
                        copied(PRIMARY, "s", {{"agg30", "s"}}, join_on("agg30", {"customer_id"}, {"customer_id"}))});
  add(s.tables, primary);
  const auto plan =
      primary->_perform_joins(s.tables, SQLTable(PRIMARY, {"customer_id", "n"}), {.verbose = false});
  EXPECT_EQ(plan.descriptions(), std::vector<std::string>{"- Left join \"agg30\" table (30 days) to \"QV_PRIMARY_TABLE\" table."});
  EXPECT_EQ(plan.columns(), (std::vector<std::string>{"customer_id", "n", "s"}));
}

TEST(TableJoinsTest, DebugLinesOfJoinsAndTimeFilters) {
  JoinSchema s;
  Json extras = {{"pid", 2}};
  common::LogCapture capture("torma.vex.relational_schema");
  s.tables.at("accounts")->_perform_joins(s.tables, SQLTable("accounts", {"customer_id"}),
                                          {.lookups_only = true, .verbose = true, .logging_extras = &extras});
  const auto messages = capture.messages();
  const std::vector<std::string> expected = {"Joining features from : customers", "Joined: accounts <- customers",
                                             "Joined features from : customers"};
  for (const auto& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
  }
  EXPECT_EQ(extras["state"], "FEATURE_EXTRACTION");

  capture.clear();
  auto primary = table({.name = PRIMARY}, {original(PRIMARY, "customer_id")});
  orders_table(days(7))->_prepare_initial_table(
      SQLTable("orders", {"customer_id", "order_time"}),
      {.join_from_table_meta = primary.get(),
       .join_from_df = parent_plan(),
       .join = join_on("orders", {"customer_id", CUTOFF}, {"customer_id", CUTOFF}),
       .join_fdw = days(30),
       .cutoff = "when",
       .verbose = true,
       .logging_extras = &extras});
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Applying BHG (7 days) to orders", "Applying fdw_window (30 days) to orders"}));
}

TEST(TableJoinsTest, PredictionPointDroppedUnlessNeeded) {
  JoinSchema s;
  const SQLTable base("customers", {"id", "name", CUTOFF});
  const auto plan = s.customers->_perform_joins(s.tables, base, {.verbose = false});
  EXPECT_TRUE(plan.descriptions().empty());
  EXPECT_NE(text_of(plan).find("SELECT DISTINCT"), std::string::npos);
  EXPECT_FALSE(plan.has_column(CUTOFF));
  s.customers->add_column(original("customers", CUTOFF, "datetime"));
  const auto kept = s.customers->_perform_joins(s.tables, base, {.verbose = false});
  EXPECT_EQ(text_of(kept).find("DISTINCT"), std::string::npos);
  EXPECT_TRUE(kept.has_column(CUTOFF));
}

TEST(TableJoinsTest, KeysWindowsAndThePlanHandedOn) {
  JoinSchema s;
  s.customers->fdw_windows = std::vector<Duration>{days(30)};
  s.customers->bhg = days(7);
  // customers does not carry the prediction point: its join has no TORMA_CUTOFF key.
  s.customers->metadata = std::make_shared<Json>(Json{{"cutoff_needed", false}});
  auto accounts = table({.name = "accounts"},
                        {original("accounts", "customer_id"),
                         copied("accounts", "n", {{"customers", "name"}},
                                join_on("customers", {"customer_id", "region"}, {"id"}))});
  add(s.tables, accounts);
  // The base plan drops the prediction point (nothing here needs it), the joined table still
  // reads it from the plan this step was given.
  const auto plan = accounts->_perform_joins(s.tables, SQLTable("accounts", {"customer_id", CUTOFF}),
                                             {.cutoff = "when", .verbose = false});
  const std::string sql = text_of(plan);
  std::string flat;  // the SQL on one line, blanks squeezed
  for (const char ch : sql) {
    const char c = ch == '\n' ? ' ' : ch;
    if (!(c == ' ' && !flat.empty() && flat.back() == ' ')) flat += c;
  }
  EXPECT_NE(flat.find("`accounts`.`region` FROM ( SELECT `customer_id`, `TORMA_CUTOFF` FROM `accounts` ) "
                      "AS `accounts` ) AS `accounts` INNER JOIN"),
            std::string::npos)
      << sql;
  // A lookup is read without the window and gap of the joined table.
  EXPECT_EQ(plan.descriptions(), std::vector<std::string>{"- Left join \"customers\" table to \"accounts\" table."});
  // Key lists of unequal length: as many conditions as the shorter list.
  EXPECT_NE(sql.find("ON `accounts`.`customer_id` = `customers`.`id`\n"), std::string::npos) << sql;
}

TEST(TableJoinsTest, TwoWindowsOnACollectionFail) {
  JoinSchema s;
  s.agg30->fdw_windows->push_back(days(60));
  try {
    s.tables.at("accounts")->_perform_joins(s.tables, SQLTable("accounts", {"customer_id"}),
                                            {.verbose = false});
    FAIL();
  } catch (const common::ValueError& e) {
    EXPECT_EQ(e.message(), "Unexpected number (2) of FDW defintions for table agg30");
  }
}

TEST(TableGroupByTest, GroupedAndRollingSteps) {
  Tables tables;
  auto child = table({.name = "child", .time_index = std::vector<std::string>{"t"}},
                     {original("child", "a"), original("child", "b"), original("child", "c"),
                      original("child", "t", "datetime"), original("child", "v")});
  auto plain = table({.name = "plain", .group_by = GroupBy{{"child", "a"}, {"other", "b"}, {"child", "c"}}},
                     {derived("plain", "s", {{"child", "v"}}, {.templ = "sum({})"})});
  auto rolling = table({.name = "rolling", .group_by = GroupBy{{"child", "a"}}},
                       {derived("rolling", "s", {{"child", "v"}}, {.templ = "sum({})"}),
                        derived("rolling", "last", {{"child", "v"}}, {.templ = "last({})", .rolling = true})});
  for (const auto& t : {child, plain, rolling}) add(tables, t);

  Json extras = {{"pid", 1}};
  common::LogCapture capture("torma.vex.relational_schema");
  const auto grouped = plain->_perform_group_by(tables, {.verbose = true, .logging_extras = &extras});
  const std::string sql = text_of(grouped);
  EXPECT_EQ(grouped.descriptions(), std::vector<std::string>{"- Aggregate columns over group keys: `a`, `b`, `c`"});
  EXPECT_EQ(grouped.columns(), (std::vector<std::string>{"s", "a", "b", "c"}));
  EXPECT_NE(sql.find("DISTRIBUTE BY `a`, `b`, `c`, TORMA_ROW_ID"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("asc_order"), std::string::npos);
  EXPECT_TRUE(capture.find("Aggregating features from : child").has_value());
  EXPECT_TRUE(capture.find("Aggregated features from : child").has_value());

  const std::string rsql = text_of(rolling->_perform_group_by(tables, {.verbose = false}));
  for (const char* fragment : {"last(`child`.`v`) OVER asc_order AS `last`", "`child`.`a` AS __key_prefix_0",
                            "lead(TORMA_ROW_ID, 1) OVER asc_order AS `TORMA_RANK`",
                            "PARTITION BY `a` ORDER BY `t` ASC, `TORMA_ROW_HASH` ASC, `TORMA_ROW_ID` ASC",
                            "`TORMA_RANK` IS NULL"}) {
    EXPECT_NE(rsql.find(fragment), std::string::npos) << fragment << "\n" << rsql;
  }
}

}  // namespace
}  // namespace torma::vex
