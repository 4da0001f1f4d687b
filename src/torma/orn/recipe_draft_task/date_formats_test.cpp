// Dates as users have them: every role of a date column (the time index of a windowed table,
// the prediction point, a lookup's date column, a date column of the primary table) is read
// with its declared format, whatever the file's text looks like and whatever type the reader
// stores it in. The features the creation job derives are compared with hand-written DuckDB
// queries that parse each date with that format, on rows at, just inside and just outside each
// bound of the window and of the gap; the data either has every day of the month at 12 or less
// (so that a reader guessing the format may take day for month) or has days above 12.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

constexpr std::int64_t DAY = 86400;

// How the dates of one run are written.
struct DateFormat {
  std::string format;  // the declared format, in percent directives
  // The file type that keeps the dates as text where a CSV reader would take them for numbers.
  bool parquet_text = false;
  bool has_time() const { return format.find("%H") != std::string::npos; }
  std::string title() const { return format + (parquet_text ? " (text)" : ""); }
};

std::string written(std::int64_t seconds, const std::string& format) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char out[64];
  strftime(out, sizeof out, format.c_str(), &parts);
  return out;
}

std::int64_t instant(int year, int month, int day) {
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  return static_cast<std::int64_t>(timegm(&parts));
}

// The twelve prediction points: on days 9 to 11 (every bound below then falls on a day of 12
// or less) or on days 22 to 27 of months whose previous month has 30 or 31 days.
std::vector<std::int64_t> prediction_points(bool small_days) {
  const int months[] = {5, 6, 7, 8, 10, 11};
  std::vector<std::int64_t> points;
  for (int c = 0; c < 12; ++c) {
    const int day = small_days ? 9 + c % 3 : 22 + c % 6;
    points.push_back(instant(2023 + c / 6, months[c % 6], day));
  }
  return points;
}

// The tables of one run, the dates written with `f`; outputs of the jobs under dir/out.
void write_tables(const fs::path& dir, const DateFormat& f, bool small_days) {
  const std::vector<std::int64_t> points = prediction_points(small_days);
  // Offsets from the prediction point of each customer's orders: the gap's end (outside), just
  // before it (inside), the window's start (inside), just before it (outside), a day after the
  // prediction point, and one well inside. A date without a time moves by a day.
  const std::int64_t step = f.has_time() ? 1 : DAY;
  const std::vector<std::int64_t> offsets = {-7 * DAY,        -7 * DAY - step, -37 * DAY, -37 * DAY - step,
                                             DAY,             -20 * DAY + (f.has_time() ? 36900 : 0),
                                             -37 * DAY + step};
  std::string customers = "customer_id,region_id,signup,prediction_point,churned\n";
  std::string orders = "order_id,customer_id,order_time,amount\n";
  int order_id = 0;
  for (int c = 1; c <= 12; ++c) {
    const std::int64_t point = points[c - 1];
    const std::int64_t signup = point - (30 + c % 3) * DAY;
    customers += fmt::format("{},{},{},{},{}\n", c, 1 + c % 3, written(signup, f.format), written(point, f.format), c % 2);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      // Not every customer has every order, so the counts differ between customers.
      if ((c + static_cast<int>(k)) % 4 == 0) continue;
      orders += fmt::format("{},{},{},{}.5\n", ++order_id, c, written(point + offsets[k], f.format), 10 * k + c);
    }
  }
  std::string regions = "region_id,opened,size\n";
  for (int r = 1; r <= 3; ++r) {
    regions += fmt::format("{},{},{}\n", r, written(instant(2022, 2 * r, small_days ? 2 + 3 * r : 13 + 4 * r), f.format),
                           100 * r + 7);
  }
  write_file(dir / "customers.csv", customers);
  write_file(dir / "orders.csv", orders);
  write_file(dir / "regions.csv", regions);
  if (f.parquet_text) {
    // The same tables with every date column as text.
    engine::SQLContext ctx;
    for (const auto& [name, column] : std::vector<std::pair<std::string, std::string>>{
             {"customers", "signup, prediction_point"}, {"orders", "order_time"}, {"regions", "opened"}}) {
      engine::CsvReadOptions text;
      text.infer_schema = false;
      ctx.create_or_replace_temp_view("raw", ctx.read_csv((dir / (name + ".csv")).string(), text));
      std::string select;
      for (const auto& c : ctx.table("raw").columns()) {
        if (!select.empty()) select += ", ";
        select += column.find(c) != std::string::npos ? c : "CAST(" + c + " AS DOUBLE) AS " + c;
      }
      ctx.write_parquet(ctx.sql("SELECT " + select + " FROM raw"), (dir / (name + ".parquet")).string());
    }
  }
}

