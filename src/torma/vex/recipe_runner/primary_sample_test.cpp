// The sampling scope: what the body sees, what it leaves behind, and a failed restore.
#include "torma/vex/recipe_runner/primary_sample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/engine/session.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;

engine::SQLContext context_with_rows(std::int64_t n) {
  engine::SessionOptions options;
  options.threads = 1;
  engine::SQLContext ctx(engine::Session::create(options));
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = i;
  ctx.create_or_replace_temp_view("QV_PRIMARY_TABLE", ctx.create_data_frame(Frame({Series::int64("id", ids)})));
  return ctx;
}

TEST(SubsampledAndFilteredPrimaryTable, TheBodySeesTheSampleAndTheTableComesBack) {
  struct Case {
    std::int64_t rows;
    std::int64_t absolute_max;
    bool sampled;
  };
  for (const auto& c : std::vector<Case>{{20, 20, false}, {21, 20, true}}) {
    const auto ctx = context_with_rows(c.rows);
    common::LogCapture logs("torma.vex.recipe_runner", common::INFO);
    std::int64_t seen = -1;
    bool got_result = false;
    const common::Json extras = {{"pid", "p"}};
    subsampled_and_filtered_primary_table(
        ctx, "QV_PRIMARY_TABLE",
        {.num_features = 3,
         .logging_extras = &extras,
         .limits = {.sampling_fraction = 0.5, .absolute_min = 1, .min_multiplier = 1, .absolute_max = c.absolute_max}},
        [&](const std::optional<SamplingResult>& r) {
          got_result = r.has_value();
          seen = ctx.table("QV_PRIMARY_TABLE").count();
        });
    EXPECT_EQ(got_result, c.sampled);
    if (c.sampled) {
      EXPECT_LT(seen, c.rows);
    } else {
      EXPECT_EQ(seen, c.rows);
    }
    EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), c.rows);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "TORMA candidate features shape");
    EXPECT_EQ(logs.records()[0].extras, (common::Json{{"pid", "p"}, {"num_rows", seen}, {"num_cols", 3}}));
    EXPECT_EQ(extras, (common::Json{{"pid", "p"}}));
  }
}

TEST(SubsampledAndFilteredPrimaryTable, ABodyErrorPassesOnAfterTheRestore) {
  const auto ctx = context_with_rows(5);
  EXPECT_THROW(subsampled_and_filtered_primary_table(
                   ctx, "QV_PRIMARY_TABLE",
                   {.exclude_rows_after = engine::Timestamp{0}, .num_features = 1}, [](const auto&) {}),
               common::Error);  // refused before anything is replaced
  EXPECT_THROW(subsampled_and_filtered_primary_table(ctx, "QV_PRIMARY_TABLE", {.num_features = 1},
                                                     [&](const auto&) {
                                                       ctx.create_or_replace_temp_view(
                                                           "QV_PRIMARY_TABLE", ctx.sql("SELECT 1 AS id"));
                                                       throw common::ValueError("body failed");
                                                     }),
               common::ValueError);
  EXPECT_EQ(ctx.table("QV_PRIMARY_TABLE").count(), 5);
  EXPECT_THROW(subsampled_and_filtered_primary_table(ctx, "QV_PRIMARY_TABLE", {}, [](const auto&) {}),
               common::TypeError);  // no number of features
}

TEST(SubsampledAndFilteredPrimaryTable, AFailedRestoreIsRaisedNeverSwallowed) {
  const auto ctx = context_with_rows(5);
  const auto failing = [](const engine::SQLContext&, const std::string&, const engine::DataFrame&) {
    throw common::RuntimeError("cannot register");
  };
  common::LogCapture logs("torma.vex.recipe_runner", common::ERROR);
  try {
    subsampled_and_filtered_primary_table(ctx, "QV_PRIMARY_TABLE", {.num_features = 1}, [](const auto&) {}, failing);
    FAIL();
  } catch (const common::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot register");
  }
  try {
    subsampled_and_filtered_primary_table(
        ctx, "QV_PRIMARY_TABLE", {.num_features = 1},
        [](const auto&) { throw common::ValueError("body failed"); }, failing);
    FAIL();
  } catch (const common::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error when restoring original primary table: cannot register (after the error: body failed)");
  }
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "Error when restoring original primary table");
}

// The ids of `df`'s rows, in order of id, joined by ",".
std::string ids_of(const engine::DataFrame& df) {
  const Frame rows = df.select({"id"}).collect();
  std::vector<std::int64_t> ids;
  for (std::size_t r = 0; r < rows.num_rows(); ++r) ids.push_back(rows["id"].at(r).as_int());
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (std::size_t k = 0; k < ids.size(); ++k) out += (k ? "," : "") + std::to_string(ids[k]);
  return out;
}

