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
#include <cctype>
#include <cmath>
#include <map>

#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

constexpr std::int64_t DAY = 86400;

// How the dates of one run are written.
struct DateFormat {
  std::string format;  // the declared format, in percent directives
  // The file type that keeps the dates as text where a CSV reader would take them for numbers.
  bool parquet_text = false;
  // How the dates are written (strftime, literal text kept; empty: `format`), seconds ahead of
  // UTC that the written clock shows (for a written offset), and the format DuckDB's strptime
  // reads them with in the hand-written queries (empty: `format`).
  std::string data = "";
  std::int64_t ahead = 0;
  std::string hand = "";
  bool has_time() const { return format.find("%H") != std::string::npos || format.find("%I") != std::string::npos; }
  // The smallest step the written dates show.
  std::int64_t step() const {
    if (format.find("%S") != std::string::npos) return 1;
    return has_time() ? 60 : 86400;
  }
  const std::string& written_as() const { return data.empty() ? format : data; }
  const std::string& read_as() const { return hand.empty() ? format : hand; }
  std::string title() const { return format + (parquet_text ? " (text)" : "") + (data.empty() ? "" : " on " + data); }
};

void PrintTo(const DateFormat& f, std::ostream* out) { *out << f.title(); }

std::string written(std::int64_t seconds, const DateFormat& f) {
  const time_t t = static_cast<time_t>(seconds + f.ahead);
  tm parts{};
  gmtime_r(&t, &parts);
  char out[64];
  strftime(out, sizeof out, f.written_as().c_str(), &parts);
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
  // The prediction job's rows: the same customers a day later.
  std::string later = "customer_id,region_id,signup,prediction_point,churned\n";
  // Offsets from the prediction point of each customer's orders: the gap's end (outside), just
  // before it (inside), the window's start (inside), just before it (outside), a day after the
  // prediction point, and one well inside. A date without a time moves by a day.
  const std::int64_t step = f.step();
  const std::vector<std::int64_t> offsets = {-7 * DAY,        -7 * DAY - step, -37 * DAY, -37 * DAY - step,
                                             DAY,             -33 * DAY + (f.has_time() ? 36900 : 0),
                                             -37 * DAY + step};
  std::string customers = "customer_id,region_id,signup,prediction_point,churned\n";
  std::string orders = "order_id,customer_id,order_time,amount\n";
  int order_id = 0;
  for (int c = 1; c <= 12; ++c) {
    const std::int64_t point = points[c - 1];
    const std::int64_t signup = point - (30 + c % 3) * DAY;
    customers += fmt::format("{},{},{},{},{}\n", c, 1 + c % 3, written(signup, f), written(point, f), c % 2);
    later += fmt::format("{},{},{},{},\n", c, 1 + c % 3, written(signup, f), written(point + DAY, f));
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      // Not every customer has every order, so the counts differ between customers.
      if ((c + static_cast<int>(k)) % 4 == 0) continue;
      orders += fmt::format("{},{},{},{}.5\n", ++order_id, c, written(point + offsets[k], f), 10 * k + c);
    }
  }
  std::string regions = "region_id,opened,size\n";
  for (int r = 1; r <= 3; ++r) {
    regions += fmt::format("{},{},{}\n", r, written(instant(2022, 2 * r, small_days ? 2 + 3 * r : 13 + 4 * r), f),
                           100 * r + 7);
  }
  write_file(dir / "customers.csv", customers);
  write_file(dir / "customers_later.csv", later);
  write_file(dir / "orders.csv", orders);
  write_file(dir / "regions.csv", regions);
  if (f.parquet_text) {
    // The same tables with every date column as text.
    engine::SQLContext ctx;
    for (const auto& [name, column] : std::vector<std::pair<std::string, std::string>>{
             {"customers", "signup, prediction_point"}, {"customers_later", "signup, prediction_point"},
             {"orders", "order_time"}, {"regions", "opened"}}) {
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

// `date_code` is the kind the exploration documents give the time index and the prediction point.
v1::TormaORNInputConfig dated_config(const fs::path& dir, const DateFormat& f, const std::string& date_code = "D") {
  v1::TormaORNInputConfig config = project_config(dir);
  auto* source = config.mutable_source_config();
  source->mutable_data_source_configs()->clear();
  for (const char* name : {"customers", "orders", "regions"}) {
    auto& table = (*source->mutable_data_source_configs())[std::string(name) == "customers" ? "QV_PRIMARY_TABLE" : name];
    table.set_type(f.parquet_text ? "parquet" : "csv");
    (*table.mutable_config())["path"] = quoted((dir / (std::string(name) + (f.parquet_text ? ".parquet" : ".csv"))).string());
  }
  const auto eda = exploration_document;
  source->mutable_eda_metadata()->clear();
  (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
      eda({{"customer_id", "N"}, {"region_id", "C"}, {"signup", "D"}, {"prediction_point", date_code}, {"churned", "N"}},
          Json{{"signup", f.format}, {"prediction_point", f.format}}));
  (*source->mutable_eda_metadata())["orders"].set_eda_config(
      eda({{"order_id", "N"}, {"customer_id", "N"}, {"order_time", date_code}, {"amount", "N"}}, Json{{"order_time", f.format}}));
  (*source->mutable_eda_metadata())["regions"].set_eda_config(
      eda({{"region_id", "C"}, {"opened", "D"}, {"size", "N"}}, Json{{"opened", f.format}}));
  auto* relationships = source->mutable_relationships();
  relationships->mutable_foreign_keys()->clear();
  (*relationships->mutable_foreign_keys())["QV_PRIMARY_TABLE"] =
      R"({"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}],)"
      R"( "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"], "type": "fk_lookup"}]})";
  (*relationships->mutable_time_index())["orders"].set_date_format(f.format);
  // The relationship assessment of the execution reads the prediction point's format here.
  source->set_primary_table_type_convert_map(Json{{"prediction_point", f.format}}.dump());
  return config;
}

