#include "torma/vex/relational_schema/detect/detect_date_metadata.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::DataFrame;
using engine::SQLContext;

class DateMetadataTest : public ::testing::Test {
 protected:
  // A one-column frame "t" of the given Spark SQL literals (NULL allowed).
  DataFrame column_of(const std::vector<std::string>& literals) const {
    std::string values;
    for (const std::string& l : literals) values += (values.empty() ? "(" : ", (") + l + ")";
    return ctx_.sql("SELECT * FROM (VALUES " + values + ") AS v(t)");
  }
  engine::DataType type_of(const DataFrame& df, const std::string& column) const {
    return df.schema()[column].data_type;
  }

  SQLContext ctx_;
};

TEST_F(DateMetadataTest, SubsampleOnlyAboveTheWantedSize) {
  const DataFrame df = ctx_.sql("SELECT i FROM range(2000) AS r(i)");
  // The given count is trusted: no recount at or below the size.
  const auto [same, same_count] = subsample_df(df, 7, 7);
  EXPECT_EQ(same.sql(), df.sql());
  EXPECT_EQ(same_count, 7);
  const auto [empty, empty_count] = subsample_df(ctx_.sql("SELECT i FROM range(0) AS r(i)"), 0, 10);
  EXPECT_EQ(empty_count, 0);

  const auto [half, half_count] = subsample_df(df, 2000, 1000);
  EXPECT_EQ(half.count(), half_count);
  EXPECT_GT(half_count, 850);
  EXPECT_LT(half_count, 1150);
  EXPECT_EQ(subsample_df(df, 2000, 1000).second, half_count);  // same rows, same sample

  const auto [one_less, one_less_count] = subsample_df(df, 2000, 1999);
  EXPECT_NE(one_less.sql(), df.sql());
  EXPECT_EQ(one_less.count(), one_less_count);
}

TEST_F(DateMetadataTest, CastTurnsOnlyDateAndTimeColumnsIntoText) {
  const DataFrame df = ctx_.sql(
      "SELECT 1 AS id, DATE '2020-01-02' AS `day`, TIMESTAMP '2020-01-02 03:04:05' AS `at`, "
      "'x' AS `naïve name`, 1.5D AS `a``b`");
  const DataFrame cast = cast_spark_datetime_columns_to_string(df);
  EXPECT_EQ(cast.columns(), df.columns());
  std::vector<std::string> types;
  for (const auto& f : cast.schema().fields) types.push_back(f.data_type.name);
  EXPECT_EQ(types, (std::vector<std::string>{"IntegerType", "StringType", "StringType", "StringType",
                                             "DoubleType"}));
  const engine::Frame rows = cast.collect();
  EXPECT_EQ(rows["day"].at(0), engine::Value("2020-01-02"));
  EXPECT_EQ(rows["at"].at(0), engine::Value("2020-01-02 03:04:05"));
}

struct MetaCase {
  const char* name;
  std::vector<std::string> literals;
  double median;  // NaN: none
  Json unit;
};