// Partition values of every form (flags, numbers, texts of numbers, dates as text) against
// columns of every type keep and drop the rows that a hand-written comparison of the column
// with the value in the column's own type selects: an inclusion list keeps exactly those rows,
// an exclusion list keeps the others (a row without a value among them).
TEST(FilterDataframeIncludedRows, PartitionValuesAreComparedInTheColumnsOwnType) {
  engine::SQLContext ctx;
  const auto primary = ctx.sql(
      "SELECT CAST(id AS BIGINT) AS id, CAST(flag AS BOOLEAN) AS flag, CAST(d AS DOUBLE) AS d,"
      " CAST(n AS BIGINT) AS n, CAST(i AS INT) AS i, CAST(dec AS DECIMAL(10,2)) AS dec, CAST(s AS STRING) AS s,"
      " CAST(dt AS DATE) AS dt, CAST(ts AS TIMESTAMP) AS ts FROM (VALUES"
      " (1, true, 2.0, 2, 3, 2.50, 'b', '2024-01-02', '2024-01-02 10:00:00'),"
      " (2, false, 2.5, 3, 2, 2.00, '2', '2024-01-03', '2024-01-02 00:00:00'),"
      " (3, true, 1.0, 1, 1, 1.25, 'a', '2024-01-02', '2024-01-03 10:00:00'),"
      " (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " (5, false, 2.0, 2, 3, 2.50, 'B', '2024-02-01', '2024-01-02 10:00:00'))"
      " AS t(id, flag, d, n, i, dec, s, dt, ts)");
  struct Case {
    std::string column;
    Json values;
    std::string condition;  // hand-written, in the column's type
  };
  const std::vector<Case> cases = {
      {"flag", Json::parse("[true]"), "flag = true"},
      {"flag", Json::parse("[false]"), "flag = false"},
      {"flag", Json::parse(R"(["true"])"), "flag = true"},
      {"flag", Json::parse(R"(["false", "x"])"), "flag = false"},
      {"flag", Json::parse("[1]"), "flag = true"},
      {"flag", Json::parse("[0, 7]"), "flag = false"},
      {"d", Json::parse(R"(["2"])"), "d = 2.0"},
      {"d", Json::parse(R"(["2.0"])"), "d = 2.0"},
      {"d", Json::parse("[2]"), "d = 2.0"},
      {"d", Json::parse(R"([2.5, "1"])"), "d IN (2.5, 1.0)"},
      {"n", Json::parse(R"(["2.0"])"), "n = 2"},
      {"n", Json::parse(R"(["2"])"), "n = 2"},
      {"n", Json::parse("[2.0]"), "n = 2"},
      {"n", Json::parse("[3, 2.5]"), "n = 3"},
      {"n", Json::parse(R"([" 1 ", null])"), "n = 1"},
      {"i", Json::parse(R"(["3.0", 1])"), "i IN (3, 1)"},
      {"dec", Json::parse(R"(["2.5"])"), "dec = 2.5"},
      {"dec", Json::parse("[2, 1.25]"), "dec IN (2, 1.25)"},
      {"s", Json::parse(R"(["b"])"), "s = 'b'"},
      {"s", Json::parse("[2]"), "s = '2'"},
      {"dt", Json::parse(R"(["2024-01-02"])"), "dt = DATE '2024-01-02'"},
      {"ts", Json::parse(R"(["2024-01-02 10:00:00"])"), "ts = TIMESTAMP '2024-01-02 10:00:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " " + c.values.dump());
    const std::string kept = ids_of(primary.filter(c.condition));
    const std::string others = ids_of(primary.filter("NOT coalesce(" + c.condition + ", false)"));
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(others.empty());
    EXPECT_EQ(ids_of(filter_dataframe_included_rows(ctx, primary, c.column, c.values)), kept);
    EXPECT_EQ(ids_of(filter_dataframe_included_rows(ctx, primary, c.column, std::nullopt, std::nullopt, nullptr, c.values)),
              others);
  }
  // A value listed twice keeps its rows twice; a list that matches nothing keeps nothing.
  EXPECT_EQ(ids_of(filter_dataframe_included_rows(ctx, primary, "n", Json::parse(R"([2, "2.0"])"))), "1,1,5,5");
  EXPECT_THROW(filter_dataframe_included_rows(ctx, primary, "flag", Json::parse(R"(["maybe"])")),
               common::InvalidArgumentError);
}

TEST(ConvertToDuration, GivesADurationForAPairAndNoneForNothing) {
  EXPECT_EQ(_convert_to_duration(common::Json::array({-30, "DAY"}))->duration(), 30);
  EXPECT_FALSE(_convert_to_duration(common::Json()));
  EXPECT_FALSE(_convert_to_duration(common::Json::array()));
  EXPECT_THROW(_convert_to_duration(common::Json::array({1, "FORTNIGHT"})), common::ValueError);
}

}  // namespace
}  // namespace torma::vex