// Hand-written DuckDB queries over the files as text, each date parsed with the declared
// format: by customer of `customers` (a file name in `dir`), the orders in the 30 days before
// the 7-day gap, their days before the prediction point, the region's opening in days before it.
engine::Frame expected_features(const fs::path& dir, const DateFormat& f, const std::string& customers = "customers") {
  engine::SQLContext ctx;
  const std::string format = "'" + f.read_as() + "'";
  auto text = [&](const std::string& name) {
    return fmt::format("read_csv('{}', all_varchar = true, header = true)", (dir / (name + ".csv")).string());
  };
  const std::string in_window =
      "o.customer_id = c.customer_id AND o.t >= c.pp - INTERVAL 37 DAY AND o.t < c.pp - INTERVAL 7 DAY";
  const std::string sql = fmt::format(
      "WITH c AS (SELECT CAST(customer_id AS BIGINT) AS customer_id, region_id, signup,"
      "   strptime(prediction_point, {0}) AS pp FROM {1}),"
      " o AS (SELECT CAST(customer_id AS BIGINT) AS customer_id, strptime(order_time, {0}) AS t,"
      "   CAST(amount AS DOUBLE) AS amount FROM {2}),"
      " r AS (SELECT region_id, strptime(opened, {0}) AS opened FROM {3})"
      " SELECT c.customer_id, c.signup,"
      "   (SELECT count(*) FROM o WHERE {4}) AS n,"
      "   (SELECT sum(amount) FROM o WHERE {4}) AS total,"
      "   (SELECT max((epoch(c.pp) - epoch(o.t)) / 86400.0) FROM o WHERE {4}) AS oldest,"
      "   (SELECT (epoch(c.pp) - epoch(r.opened)) / 86400.0 FROM r WHERE r.region_id = c.region_id) AS opened_days"
      " FROM c ORDER BY c.customer_id",
      format, text(customers), text("orders"), text("regions"), in_window);
  return ctx.from_engine_query(sql, false, "expected").collect();
}

// The features compared, with the hand-computed column each must equal.
const std::vector<std::pair<std::string, std::string>>& compared_features() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"orders (30 days row count)", "n"},
      {"orders[amount] (30 days sum)", "total"},
      {"orders[order_time] (days from prediction point) (30 days max)", "oldest"},
      {"regions[opened] (days from prediction point)", "opened_days"},
  };
  return list;
}