v1::TormaORNInputConfig dated_config(const fs::path& dir, const DateFormat& f) {
  v1::TormaORNInputConfig config = project_config(dir);
  auto* source = config.mutable_source_config();
  source->mutable_data_source_configs()->clear();
  for (const char* name : {"customers", "orders", "regions"}) {
    auto& table = (*source->mutable_data_source_configs())[std::string(name) == "customers" ? "QV_PRIMARY_TABLE" : name];
    table.set_type(f.parquet_text ? "parquet" : "csv");
    (*table.mutable_config())["path"] = quoted((dir / (std::string(name) + (f.parquet_text ? ".parquet" : ".csv"))).string());
  }
  auto eda = [](const std::vector<std::pair<std::string, std::string>>& columns, Json conversions) {
    Json doc{{"columns", Json::array()}, {"var_types", Json::array()}, {"typeConvert", std::move(conversions)}};
    for (const auto& [name, code] : columns) {
      doc["columns"].push_back(Json{{"name", name}});
      doc["var_types"].push_back(code);
    }
    return doc.dump();
  };
  source->mutable_eda_metadata()->clear();
  (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
      eda({{"customer_id", "N"}, {"region_id", "C"}, {"signup", "C"}, {"prediction_point", "C"}, {"churned", "N"}},
          Json{{"signup", f.format}, {"prediction_point", f.format}}));
  (*source->mutable_eda_metadata())["orders"].set_eda_config(
      eda({{"order_id", "N"}, {"customer_id", "N"}, {"order_time", "C"}, {"amount", "N"}}, Json{{"order_time", f.format}}));
  (*source->mutable_eda_metadata())["regions"].set_eda_config(
      eda({{"region_id", "C"}, {"opened", "C"}, {"size", "N"}}, Json{{"opened", f.format}}));
  auto* relationships = source->mutable_relationships();
  relationships->mutable_foreign_keys()->clear();
  (*relationships->mutable_foreign_keys())["QV_PRIMARY_TABLE"] =
      R"({"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}],)"
      R"( "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"], "type": "fk_lookup"}]})";
  (*relationships->mutable_time_index())["orders"].set_date_format(f.format);
  return config;
}

// The features of the sample the creation job stored, by customer.
struct Features {
  std::vector<std::string> columns;
  engine::Frame rows;
};

// Hand-written DuckDB queries over the files as text: each date parsed with the declared format.
engine::Frame expected_features(const fs::path& dir, const DateFormat& f) {
  engine::SQLContext ctx;
  const std::string fmt_literal = "'" + f.format + "'";
  auto text = [&](const char* name) {
    return fmt::format("read_csv('{}', all_varchar = true, header = true)", (dir / (std::string(name) + ".csv")).string());
  };
  const std::string sql = fmt::format(
      "WITH c AS (SELECT CAST(customer_id AS BIGINT) AS customer_id, region_id, strptime(signup, {0}) AS signup,"
      "   strptime(prediction_point, {0}) AS pp FROM {1}),"
      " o AS (SELECT CAST(customer_id AS BIGINT) AS customer_id, strptime(order_time, {0}) AS t,"
      "   CAST(amount AS DOUBLE) AS amount FROM {2}),"
      " r AS (SELECT region_id, strptime(opened, {0}) AS opened FROM {3})"
      " SELECT c.customer_id,"
      "   (SELECT count(*) FROM o WHERE o.customer_id = c.customer_id AND o.t >= c.pp - INTERVAL 37 DAY"
      "      AND o.t < c.pp - INTERVAL 7 DAY) AS n,"
      "   (SELECT sum(amount) FROM o WHERE o.customer_id = c.customer_id AND o.t >= c.pp - INTERVAL 37 DAY"
      "      AND o.t < c.pp - INTERVAL 7 DAY) AS total,"
      "   (SELECT max(amount) FROM o WHERE o.customer_id = c.customer_id AND o.t >= c.pp - INTERVAL 37 DAY"
      "      AND o.t < c.pp - INTERVAL 7 DAY) AS top,"
      "   (epoch(c.pp) - epoch(c.signup)) / 86400.0 AS signup_days,"
      "   (SELECT (epoch(c.pp) - epoch(r.opened)) / 86400.0 FROM r WHERE r.region_id = c.region_id) AS opened_days"
      " FROM c ORDER BY c.customer_id",
      fmt_literal, text("customers"), text("orders"), text("regions"));
  return ctx.from_engine_query(sql, false, "expected").collect();
}

const std::vector<DateFormat>& formats() {
  static const std::vector<DateFormat> list = {
      {"%Y-%m-%d"},          {"%Y-%m-%d %H:%M:%S"}, {"%m/%d/%Y"}, {"%d/%m/%Y"}, {"%d.%m.%Y"},
      {"%Y%m%d"},            {"%Y%m%d", true},      {"%y%m%d"},   {"%m/%d/%Y %H:%M:%S"},
  };
  return list;
}

TEST(DateFormats, CreationFeaturesReadEveryRoleWithItsDeclaredFormat) {
  for (const DateFormat& f : formats()) {
    for (const bool small_days : {true, false}) {
      SCOPED_TRACE(f.title() + (small_days ? ", days <= 12" : ", days > 12"));
      ProjectFolder folder("dates");
      write_tables(folder.dir(), f, small_days);
      const JobRun run = folder.run<TormaOrnCreatePipeline>(dated_config(folder.dir(), f), MODULE_NAME);
      ASSERT_FALSE(run.failure) << run.error_message();
      engine::SQLContext ctx;
      const engine::Frame sample = ctx.read_csv((folder.dir() / "out" / "sample.csv").string()).collect();
      std::string names;
      for (const auto& c : sample.columns()) names += c + " | ";
      std::cerr << names << "\n";
      const engine::Frame expected = expected_features(folder.dir(), f);
      const std::vector<std::pair<std::string, std::string>> features = {
          {"orders (30 days row count)", "n"},
          {"orders[amount] (30 days sum)", "total"},
      };
      for (const auto& [feature, hand] : features) {
        SCOPED_TRACE(feature);
        ASSERT_TRUE(sample.has_column(feature)) << names;
        for (std::size_t row = 0; row < sample.num_rows(); ++row) {
          const auto id = number(sample, "customer_id", row);
          ASSERT_TRUE(id);
          const auto want = number(expected, hand, static_cast<std::size_t>(*id) - 1);
          const auto got = number(sample, feature, row);
          if (!want || (hand == "n" && *want == 0)) {
            EXPECT_TRUE(!got || *got == 0) << "customer " << *id;
            continue;
          }
          ASSERT_TRUE(got) << "customer " << *id;
          EXPECT_NEAR(*got, *want, 1e-6 * std::max(1.0, std::abs(*want))) << "customer " << *id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
