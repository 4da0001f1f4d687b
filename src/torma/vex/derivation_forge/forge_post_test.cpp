// Post-processing on the primary table: which partial aggregates are combined.
#include <gtest/gtest.h>

#include "torma/common/logging.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/derivation_forge/forge_test_support.h"

namespace torma::vex {
namespace {

using namespace forge_testing;

const ToolShape SUM{.templ = "sum({})"};
const ToolShape COUNT{.templ = "count(1)", .classname = "counts.RecordCountAggregator"};

// orders aggregated per customer in "A"; items aggregated per order in "B", whose count "A"
// sums. The primary table looks up A's columns.
struct PostSchema {
  Tables tables;
  TablePtr primary, agg;
  PostSchema(const std::string& orders_name = "orders", const std::string& agg_name = "A") {
    add(tables, table({.name = orders_name},
                      {original(orders_name, "cust", "key"), original(orders_name, "amount"),
                       original(orders_name, "order", "key")}));
    add(tables, table({.name = "items"}, {original("items", "order", "key")}));
    add(tables, table({.name = "B", .group_by = GroupBy{{"items", "order"}}},
                      {derived("B", "items rc", {{"items", "order"}}, COUNT, "record_counts")}));
    tables.at(orders_name)
        ->columns->insert_or_assign("items rc", copied(orders_name, "items rc", {{"B", "items rc"}},
                                                       join_on("B", {"order"}, {"order"}), "record_counts"));
    agg = table({.name = agg_name, .group_by = GroupBy{{orders_name, "cust"}}},
                {derived(agg_name, "sum", {{orders_name, "amount"}}, SUM, "numeric_sum", {{"feature_depth", 1}}),
                 derived(agg_name, "missing", {{orders_name, "amount"}}, SUM, "missing_record_counts",
                         {{"feature_depth", 4}}),
                 derived(agg_name, "squares", {{orders_name, "amount"}}, SUM, "sum_of_squares"),
                 derived(agg_name, "rc", {{orders_name, "cust"}}, COUNT, "record_counts", {{"feature_depth", 2}}),
                 derived(agg_name, "items rc sum", {{orders_name, "items rc"}}, SUM, "record_counts_sum")});
    add(tables, agg);
    primary = table({.name = PRIMARY}, {original(PRIMARY, "cust", "key")});
    add(tables, primary);
  }
  void look_up(const std::string& name, const std::string& as, const std::string& dtype) {
    const long long depth = agg->columns->at(name)->metadata->value("feature_depth", 0) + 1;
    primary->columns->insert_or_assign(as, copied(PRIMARY, as, {{agg->name, name}},
                                                  join_on(agg->name, {"cust"}, {"cust"}), dtype,
                                                  {{"feature_depth", depth}}));
  }
  std::vector<std::string> added(std::size_t before) const {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (const auto& [name, column] : *primary->columns) {
      if (i++ >= before) out.push_back(name + " @" + column->metadata->value("feature_depth", Json(0)).dump());
    }
    return out;
  }
};

void standard(PostSchema& s) {
  s.look_up("sum", "amount (sum)", "numeric_sum");
  s.look_up("missing", "amount (missing count)", "missing_record_counts");
  s.look_up("squares", "amount (sum of squares)", "sum_of_squares");
  s.look_up("rc", "orders (row count)", "record_counts");
}

TEST(ApplyPostProcessing, CombinesSumsWithTheirCountsIntoAveragesAndDeviations) {
  struct Case {
    const char* what;
    std::function<void(PostSchema&)> build;
    Json settings;  // null: no settings
    std::vector<std::string> added;
  } cases[] = {
      {"all partners", standard, nullptr, {"amount (average) @5", "amount (standard deviation) @5"}},
      {"average switched off", standard, Json::array({{{"name", "enable_numeric_average"}, {"value", false}}}),
       {"amount (standard deviation) @5"}},
      {"no sum of squares",
       [](PostSchema& s) {
         s.look_up("sum", "amount (sum)", "numeric_sum");
         s.look_up("missing", "amount (missing count)", "missing_record_counts");
         s.look_up("rc", "orders (row count)", "record_counts");
       },
       nullptr, {"amount (average) @5"}},
      // A switched-off missing count leaves its sum without average instead of failing.
      {"no missing count",
       [](PostSchema& s) {
         s.look_up("sum", "amount (sum)", "numeric_sum");
         s.look_up("squares", "amount (sum of squares)", "sum_of_squares");
         s.look_up("rc", "orders (row count)", "record_counts");
       },
       nullptr, {}},
      {"no record count",
       [](PostSchema& s) {
         s.look_up("sum", "amount (sum)", "numeric_sum");
         s.look_up("missing", "amount (missing count)", "missing_record_counts");
       },
       nullptr, {}},
      {"a dummy sum",
       [](PostSchema& s) {
         s.look_up("sum", "x[TORMA_DUMMY] (sum)", "numeric_sum");
         s.look_up("missing", "amount (missing count)", "missing_record_counts");
         s.look_up("rc", "orders (row count)", "record_counts");
       },
       nullptr, {}},
  };
  for (const auto& c : cases) {
    PostSchema s;
    c.build(s);
    const std::size_t before = s.primary->columns->size();
    std::shared_ptr<const QuarnSettings> settings;
    if (!c.settings.is_null()) settings = std::make_shared<const QuarnSettings>(c.settings, get_settings_registry());
    DerivationForge::_apply_post_processing(s.tables, nullptr, settings.get());
    EXPECT_EQ(s.added(before), c.added) << c.what;
  }
}

TEST(ApplyPostProcessing, PairsRecordCountsByWholeTablePaths) {
  PostSchema s;
  s.look_up("rc", "orders (row count)", "record_counts");
  s.look_up("items rc sum", "items (row count)", "record_counts_sum");
  const std::size_t before = s.primary->columns->size();
  common::LogCapture capture(DERIVATION_FORGE_MODULE);
  DerivationForge::_apply_post_processing(s.tables, nullptr, nullptr);
  EXPECT_EQ(s.added(before), std::vector<std::string>{"items (row count) (average per orders) @3"});
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"items (row count) / orders (row count) -> items (row count) (average per orders)"});