// The derived dataset `path` against the hand-computed features, customer by customer; the
// primary table's date column comes out as the same instant (the file of `customers` in `dir`
// holds it as written).
void expect_hand_features(const fs::path& path, const engine::Frame& expected, const fs::path& dir, const DateFormat& f,
                          const std::string& customers = "customers",
                          const std::vector<std::pair<std::string, std::string>>& features = compared_features()) {
  engine::SQLContext ctx;
  const engine::Frame derived = ctx.read_csv(path.string()).collect();
  ASSERT_EQ(derived.num_rows(), expected.num_rows());
  for (const auto& [feature, hand] : features) {
    SCOPED_TRACE(feature);
    ASSERT_TRUE(derived.has_column(feature));
    expect_feature_per_customer(derived, feature, expected, hand, 1e-6);
  }
  // Written in the declared format, or as ISO text where the reader took it for a date.
  const engine::Frame differing =
      ctx.from_engine_query(
             fmt::format("SELECT d.customer_id, d.signup, c.signup FROM read_csv('{0}', all_varchar = true) d"
                         " JOIN read_csv('{1}', all_varchar = true) c USING (customer_id)"
                         " WHERE coalesce(try_strptime(d.signup, '{2}'), TRY_CAST(d.signup AS TIMESTAMP))"
                         "   IS DISTINCT FROM strptime(c.signup, '{2}')",
                         path.string(), (dir / (customers + ".csv")).string(), f.read_as()),
             false, "signup")
          .collect();
  EXPECT_EQ(differing.num_rows(), 0u) << differing.to_csv();
}

const std::vector<DateFormat>& formats() {
  static const std::vector<DateFormat> list = {
      {"%Y-%m-%d"},          {"%Y-%m-%d %H:%M:%S"}, {"%m/%d/%Y"}, {"%d/%m/%Y"}, {"%d.%m.%Y"},
      {"%Y%m%d"},            {"%Y%m%d", true},      {"%y%m%d"},   {"%m/%d/%Y %H:%M:%S"},
  };
  return list;
}

std::string title(const DateFormat& f, bool small_days) {
  return f.title() + (small_days ? ", every day 12 or less" : ", days above 12");
}

// One creation run of the format on data of either kind of day; its sample, then compared.
class CreationByFormat : public testing::TestWithParam<DateFormat> {};

TEST_P(CreationByFormat, ReadsEveryRoleWithTheDeclaredFormat) {
  const DateFormat& f = GetParam();
  for (const bool small_days : {true, false}) {
    SCOPED_TRACE(title(f, small_days));
    ProjectFolder folder("dates");
    write_tables(folder.dir(), f, small_days);
    const JobRun run = folder.run<TormaOrnCreatePipeline>(dated_config(folder.dir(), f), MODULE_NAME);
    ASSERT_FALSE(run.failure) << run.error_message();
    expect_hand_features(folder.dir() / "out" / "sample.csv", expected_features(folder.dir(), f), folder.dir(), f);
  }
}

// "%m/%d/%Y %H:%M:%S" is named "m_slash_d_slash_Y_H_M_S".
std::string format_name(const testing::TestParamInfo<DateFormat>& info) {
  std::string name;
  for (const char c : info.param.format) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    else if (c == '/') name += "_slash_";
    else if (c == '.') name += "_dot_";
    else if (c == '-') name += "_dash_";
    else if (c == ' ' || c == ':') name += '_';
  }
  return name + (info.param.parquet_text ? "_text" : "");
}

INSTANTIATE_TEST_SUITE_P(DateFormats, CreationByFormat, testing::ValuesIn(formats()), format_name);

// A time index given without a format of its own is read with its column's declared conversion,
// as if it had been given: its windows hold, no row after the prediction point is counted.
TEST(DateFormats, ATimeIndexWithoutItsOwnFormatTakesTheDeclaredOne) {
  for (const DateFormat& f : {DateFormat{"%m/%d/%Y"}, DateFormat{"%Y-%m-%d %H:%M:%S"}}) {
    SCOPED_TRACE(f.title());
    ProjectFolder folder("dates_no_format");
    write_tables(folder.dir(), f, true);
    v1::TormaORNInputConfig config = dated_config(folder.dir(), f);
    (*config.mutable_source_config()->mutable_relationships()->mutable_time_index())["orders"].set_date_format("");
    const JobRun run = folder.run<TormaOrnCreatePipeline>(config, MODULE_NAME);
    ASSERT_FALSE(run.failure) << run.error_message();
    expect_hand_features(folder.dir() / "out" / "sample.csv", expected_features(folder.dir(), f), folder.dir(), f);
  }
}

// A time index and a prediction point declared categories (kind "C") with a date format are
// still read with that format where time is compared: the windows hold.
TEST(DateFormats, ATimeIndexDeclaredACategoryIsStillReadWithItsFormat) {
  for (const DateFormat& f : {DateFormat{"%m/%d/%Y"}, DateFormat{"%Y%m%d"}, DateFormat{"%d.%m.%Y %H:%M:%S"}}) {
    SCOPED_TRACE(f.title());
    ProjectFolder folder("dates_category");
    write_tables(folder.dir(), f, true);
    const JobRun run = folder.run<TormaOrnCreatePipeline>(dated_config(folder.dir(), f, "C"), MODULE_NAME);
    ASSERT_FALSE(run.failure) << run.error_message();
    expect_hand_features(folder.dir() / "out" / "sample.csv", expected_features(folder.dir(), f), folder.dir(), f,
                         "customers",
                         {{"orders (30 days row count)", "n"}, {"orders[amount] (30 days sum)", "total"},
                          {"regions[opened] (days from prediction point)", "opened_days"}});
  }
}

