// The sampling scope: what the body sees, what it leaves behind, and a failed restore.
#include "torma/vex/recipe_runner/primary_sample.h"

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/engine/session.h"

namespace torma::vex {
namespace {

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

TEST(ConvertToDuration, GivesADurationForAPairAndNoneForNothing) {
  EXPECT_EQ(_convert_to_duration(common::Json::array({-30, "DAY"}))->duration(), 30);
  EXPECT_FALSE(_convert_to_duration(common::Json()));
  EXPECT_FALSE(_convert_to_duration(common::Json::array()));
  EXPECT_THROW(_convert_to_duration(common::Json::array({1, "FORTNIGHT"})), common::ValueError);
}

}  // namespace
}  // namespace torma::vex
