// Too-small windows and redundant latest values, on a schema with two aggregation windows and
// time-aware lookups.
#include "torma/vex/column_culling/windows.h"

#include <gtest/gtest.h>

#include <limits>

#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;
using namespace table_testing;
using Names = std::vector<std::string>;
const double NaN = std::numeric_limits<double>::quiet_NaN();

Duration added(std::int64_t n) { return Duration::create({n, "DAY"}, false); }

ColumnPtr with_arguments(const std::string& table, const std::string& name, Inputs inputs, JoinPtr join,
                         const std::string& dtype, Json add_latest_suffix) {
  auto arguments = std::make_shared<ToolArguments>();
  arguments->set("add_latest_suffix", std::move(add_latest_suffix));
  auto definition = std::make_shared<ColumnDefinition>(std::move(inputs), std::nullopt, arguments, std::move(join));
  return Column::create({.dtype = dtype, .table_name = table, .name = name, .definition = definition, .from_dict = true});
}

// orders aggregated over an added 7-day window and an original 30-day window; the primary
// table copies their counts and sums, derives a ratio of its own features, and transforms
// its own id.
struct Schema {
  Tables tables;
  TablePtr primary;
  Schema() {
    const Names keys{"customer_id"};
    add(tables, table({.name = "orders"}, {original("orders", "customer_id"), original("orders", "amount")}));
    for (const auto& [agg, window] : {std::pair{"agg7", added(7)}, std::pair{"agg30", days(30)}}) {
      add(tables, table({.name = agg, .group_by = GroupBy{{"orders", "customer_id"}}},
                        {derived(agg, "count", {{"orders", "amount"}}, {.templ = "count({})"}, "record_counts",
                                 Json::object(), nullptr, window),
                         derived(agg, "sum", {{"orders", "amount"}}, {.templ = "sum({})"}, "numeric", Json::object(),
                                 nullptr, window)}));
    }
    primary = table(
        {.name = PRIMARY},
        {original(PRIMARY, "id"), original(PRIMARY, "customer_id"),
         copied(PRIMARY, "count7", {{"agg7", "count"}}, join_on("agg7", keys, keys), "record_counts", Json::object(),
                added(7)),
         copied(PRIMARY, "sum7", {{"agg7", "sum"}}, join_on("agg7", keys, keys), "numeric", Json::object(), added(7)),
         copied(PRIMARY, "count30", {{"agg30", "count"}}, join_on("agg30", keys, keys), "record_counts",
                Json::object(), days(30)),
         derived(PRIMARY, "mean7", {{PRIMARY, "sum7"}, {PRIMARY, "count7"}}, {.templ = "{}"}),
         derived(PRIMARY, "log_id", {{PRIMARY, "id"}}, {.templ = "log({})"})});
    add(tables, primary);
  }
};