  // Lineages ["A"] and ["A_2019", "B"]: the text "A" occurs in "A_2019|B", the path does not.
  PostSchema other("orders", "A_2019");
  other.look_up("items rc sum", "items (row count)", "record_counts_sum");
  other.primary->columns->insert_or_assign("orders (row count)", s.primary->columns->at("orders (row count)"));
  for (const auto& [name, t] : s.tables) {
    if (!other.tables.contains(name)) other.tables.insert_or_assign(name, t);
  }
  const std::size_t other_before = other.primary->columns->size();
  DerivationForge::_apply_post_processing(other.tables, nullptr, nullptr);
  EXPECT_EQ(other.added(other_before), std::vector<std::string>{});
}

TEST(ApplyPostProcessing, SeparatorsInNamesDoNotJoinUnrelatedColumns) {
  // The sum reads orders.amount; the missing count reads a column "x:amount" of a table
  // "orders:x"... written as texts with ":" both would read "orders:x:amount".
  PostSchema s("orders:x");
  s.tables.at("orders:x")->columns->insert_or_assign("amount", original("orders:x", "amount"));
  add(s.tables, table({.name = "orders"}, {original("orders", "x:amount")}));
  s.agg->columns->insert_or_assign("sum", derived("A", "sum", {{"orders", "x:amount"}}, SUM, "numeric_sum"));
  standard(s);
  const std::size_t before = s.primary->columns->size();
  DerivationForge::_apply_post_processing(s.tables, nullptr, nullptr);
  EXPECT_EQ(s.added(before), std::vector<std::string>{});
}

TEST(ApplyPostProcessing, APrimaryTableWithoutPartialAggregatesIsUnchanged) {
  PostSchema s;
  const std::size_t before = s.primary->columns->size();
  DerivationForge::_apply_post_processing(s.tables, nullptr, nullptr);
  EXPECT_EQ(s.primary->columns->size(), before);
}

}  // namespace
}  // namespace torma::vex
