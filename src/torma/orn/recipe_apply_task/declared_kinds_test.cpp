// The declared kinds decide how a column is read, through all three jobs as the platform runs
// them (creation, column culling, execution, prediction, each through the host): a column
// declared as a category keeps its text exactly as written, as target and as an ordinary
// column, and a column declared as a number stays one when placeholders stand among its numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn {
namespace {

using namespace job_test;
using torma::tests::HostRun;
using torma::tests::run_host;

// Label columns of two values each, in the spellings users give, and one column holding five
// spellings of "yes" that are five categories.
const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> LABELS = {
    {"answer", {"yes", "no"}}, {"yn", {"Y", "N"}}, {"flag", {"true", "false"}}, {"tf", {"T", "F"}}};
const std::vector<std::string> SPELLINGS = {"yes", "Y", "true", "1", "TRUE"};
// Placeholders written in place of some order amounts.
const std::vector<std::string> PLACEHOLDERS = {"n/a", "?", "", "NA", "NULL"};

std::string label_of(const std::string& column, int customer) {
  for (const auto& [name, values] : LABELS) {
    // Each column splits the customers its own way, so no two columns are copies.
    const int split = static_cast<int>(name.size());
    if (name == column) return (customer + split) % 3 == 0 ? values.first : values.second;
  }
  return SPELLINGS[static_cast<std::size_t>(customer) % SPELLINGS.size()];
}

// The fixture's customers with the label columns added (`rows` from `first_day` on), and its
// orders with placeholders in place of every fifth amount.
void write_tables(const fs::path& dir) {
  write_project_tables(dir);
  for (const auto& [file, first_day] : {std::pair<std::string, int>{"customers.csv", 2}, {"customers_new.csv", 15}}) {
    std::string text = "customer_id,segment,fold,prediction_point,churned,answer,yn,flag,tf,spelling\n";
    for (int c = 1; c <= 12; ++c) {
      text += fmt::format("{},{},{},2024-06-{:02d} 00:00:00,{}", c, c % 3 == 0 ? "business" : "consumer",
                          c % 4 == 0 ? "H" : "T", first_day + c - 1, file == "customers.csv" ? std::to_string(c % 2) : "");
      for (const auto& [name, _] : LABELS) text += "," + label_of(name, c);
      text += "," + label_of("spelling", c) + "\n";
    }
    write_file(dir / file, text);
  }
  std::istringstream in(read_file(dir / "orders.csv"));
  std::string orders, line;
  for (int row = 0; std::getline(in, line); ++row) {
    if (row > 0 && row % 5 == 0) line = line.substr(0, line.rfind(',') + 1) + PLACEHOLDERS[(row / 5) % PLACEHOLDERS.size()];
    orders += line + "\n";
  }
  write_file(dir / "orders.csv", orders);
}

std::string eda(const std::vector<std::pair<std::string, std::string>>& columns, const Json& conversions) {
  Json doc{{"columns", Json::array()}, {"var_types", Json::array()}, {"typeConvert", conversions}};
  for (const auto& [name, code] : columns) {
    doc["columns"].push_back(Json{{"name", name}});
    doc["var_types"].push_back(code);
  }
  return doc.dump();
}

// The fixture's configuration with the label columns declared as categories and `target` as
// the target; outputs under dir/out.
v1::TormaORNInputConfig config_for(const fs::path& dir, const std::string& target) {
  v1::TormaORNInputConfig config = project_config(dir);
  auto* source = config.mutable_source_config();
  std::vector<std::pair<std::string, std::string>> columns = {
      {"customer_id", "N"}, {"segment", "C"}, {"fold", "C"}, {"prediction_point", "D"}, {"churned", "N"}};
  for (const auto& [name, _] : LABELS) columns.emplace_back(name, "C");
  columns.emplace_back("spelling", "C");
  (*source->mutable_eda_metadata())["QV_PRIMARY_TABLE"].set_eda_config(
      eda(columns, Json{{"prediction_point", "%Y-%m-%d %H:%M:%S"}}));
  config.set_request(
      fmt::format(R"({{"command": "torma_orn", "target": "{}", "quarn_supervised_column_culling": false}})", target));
  config.mutable_env_config()->set_service_record_location((dir / "out" / "service_requests.jsonl").string());
  config.set_column_culling_results_location((dir / "out" / "column_culling.pb").string());
  config.set_quarn_full_dataset_location((dir / "out" / "full_dataset.csv").string());
  source->set_primary_table_source_row_count(12);
  return config;
}

// Every row of a written dataset, each cell as the text written, by customer id.
std::map<int, std::map<std::string, std::string>> cells_by_customer(const fs::path& csv) {
  engine::SQLContext context;
  engine::CsvReadOptions as_text;
  as_text.infer_schema = false;
  const engine::Frame frame = context.read_csv(csv.string(), as_text).collect();
  std::map<int, std::map<std::string, std::string>> cells;
  for (std::size_t row = 0; row < frame.num_rows(); ++row) {
    const int customer = std::stoi(frame["customer_id"].at(row).as_string());
    for (const auto& column : frame.columns()) {
      cells[customer][column] = frame[column].is_missing(row) ? "" : frame[column].at(row).as_string();
    }
  }
  return cells;
}

// The orders' amounts in the 30 days before the 7-day gap, summed by hand per customer, the
// placeholders left out as missing amounts.
std::map<int, std::optional<double>> hand_sums(const fs::path& dir, const std::string& customers_file) {
  engine::SQLContext check;
  engine::CsvReadOptions as_text;
  as_text.infer_schema = false;
  check.create_or_replace_temp_view("p", check.read_csv((dir / customers_file).string(), as_text));
  check.create_or_replace_temp_view("o", check.read_csv((dir / "orders.csv").string(), as_text));
  const engine::Frame sums =
      check
          .sql("SELECT CAST(p.customer_id AS INT) AS id, sum(CASE WHEN o.amount IN ('n/a', '?', 'NA', 'NULL') THEN NULL"
               " ELSE CAST(o.amount AS DOUBLE) END) AS total"
               " FROM p LEFT JOIN o ON o.customer_id = p.customer_id"
               " AND CAST(o.order_time AS TIMESTAMP) >= CAST(p.prediction_point AS TIMESTAMP) - INTERVAL 37 DAY"
               " AND CAST(o.order_time AS TIMESTAMP) < CAST(p.prediction_point AS TIMESTAMP) - INTERVAL 7 DAY"
               " GROUP BY p.customer_id")
          .collect();
  std::map<int, std::optional<double>> out;
  for (std::size_t row = 0; row < sums.num_rows(); ++row) {
    out[static_cast<int>(sums["id"].at(row).as_int())] = number(sums, "total", row);
  }
  return out;
}

// The label columns as written (but for `blank_target`, the target that predictions leave
// empty), and the 30-day sum of the amounts where the dataset has it.
void expect_declared_kinds_kept(const fs::path& written, const fs::path& dir, const std::string& customers_file,
                                bool every_customer, const std::string& blank_target = "") {
  SCOPED_TRACE(written.filename().string());
  const auto cells = cells_by_customer(written);
  if (every_customer) EXPECT_EQ(cells.size(), 12u);
  ASSERT_FALSE(cells.empty());
  const auto sums = hand_sums(dir, customers_file);
  const std::string feature = "orders[amount] (30 days sum)";
  for (const auto& [customer, row] : cells) {
    for (const auto& [name, _] : LABELS) {
      EXPECT_EQ(row.at(name), name == blank_target ? "" : label_of(name, customer)) << name << " of " << customer;
    }
    EXPECT_EQ(row.at("spelling"), label_of("spelling", customer)) << customer;
    ASSERT_TRUE(row.count(feature)) << "the amounts gave no sum feature";
    const std::optional<double> want = sums.at(customer);
    if (!want) {
      EXPECT_TRUE(row.at(feature).empty() || std::stod(row.at(feature)) == 0) << customer;
    } else {
      ASSERT_FALSE(row.at(feature).empty()) << customer;
      EXPECT_NEAR(std::stod(row.at(feature)), *want, 1e-9 * std::max(1.0, std::fabs(*want))) << customer;
    }
  }
}

TEST(DeclaredKinds, CategoriesKeepTheirTextAndNumbersWithPlaceholdersStayNumbersInEveryJob) {
  for (const auto& [target, _] : LABELS) {
    SCOPED_TRACE("target " + target);
    const fs::path dir = fs::temp_directory_path() / ("torma_kinds_" + target + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    write_tables(dir);
    const v1::TormaORNInputConfig config = config_for(dir, target);
    write_file(dir / "create.txtpb", proto_bridge::to_text_form(config));
    v1::TormaORNInputConfig predict = config;
    (*(*predict.mutable_source_config()->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
        quoted((dir / "customers_new.csv").string());
    predict.set_request(R"({"command": "torma_orn"})");
    predict.set_quarn_full_dataset_location((dir / "out" / "predictions.csv").string());
    write_file(dir / "predict.txtpb", proto_bridge::to_text_form(predict));
    for (const std::string& step :
         {"torma.orn.recipe_draft_task -c " + (dir / "create.txtpb").string(),
          "torma.demo.column_culling -c " + (dir / "create.txtpb").string(),
          "torma.orn.recipe_apply_task -c " + (dir / "create.txtpb").string(),
          "torma.orn.scoring_task -c " + (dir / "predict.txtpb").string()}) {
      const HostRun run = run_host("run " + step);
      ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
    }
    expect_declared_kinds_kept(dir / "out" / "sample.csv", dir, "customers.csv", false);
    expect_declared_kinds_kept(dir / "out" / "full_dataset.csv", dir, "customers.csv", true);
    expect_declared_kinds_kept(dir / "out" / "predictions.csv", dir, "customers_new.csv", true, target);
    if (!::getenv("KEEP")) fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace torma::orn