// The prediction job run by the host with the pipeline `create` made, on the new primary rows
// of the file `rows`.
tests::HostRun run_prediction(const ProjectFolder& folder, const v1::TormaORNInputConfig& create, const fs::path& rows) {
  v1::TormaORNInputConfig predict = create;
  (*(*predict.mutable_source_config()->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
      quoted(rows.string());
  predict.set_request(R"({"command": "torma_orn"})");
  predict.set_torma_orn_output_location((folder.dir() / "out" / "predict_result.pb").string());
  const fs::path predict_path = folder.dir() / "predict.txtpb";
  write_file(predict_path, proto_bridge::to_text_form(predict));
  return tests::run_host("run torma.orn.scoring_task -c " + predict_path.string());
}

// The execution's configuration over the tables and the pipeline that `create` made.
v1::TormaORNInputConfig execution_config(const ProjectFolder& folder, const v1::TormaORNInputConfig& create) {
  v1::TormaORNInputConfig execute = create;
  execute.set_request(R"({"command": "torma_orn", "target": "churned"})");
  execute.mutable_source_config()->set_primary_table_source_row_count(12);
  execute.set_column_culling_results_location((folder.dir() / "out" / "column_culling.pb").string());
  execute.set_quarn_full_dataset_location((folder.dir() / "out" / "full_dataset.csv").string());
  execute.set_torma_orn_output_location((folder.dir() / "out" / "execute_result.pb").string());
  return execute;
}

// One step of the execution (the column culling, the run) by the host, with `execute`.
tests::HostRun run_execution_step(const ProjectFolder& folder, const std::string& step,
                                  const v1::TormaORNInputConfig& execute) {
  const fs::path execute_path = folder.dir() / "execute.txtpb";
  write_file(execute_path, proto_bridge::to_text_form(execute));
  return tests::run_host("run " + step + " -c " + execute_path.string());
}

// The stored pipeline gives the same features when it is executed on the tables it was made
// from and when it predicts for the customers a day later, the dates read with their format.
class LaterJobsByFormat : public testing::TestWithParam<DateFormat> {};

TEST_P(LaterJobsByFormat, ExecutionAndPredictionReadDatesWithTheDeclaredFormat) {
  const DateFormat& f = GetParam();
  // Day-first formats on days above 12, the others on days of 12 or less.
  const bool small_days = f.format.rfind("%d", 0) != 0;
  {
    SCOPED_TRACE(title(f, small_days));
    ProjectFolder folder("dates_later");
    write_tables(folder.dir(), f, small_days);
    const v1::TormaORNInputConfig create = dated_config(folder.dir(), f);
    const JobRun created = folder.run<TormaOrnCreatePipeline>(create, MODULE_NAME);
    ASSERT_FALSE(created.failure) << created.error_message();

    // Execution, as the platform runs it: the column culling keeps every feature, then the run.
    const v1::TormaORNInputConfig execute = execution_config(folder, create);
    for (const std::string step : {"torma.demo.column_culling", "torma.orn.recipe_apply_task"}) {
      const tests::HostRun run = run_execution_step(folder, step, execute);
      ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
    }
    expect_hand_features(folder.dir() / "out" / "full_dataset.csv", expected_features(folder.dir(), f), folder.dir(), f);

    const tests::HostRun predicted = run_prediction(
        folder, create, folder.dir() / (std::string("customers_later") + (f.parquet_text ? ".parquet" : ".csv")));
    ASSERT_EQ(predicted.status, 0) << predicted.output;
    expect_hand_features(folder.dir() / "out" / "predictions.csv", expected_features(folder.dir(), f, "customers_later"),
                         folder.dir(), f, "customers_later");
  }
}

INSTANTIATE_TEST_SUITE_P(DateFormats, LaterJobsByFormat,
                         testing::Values(DateFormat{"%m/%d/%Y"}, DateFormat{"%d.%m.%Y"}, DateFormat{"%Y%m%d"},
                                         DateFormat{"%Y%m%d", true}, DateFormat{"%m/%d/%Y %H:%M:%S"}),
                         format_name);

// The failure's message and those of the errors it was raised from, one a line.
std::string messages_of(std::exception_ptr failure) {
  std::string text;
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += std::string(e.what()) + "\n";
      try {
        std::rethrow_if_nested(e);
        failure = nullptr;
      } catch (...) {
        failure = std::current_exception();
      }
    } catch (...) {
      failure = nullptr;
    }
  }
  return text;
}