TEST(DetectTooSmallFdwFeatures, NamesEveryDerivedFeatureOfATooSmallAddedWindow) {
  struct Case {
    const char* what;
    std::vector<double> count7, count30;
    Names expected;
  };
  const std::vector<Case> cases{
      // Median of 0, 0, 1 is 0 < 1: the 7-day lineage goes, its mean with it (first input sum7).
      {"median below the minimum", {0, 0, 1}, {0, 0, 0}, {"count7", "sum7", "mean7"}},
      {"median equal to the minimum", {0, 1, 1}, {0, 0, 0}, {}},
      {"no value: no quantile", {NaN, NaN, NaN}, {0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    Schema s;
    const Frame df({Series::float64("count7", c.count7), Series::float64("count30", c.count30)});
    EXPECT_EQ(detect_too_small_fdw_features(df, s.primary.get(), &s.tables), c.expected) << c.what;
  }
  Schema s;
  EXPECT_TRUE(detect_too_small_fdw_features(Frame(), nullptr, &s.tables).empty());
  EXPECT_TRUE(detect_too_small_fdw_features(Frame(), s.primary.get(), nullptr).empty());
  // A record count missing from the frame is not examined.
  EXPECT_TRUE(detect_too_small_fdw_features(Frame({Series::float64("x", {0})}), s.primary.get(), &s.tables).empty());
}

TEST(LineageKey, FollowsFirstInputsOutOfThePrimaryTableAndEndsOnChainsThatStay) {
  Schema s;
  const ColumnMap& cols = *s.primary->columns;
  EXPECT_EQ(_get_lineage_key(*cols.at("count7"), cols, s.tables), "agg7");
  EXPECT_EQ(_get_lineage_key(*cols.at("mean7"), cols, s.tables), "agg7");
  // A transformation of an own column, and a loop of derived columns, end with a key of their own.
  EXPECT_EQ(_get_lineage_key(*cols.at("log_id"), cols, s.tables), "\x1fid");
  s.primary->add_column(derived(PRIMARY, "p", {{PRIMARY, "q"}}, {.templ = "{}"}));
  s.primary->add_column(derived(PRIMARY, "q", {{PRIMARY, "p"}}, {.templ = "{}"}));
  EXPECT_EQ(_get_lineage_key(*cols.at("p"), cols, s.tables), "\x1fp");
  // A chain through a table of two aggregation levels.
  s.tables.at("agg30")->add_column(copied("agg30", "n7", {{"agg7", "count"}},
                                          join_on("agg7", {"customer_id"}, {"customer_id"})));
  s.primary->add_column(copied(PRIMARY, "n7_30", {{"agg30", "n7"}}, join_on("agg30", {"customer_id"}, {"customer_id"})));
  EXPECT_EQ(_get_lineage_key(*cols.at("n7_30"), cols, s.tables), "agg30|agg7");
}

TEST(DetectRedundantLatestFeatures, MapsLatestValuesToTheTimeAwareLookupOfTheSameInput) {
  Tables tables;
  const Names keys{"customer_id"};
  add(tables, table({.name = "customers"}, {original("customers", "customer_id"), original("customers", "tier")}));
  add(tables, table({.name = "visits"}, {original("visits", "customer_id"), original("visits", "page")}));
  auto primary = table(
      {.name = PRIMARY},
      {original(PRIMARY, "customer_id"),
       with_arguments(PRIMARY, "tier", {{"customers", "tier"}}, join_on("customers", keys, keys), "numeric", true),
       with_arguments(PRIMARY, "page", {{"visits", "page"}}, join_on("visits", keys, keys), "categorical", 1),
       derived(PRIMARY, "tier (f{33})", {{"customers", "tier"}}, {.templ = "{}"}, "latest"),
       derived(PRIMARY, "tier (f{37})", {{"customers", "tier"}}, {.templ = "{}"}, "latest"),
       derived(PRIMARY, "page (f{33})", {{"visits", "page"}}, {.templ = "{}"}, "latest"),
       derived(PRIMARY, "tier (f{39}) ", {{"customers", "tier"}}, {.templ = "{}"}, "numeric")});
  add(tables, primary);
  const auto got = detect_redundant_latest_features(primary.get(), &tables);
  EXPECT_EQ(got.keys(), (Names{"tier (f{33})", "tier (f{37})"}));
  EXPECT_EQ(got.at("tier (f{33})"), "tier");
  EXPECT_EQ(got.at("tier (f{37})"), "tier");
  EXPECT_TRUE(detect_redundant_latest_features(nullptr, &tables).empty());
  EXPECT_TRUE(_has_add_latest_suffix(*primary->columns->at("tier")));
  EXPECT_FALSE(_has_add_latest_suffix(*primary->columns->at("page")));
  // An input column that is itself a time-aware lookup counts for what derives from it.
  tables.at("visits")->add_column(with_arguments("visits", "tier", {{"customers", "tier"}},
                                                 join_on("customers", keys, keys), "numeric", true));
  auto from_visits = derived(PRIMARY, "x", {{"visits", "tier"}}, {.templ = "{}"});
  EXPECT_FALSE(has_time_aware_lookup_input(*from_visits, tables));  // visits.tier is no input column
  tables.at("customers")->columns->at("tier") =
      with_arguments("customers", "tier", {{"customers", "tier"}}, nullptr, "numeric", true);
  EXPECT_TRUE(has_time_aware_lookup_input(*from_visits, tables));
}

}  // namespace
}  // namespace torma::vex