TEST_F(DateMetadataTest, MedianAndFinestClockUnitOfTexts) {
  const double none = std::nan("");
  const std::vector<MetaCase> cases = {
      {"two different seconds", {"'1970-01-01 10:15:01'", "'1970-01-02 11:16:02'"}, 81931.5, "SECOND"},
      {"minutes", {"'1970-01-01 10:15:00'", "'1970-01-01 10:45:00'"}, 37800, "MINUTE"},
      {"hours", {"'1970-01-01 08:00:00'", "'1970-01-01 20:00:00'"}, 50400, "HOUR"},
      {"one second and one minute in two hours", {"'1970-01-01 10:15:30'", "'1970-01-01 11:15:30'"},
       38730, "HOUR"},
      {"the same non-zero second everywhere", {"'1970-01-01 00:00:07'", "'1970-01-02 00:00:07'"},
       43207, nullptr},
      {"midnight only", {"'1970-01-01 00:00:00'", "'1970-01-03 00:00:00'"}, 86400, nullptr},
      {"median of two", {"'1970-01-01 00:00:00'", "'1970-01-01 00:00:10'"}, 5, "SECOND"},
      {"median of three", {"'1970-01-01 00:00:40'", "'1970-01-01 00:00:00'", "'1970-01-01 00:00:10'"}, 10,
       "SECOND"},
      {"nulls and unreadable texts take no part",
       {"'1970-01-01 00:00:00'", "NULL", "'not a date'", "'1970-01-02 00:00:00'"}, 43200, nullptr},
      {"before 1970", {"'1969-12-31 23:59:58'", "'1969-12-31 23:59:59'"}, -1.5, "SECOND"},
      {"nothing readable", {"'x'", "NULL"}, none, nullptr},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json meta = get_date_col_meta(column_of(c.literals), "t");
    ASSERT_EQ(meta.size(), 2u);
    if (std::isnan(c.median)) {
      EXPECT_TRUE(std::isnan(meta["median"].get<double>()));
    } else {
      EXPECT_DOUBLE_EQ(meta["median"].get<double>(), c.median);
    }
    EXPECT_EQ(meta["min_time_unit"], c.unit);
  }
}

TEST_F(DateMetadataTest, FormatsApplyToTextColumnsOnly) {
  const DataFrame text = column_of({"'02/01/1970'", "'04/01/1970'"});
  EXPECT_DOUBLE_EQ(get_date_col_meta(text, "t", type_of(text, "t"), "dd/MM/yyyy")["median"].get<double>(),
                   2 * 86400);
  // Without the format, the default pattern does not read these texts.
  EXPECT_TRUE(std::isnan(get_date_col_meta(text, "t", type_of(text, "t"))["median"].get<double>()));

  // Date and time columns arrive cast to text; their format is not used.
  const DataFrame dates = ctx_.sql(
      "SELECT * FROM (VALUES (DATE '1970-01-02', TIMESTAMP '1970-01-01 00:00:30'), "
      "(DATE '1970-01-04', TIMESTAMP '1970-01-01 00:00:31')) AS v(d, ts)");
  const DataFrame cast = cast_spark_datetime_columns_to_string(dates);
  const Json day = get_date_col_meta(cast, "d", type_of(dates, "d"), "dd/MM/yyyy");
  EXPECT_DOUBLE_EQ(day["median"].get<double>(), 2 * 86400);
  EXPECT_EQ(day["min_time_unit"], nullptr);
  const Json at = get_date_col_meta(cast, "ts", type_of(dates, "ts"));
  EXPECT_DOUBLE_EQ(at["median"].get<double>(), 30.5);
  EXPECT_EQ(at["min_time_unit"], "SECOND");
  // The uncast frame gives the same.
  EXPECT_EQ(get_date_col_meta(dates, "d", type_of(dates, "d")), day);
}

TEST(DateMetadataOfTimestamps, ValuesThatAreNoNumbersAreATypeErrorNamingColumnAndFormat) {
  const engine::Series texts = engine::Series::object("date", {engine::Value("10:00")});
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"HH:mm", "Can't parse date in column when with specified format HH:mm"},
      {std::nullopt, "Can't parse date in column when with specified format None"},
  };
  for (const auto& [format, message] : cases) {
    try {
      date_metadata_of_timestamps(texts, "when", format);
      ADD_FAILURE() << "no error";
    } catch (const common::TypeError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  const Json whole = date_metadata_of_timestamps(engine::Series::int64("date", {60, 180, 0}), "when", {});
  EXPECT_EQ(whole["median"], 60.0);
  EXPECT_EQ(whole["min_time_unit"], "MINUTE");
}

TEST_F(DateMetadataTest, EngineErrorsReachTheCaller) {
  EXPECT_THROW(get_date_col_meta(column_of({"'1970-01-01 00:00:00'"}), "absent"), engine::SQLError);
}

}  // namespace
}  // namespace torma::vex