// The roles a date column plays, each declared on its own.
enum class Role { TIME_INDEX, PREDICTION_POINT, LOOKUP_DATE, PRIMARY_DATE };

struct RoleColumn {
  Role role;
  std::string table;
  std::string column;
};

const std::vector<RoleColumn>& role_columns() {
  static const std::vector<RoleColumn> list = {
      {Role::TIME_INDEX, "orders", "order_time"},
      {Role::PREDICTION_POINT, "QV_PRIMARY_TABLE", "prediction_point"},
      {Role::LOOKUP_DATE, "regions", "opened"},
      {Role::PRIMARY_DATE, "QV_PRIMARY_TABLE", "signup"},
  };
  return list;
}

// The file of a table that `write_tables` writes.
fs::path file_of(const fs::path& dir, const RoleColumn& role) {
  return dir / (role.table == "QV_PRIMARY_TABLE" ? std::string("customers.csv") : role.table + ".csv");
}

// The first value of the role's column, as the file holds it, that `declared` does not read
// whole (DuckDB's strptime reads no less).
std::string first_unread(const fs::path& dir, const RoleColumn& role, const std::string& declared) {
  engine::SQLContext ctx;
  const engine::Frame first =
      ctx.from_engine_query(fmt::format("SELECT \"{0}\" FROM read_csv('{1}', all_varchar = true, header = true) "
                                        "WHERE try_strptime(trim(\"{0}\"), '{2}') IS NULL LIMIT 1",
                                        role.column, file_of(dir, role).string(), declared),
                            false, "first")
          .collect();
  EXPECT_EQ(first.num_rows(), 1u);
  return first.num_rows() == 1 ? first.column(0).at(0).as_string() : "";
}

std::vector<std::string> split_row(const std::string& line) {
  std::vector<std::string> cells{""};
  for (const char c : line) {
    if (c == ',') cells.emplace_back();
    else cells.back() += c;
  }
  return cells;
}

// The file's lines, and the position of `column` in its header.
std::pair<std::vector<std::string>, std::size_t> lines_and_position(const fs::path& path, const std::string& column) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> names = split_row(lines.at(0));
  const auto at = std::find(names.begin(), names.end(), column);
  EXPECT_NE(at, names.end()) << column;
  return {lines, static_cast<std::size_t>(at - names.begin())};
}

void replace_cell(const fs::path& path, const std::string& column, std::size_t row, const std::string& value) {
  auto [lines, at] = lines_and_position(path, column);
  std::vector<std::string> cells = split_row(lines.at(row + 1));
  cells.at(at) = value;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == row + 1) {
      for (std::size_t k = 0; k < cells.size(); ++k) text += (k ? "," : "") + cells[k];
    } else {
      text += lines[i];
    }
    text += "\n";
  }
  write_file(path, text);
}

// `dated_config` of the data's format with the column of `role` declared `declared` instead,
// wherever the configuration gives that column a format.
v1::TormaORNInputConfig config_declaring(const fs::path& dir, const DateFormat& data, const RoleColumn& role,
                                         const std::string& declared) {
  v1::TormaORNInputConfig config = dated_config(dir, data);
  auto* source = config.mutable_source_config();
  auto& document = (*source->mutable_eda_metadata())[role.table];
  Json eda = Json::parse(document.eda_config());
  eda["typeConvert"][role.column] = declared;
  document.set_eda_config(eda.dump());
  if (role.role == Role::TIME_INDEX) (*source->mutable_relationships()->mutable_time_index())["orders"].set_date_format(declared);
  if (role.role == Role::PREDICTION_POINT) {
    source->set_primary_table_type_convert_map(Json{{"prediction_point", declared}}.dump());
  }
  return config;
}

// A declared format that does not read the data ends with the time-index format validation's
// error, also where the reader took the column for dates itself; a time index with no format
// anywhere is refused, naming its table. Nothing is derived from a guess.
TEST(DateFormats, AWrongOrMissingFormatEndsWithAClearError) {
  struct Case {
    DateFormat written;
    std::string declared;
    bool small_days;
    std::string message;
  };
  const std::string invalid = "Time index format not correct in table orders. Found invalid value ";
  const std::vector<Case> cases = {
      {{"%Y-%m-%d"}, "%d/%m/%Y", true, invalid},
      {{"%Y-%m-%d %H:%M:%S"}, "%d/%m/%Y %H:%M:%S", false, invalid},
      {{"%Y-%m-%d"}, "%m/%d/%Y", false, invalid},
      {{"%m/%d/%Y"}, "%d/%m/%Y", false, invalid},
      {{"%Y%m%d"}, "%Y-%m-%d", true, invalid},
      {{"%m/%d/%Y"}, "", true, "The time index order_time of table orders has no date format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.title() + " declared " + c.declared);
    ProjectFolder folder("dates_wrong");
    write_tables(folder.dir(), c.written, c.small_days);
    // The time index alone declared so; every other date column reads.
    const v1::TormaORNInputConfig config = c.declared.empty()
                                               ? dated_config(folder.dir(), DateFormat{c.declared})
                                               : config_declaring(folder.dir(), c.written, role_columns().front(), c.declared);
    const JobRun run = folder.run<TormaOrnCreatePipeline>(config, MODULE_NAME);
    ASSERT_TRUE(run.failure);
    EXPECT_NE(messages_of(run.failure).find(c.message), std::string::npos) << messages_of(run.failure);
    EXPECT_FALSE(fs::exists(folder.dir() / "out" / "sample.csv"));
  }
}

// A time index whose relationships give one format and whose table's typeConvert gives another
// ends every job that reads the relationships before anything is written, also where the data
// reads with both (every day 12 or less, month first or day first): creation, prediction, the
// column culling and the execution, which also refuses a culling result that carries them (one
// stored before the culling step refused them) rather than rating the relationships with them.
TEST(DateFormats, ATimeIndexDeclaredWithTwoFormatsEndsTheJobsThatReadIt) {
  const DateFormat f{"%m/%d/%Y"};
  const std::string message =
      "Time index format not consistent in table orders. The time index declares column order_time with format "
      "%m/%d/%Y but the table's typeConvert declares it with format %d/%m/%Y";
  ProjectFolder folder("dates_twice");
  write_tables(folder.dir(), f, true);
  const v1::TormaORNInputConfig agreeing = dated_config(folder.dir(), f);
  v1::TormaORNInputConfig disagreeing = agreeing;
  auto& document = (*disagreeing.mutable_source_config()->mutable_eda_metadata())["orders"];
  Json eda = Json::parse(document.eda_config());
  eda["typeConvert"]["order_time"] = "%d/%m/%Y";
  document.set_eda_config(eda.dump());

  const JobRun refused = folder.run<TormaOrnCreatePipeline>(disagreeing, MODULE_NAME);
  ASSERT_TRUE(refused.failure);
  EXPECT_NE(messages_of(refused.failure).find(message), std::string::npos) << messages_of(refused.failure);
  EXPECT_FALSE(fs::exists(folder.dir() / "out" / "sample.csv"));
  EXPECT_FALSE(fs::exists(folder.dir() / "out" / "pipeline.pb"));

  const JobRun created = folder.run<TormaOrnCreatePipeline>(agreeing, MODULE_NAME);
  ASSERT_FALSE(created.failure) << created.error_message();
  const tests::HostRun predicted = run_prediction(folder, disagreeing, folder.dir() / "customers_later.csv");
  EXPECT_NE(predicted.status, 0) << predicted.output;
  EXPECT_NE(predicted.output.find(message), std::string::npos) << predicted.output;
  EXPECT_FALSE(fs::exists(folder.dir() / "out" / "predictions.csv"));

  auto assessed = [&](const v1::TormaORNInputConfig& create) {
    v1::TormaORNInputConfig execute = execution_config(folder, create);
    execute.mutable_env_config()->set_is_torma_rqa_enabled(true);
    execute.mutable_env_config()->set_is_torma_rqa_enhancements_enabled(true);
    return execute;
  };
  const v1::TormaORNInputConfig execute = assessed(agreeing);
  const v1::TormaORNInputConfig execute_disagreeing = assessed(disagreeing);
  const fs::path culled = folder.dir() / "out" / "column_culling.pb";
  const fs::path full_dataset = folder.dir() / "out" / "full_dataset.csv";
  const tests::HostRun refused_culling = run_execution_step(folder, "torma.demo.column_culling", execute_disagreeing);
  EXPECT_NE(refused_culling.status, 0) << refused_culling.output;
  EXPECT_NE(refused_culling.output.find(message), std::string::npos) << refused_culling.output;
  EXPECT_FALSE(fs::exists(culled));

  const tests::HostRun culling = run_execution_step(folder, "torma.demo.column_culling", execute);
  ASSERT_EQ(culling.status, 0) << culling.output;
  const std::string culled_agreeing = read_file(culled);
  v1::ColumnCullingOutput culled_disagreeing;
  ASSERT_TRUE(culled_disagreeing.ParseFromString(culled_agreeing));
  *culled_disagreeing.mutable_source_config() = proto_bridge::without_secrets(disagreeing.source_config());
  struct Execution {
    std::string what;
    const v1::TormaORNInputConfig& execute;
    std::string culled;  // the column-culling result's bytes
  };
  for (const Execution& e : {Execution{"the job's own declarations", execute_disagreeing, culled_agreeing},
                             Execution{"the culling result's declarations", execute,
                                       proto_bridge::serialize_deterministic(culled_disagreeing)}}) {
    SCOPED_TRACE(e.what);
    write_file(culled, e.culled);
    const tests::HostRun executed = run_execution_step(folder, "torma.orn.recipe_apply_task", e.execute);
    EXPECT_NE(executed.status, 0) << executed.output;
    EXPECT_NE(executed.output.find(message), std::string::npos) << executed.output;
    EXPECT_FALSE(fs::exists(full_dataset));
    // The result is the refusal, no relationship summary beside it.
    v1::TormaORNOutput result;
    ASSERT_TRUE(result.ParseFromString(read_file(folder.dir() / "out" / "execute_result.pb")));
    EXPECT_FALSE(result.has_success()) << result.DebugString();
    EXPECT_NE(result.error().message().find(message), std::string::npos) << result.DebugString();
  }
  // The same steps with one format derive the dataset and rate the relationships.
  write_file(culled, culled_agreeing);
  const tests::HostRun executed = run_execution_step(folder, "torma.orn.recipe_apply_task", execute);
  ASSERT_EQ(executed.status, 0) << executed.output;
  EXPECT_TRUE(fs::exists(full_dataset));
  v1::TormaORNOutput result;
  ASSERT_TRUE(result.ParseFromString(read_file(folder.dir() / "out" / "execute_result.pb")));
  EXPECT_GT(result.success().quality_summary().summaries_size(), 0) << result.DebugString();
}

// Every declaration that reads the file's dates derives the hand-computed features in every role
// at once; a declaration that does not read them, in any one role, ends creation with an error
// that names the table, the column, the declaration and a value as the file holds it. A
// success with fewer features is never an outcome.
TEST(DateFormats, EveryDeclarationEitherReadsTheDataOrIsAnError) {
  // Formats that read the data, in every role.
  const std::vector<DateFormat> reading = {
      {"%Y-%m-%dT%H:%M:%SZ"},
      {"%Y-%m-%dT%H:%M:%S.%fZ", false, "%Y-%m-%dT%H:%M:%S.250000Z"},
      {"%Y-%m-%dT%H:%M:%S.000Z"},
      {"%Y-%m-%dT%H:%M:%S%z", false, "%Y-%m-%dT%H:%M:%S+02:00", 7200},
      {"%m/%d/%Y %I:%M %p"},
      {"%Y-%m-%d %H:%M:%S"},
  };
  for (const DateFormat& f : reading) {
    SCOPED_TRACE(f.title());
    ProjectFolder folder("dates_reading");
    write_tables(folder.dir(), f, false);
    const JobRun run = folder.run<TormaOrnCreatePipeline>(dated_config(folder.dir(), f), MODULE_NAME);
    ASSERT_FALSE(run.failure) << messages_of(run.failure);
    expect_hand_features(folder.dir() / "out" / "sample.csv", expected_features(folder.dir(), f), folder.dir(), f);
  }

  // The time index's format given by the relationships alone reads the file's text as well.
  for (const DateFormat& f : {reading[0], reading[2]}) {
    SCOPED_TRACE(f.title() + ", the time index's format in the relationships only");
    ProjectFolder folder("dates_reading_index");
    write_tables(folder.dir(), f, false);
    v1::TormaORNInputConfig config = dated_config(folder.dir(), f);
    auto& document = (*config.mutable_source_config()->mutable_eda_metadata())["orders"];
    Json eda = Json::parse(document.eda_config());
    eda["typeConvert"].erase("order_time");
    document.set_eda_config(eda.dump());
    const JobRun run = folder.run<TormaOrnCreatePipeline>(config, MODULE_NAME);
    ASSERT_FALSE(run.failure) << messages_of(run.failure);
    expect_hand_features(folder.dir() / "out" / "sample.csv", expected_features(folder.dir(), f), folder.dir(), f);
  }

  // Declarations that do not read the data: another order, a part of the text left over.
  struct Wrong {
    DateFormat data;
    std::string declared;
  };
  const std::vector<Wrong> wrong = {
      {{"%m/%d/%Y"}, "%Y-%m-%d"},          {{"%d/%m/%Y"}, "%m/%d/%Y"},
      {{"%Y%m%d"}, "%Y-%m-%d"},            {{"%Y"}, "%Y-%m-%d"},
      {{"%d %b %Y"}, "%d/%m/%Y"},          {{"%d.%m.%Y"}, "%m.%d.%Y"},
      {{"%m/%d/%Y %I:%M %p"}, "%m/%d/%Y %H:%M"},
      {{"%Y-%m-%d %H:%M:%S"}, "%Y-%m-%d"},
  };
  for (const Wrong& w : wrong) {
    for (const RoleColumn& role : role_columns()) {
      SCOPED_TRACE(w.data.title() + " declared " + w.declared + " for " + role.column);
      ProjectFolder folder("dates_not_reading");
      write_tables(folder.dir(), w.data, false);
      const JobRun run = folder.run<TormaOrnCreatePipeline>(config_declaring(folder.dir(), w.data, role, w.declared),
                                                            MODULE_NAME);
      ASSERT_TRUE(run.failure);
      const std::string message = messages_of(run.failure);
      const std::string first = first_unread(folder.dir(), role, w.declared);
      for (const std::string& part : {"table " + role.table, "column " + role.column, w.declared, first}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
      }
      EXPECT_FALSE(fs::exists(folder.dir() / "out" / "sample.csv"));
    }
  }
}

// One value among good ones that does not read (a day the month does not have, a 29th of
// February in a year that is not a leap year, a word) is an error in every role, saying how
// many rows hold such a value.
TEST(DateFormats, OneValueThatDoesNotReadIsAnErrorInEveryRole) {
  const DateFormat f{"%Y-%m-%d %H:%M:%S"};
  for (const std::string bad : {"2024-02-30 00:00:00", "1900-02-29 00:00:00", "soon"}) {
    for (const RoleColumn& role : role_columns()) {
      SCOPED_TRACE(bad + " in " + role.column);
      ProjectFolder folder("dates_one_bad");
      write_tables(folder.dir(), f, false);
      replace_cell(file_of(folder.dir(), role), role.column, 1, bad);
      const JobRun run = folder.run<TormaOrnCreatePipeline>(dated_config(folder.dir(), f), MODULE_NAME);
      ASSERT_TRUE(run.failure);
      const std::string message = messages_of(run.failure);
      for (const std::string& part : {"table " + role.table, "column " + role.column, f.format, bad}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
      }
      if (role.role != Role::TIME_INDEX) {
        EXPECT_NE(message.find("1 of"), std::string::npos) << message;
      }
      EXPECT_FALSE(fs::exists(folder.dir() / "out" / "sample.csv"));
    }
  }
}

// New rows for prediction are read as the creation's were: a prediction point that does not
// read with its declared format ends the prediction, and no derived dataset is written.
TEST(DateFormats, APredictionPointThatDoesNotReadEndsThePrediction) {
  const DateFormat f{"%m/%d/%Y"};
  ProjectFolder folder("dates_predict_unread");
  write_tables(folder.dir(), f, true);
  const v1::TormaORNInputConfig create = dated_config(folder.dir(), f);
  const JobRun created = folder.run<TormaOrnCreatePipeline>(create, MODULE_NAME);
  ASSERT_FALSE(created.failure) << created.error_message();
  const fs::path later = folder.dir() / "customers_later.csv";
  for (const std::string bad : {"2024-06-02", "06/31/2024", "soon"}) {
    SCOPED_TRACE(bad);
    replace_cell(later, "prediction_point", 2, bad);
    const tests::HostRun predicted = run_prediction(folder, create, later);
    EXPECT_NE(predicted.status, 0) << predicted.output;
    for (const std::string& part : {std::string("table QV_PRIMARY_TABLE"), std::string("column prediction_point"),
                                    f.format, bad, std::string("1 of the table's 12 rows")}) {
      EXPECT_NE(predicted.output.find(part), std::string::npos) << part << " in " << predicted.output;
    }
    EXPECT_FALSE(fs::exists(folder.dir() / "out" / "predictions.csv"));
  }
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
