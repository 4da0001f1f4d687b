// Names and values as users have them, run through the host: columns whose names look like the
// system's encoded names, and category values holding a NUL character. Each run's features are
// checked against hand-written queries over the same files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

const std::string JOB = "torma.orn.recipe_draft_task";

// Appends to every line of a CSV text the cells that `cells(row)` gives (row 0 is the header).
std::string with_columns(const std::string& csv, const std::function<std::string(std::size_t)>& cells) {
  std::istringstream lines(csv);
  std::string out;
  std::size_t row = 0;
  for (std::string line; std::getline(lines, line); ++row) out += line + "," + cells(row) + "\n";
  return out;
}

// The creation job run through the host on the project in `folder`, as changed by `change`.
tests::HostRun create(const ProjectFolder& folder, const std::function<void(v1::TormaORNInputConfig&)>& change) {
  v1::TormaORNInputConfig config = project_config(folder.dir());
  change(config);
  const fs::path path = folder.dir() / "create.txtpb";
  write_file(path, proto_bridge::to_text_form(config));
  return tests::run_host("run " + JOB + " -c " + path.string());
}

// Adds `columns` (name, kind) to the exploration document of `table`.
void declare(v1::TormaORNInputConfig& config, const std::string& table,
             const std::vector<std::pair<std::string, std::string>>& columns) {
  auto& eda = (*config.mutable_source_config()->mutable_eda_metadata())[table];
  Json doc = Json::parse(eda.eda_config());
  for (const auto& [name, kind] : columns) {
    doc["columns"].push_back(Json{{"name", name}});
    doc["var_types"].push_back(kind);
  }
  eda.set_eda_config(doc.dump());
}

std::vector<std::string> output_columns(const ProjectFolder& folder) {
  return Json::parse(read_file(folder.dir() / "out" / "pipeline.pb_original.json"))["output_columns"];
}

// Every customer's value of `feature` in the sample against the hand-written `expected` query
// (customer_id, expected), missing values included.
void expect_feature(const ProjectFolder& folder, const std::string& feature, const std::string& expected) {
  SCOPED_TRACE(feature);
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("sample", ctx.read_csv((folder.dir() / "out" / "sample.csv").string()));
  ctx.create_or_replace_temp_view("customers", ctx.read_csv((folder.dir() / "customers.csv").string()));
  ctx.create_or_replace_temp_view("orders", ctx.read_csv((folder.dir() / "orders.csv").string()));
  const auto rows = ctx.sql("SELECT s.customer_id, s.`" + feature + "` AS got, e.expected FROM sample s JOIN (" +
                            expected + ") e ON e.customer_id = s.customer_id").collect();
  ASSERT_EQ(rows.num_rows(), 12u);
  for (std::size_t r = 0; r < rows.num_rows(); ++r) {
    const auto got = number(rows, "got", r);
    const auto want = number(rows, "expected", r);
    ASSERT_EQ(got.has_value(), want.has_value()) << "customer " << *number(rows, "customer_id", r);
    if (got) EXPECT_NEAR(*got, *want, 1e-6 * std::max(1.0, std::abs(*want))) << "customer " << *number(rows, "customer_id", r);
  }
}

// The orders' `aggregate` over the 30 days before the 7-day gap, per customer, over the orders
// that `condition` keeps.
std::string windowed(const std::string& aggregate, const std::string& condition = "true") {
  return "SELECT c.customer_id, " + aggregate + " AS expected FROM customers c LEFT JOIN orders o"
         " ON o.customer_id = c.customer_id AND " + condition +
         " AND CAST(o.order_time AS TIMESTAMP) >= CAST(c.prediction_point AS TIMESTAMP) - INTERVAL 37 DAYS"
         " AND CAST(o.order_time AS TIMESTAMP) < CAST(c.prediction_point AS TIMESTAMP) - INTERVAL 7 DAYS"
         " GROUP BY c.customer_id";
}

// Data columns named like the system's encoded names (c{...}, f{...}, v{...}, t{...}, or only a
// part of a name shaped so) keep their own names: in the stored sample, in every feature built
// from them, and beside a column whose name they would spell.
TEST(UserNames, ColumnsNamedLikeEncodedNamesKeepTheirNames) {
  ProjectFolder folder("encoded_names");
  const fs::path dir = folder.dir();
  // Customers: "tier" and "c{74696572}" (hex for tier) side by side, with different values.
  write_file(dir / "customers.csv", with_columns(read_file(dir / "customers.csv"), [](std::size_t row) -> std::string {
               if (row == 0) return "tier,c{74696572}";
               return std::string(row % 2 ? "gold" : "silver") + "," + (row % 3 ? "north" : "south");
             }));
  // Orders: numbers under names that hold pieces that do not decode, decode to text, or decode
  // to another column's name.
  const std::vector<std::string> names = {"calc{total}", "sales_c{2023}", "f{3330} v{43}", "t{6f72646572}"};
  write_file(dir / "orders.csv", with_columns(read_file(dir / "orders.csv"), [&](std::size_t row) -> std::string {
               if (row == 0) return "calc{total},sales_c{2023},f{3330} v{43},t{6f72646572}";
               return fmt::format("{},{},{},{}", row * 3 % 17, 100 + row % 7, row % 5 + 0.5, row % 4);
             }));
  const tests::HostRun run = create(folder, [&](v1::TormaORNInputConfig& c) {
    declare(c, "QV_PRIMARY_TABLE", {{"tier", "C"}, {"c{74696572}", "C"}});
    declare(c, "orders", {{names[0], "N"}, {names[1], "N"}, {names[2], "N"}, {names[3], "N"}});
  });
  ASSERT_EQ(run.status, 0) << run.output;

  const std::vector<std::string> outputs = output_columns(folder);
  for (const std::string own : {"tier", "c{74696572}"}) {
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), own), outputs.end()) << own;
  }
  engine::SQLContext ctx;
  ctx.create_or_replace_temp_view("sample", ctx.read_csv((dir / "out" / "sample.csv").string()));
  ctx.create_or_replace_temp_view("customers", ctx.read_csv((dir / "customers.csv").string()));
  EXPECT_EQ(ctx.sql("SELECT count(*) AS n FROM sample s JOIN customers c USING (customer_id)"
                    " WHERE s.tier = c.tier AND s.`c{74696572}` = c.`c{74696572}`").collect()["n"].at(0).as_int(),
            12);
  for (const auto& name : names) {
    const std::string feature = "orders[" + name + "] (30 days sum)";
    ASSERT_NE(std::find(outputs.begin(), outputs.end(), feature), outputs.end()) << feature << "\n" << run.output;
    expect_feature(folder, feature, windowed("sum(o.`" + name + "`)"));
  }
}

// A category value holding a NUL character is written into the pipeline's Spark SQL escaped
// (\u0000), read back by the engine as the same value, and gives its per-category feature.
TEST(UserNames, CategoryValuesWithNulGiveTheirFeatures) {
  ProjectFolder folder("nul_category");
  const fs::path dir = folder.dir();
  write_file(dir / "orders.csv", with_columns(read_file(dir / "orders.csv"), [](std::size_t row) -> std::string {
               if (row == 0) return "channel";
               return row % 3 == 0 ? "web" : row % 3 == 1 ? std::string("ph\0one", 6) : "store";
             }));
  const tests::HostRun run = create(folder, [](v1::TormaORNInputConfig& c) { declare(c, "orders", {{"channel", "C"}}); });
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> outputs = output_columns(folder);
  // The feature's name shows the symbol as "_", as for every other character outside words.
  const std::string feature = "orders[channel] (30 days count of ph_one)";
  ASSERT_NE(std::find(outputs.begin(), outputs.end(), feature), outputs.end()) << Json(outputs).dump();
  // LIKE's "_" stands for the NUL: the only channel of that shape.
  expect_feature(folder, feature, windowed("count(o.order_id)", "o.channel LIKE 'ph_one'"));
}

// Categories that differ only in case ("TRUE" and "true"), or that read alike once their symbols
// are replaced ("a b" and "a_b"), are distinct values: each gives its own count feature, whose
// name shows the category as it is written, with per-category statistics off and on.
TEST(UserNames, CategoriesApartOnlyByCaseOrSymbolsGiveOneFeatureEach) {
  const std::vector<std::string> categories = {"TRUE", "true", "yes", "Yes", "no", "a b", "a_b"};
  ProjectFolder folder("case_categories");
  const fs::path dir = folder.dir();
  // Every order lies in every customer's 30-day window; customer c has a count of category k
  // of its own, different from every other category's counts.
  std::string orders = "order_id,customer_id,product_id,order_time,amount,channel\n";
  int order_id = 0;
  for (int c = 1; c <= 12; ++c) {
    for (int k = 0; k < static_cast<int>(categories.size()); ++k) {
      for (int n = 0; n < (c + k + c * k * k + c * c) % 7 % 4; ++n) {
        orders += fmt::format("{},{},1,2024-05-20 {:02d}:00:00,{}.5,{}\n", ++order_id, c, n, 10 * k + n, categories[k]);
      }
    }
  }
  write_file(dir / "orders.csv", orders);
  for (const bool level_metrics : {false, true}) {
    SCOPED_TRACE(level_metrics ? "with per-category statistics" : "without per-category statistics");
    const tests::HostRun run = create(folder, [&](v1::TormaORNInputConfig& c) {
      declare(c, "orders", {{"channel", "C"}});
      c.mutable_env_config()->set_is_torma_level_metrics_enabled(level_metrics);
      c.mutable_env_config()->set_is_torma_quarn_settings_enabled(level_metrics);
      if (level_metrics) {
        auto* setting = c.mutable_source_config()->add_quarn_settings();
        setting->set_name("enable_level_metrics");
        setting->set_value("true");
      }
    });
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> outputs = output_columns(folder);
    for (const std::string& category : categories) {
      // The name opens with the category as written; a suffix may follow the closing parenthesis.
      const std::string named = "orders[channel] (30 days count of " + category + ")";
      std::vector<std::string> found;
      std::copy_if(outputs.begin(), outputs.end(), std::back_inserter(found),
                   [&](const std::string& o) { return o.starts_with(named); });
      ASSERT_EQ(found.size(), 1u) << category << ": " << Json(outputs).dump();
      const std::string condition = "CAST(o.channel AS VARCHAR) = '" + category + "'";
      expect_feature(folder, found.front(), windowed("count(o.order_id)", condition));
      if (!level_metrics) continue;
      const std::string by = "orders[amount] (30 days sum by channel=" + category + ")";
      found.clear();
      std::copy_if(outputs.begin(), outputs.end(), std::back_inserter(found),
                   [&](const std::string& o) { return o.starts_with(by); });
      ASSERT_EQ(found.size(), 1u) << category << ": " << Json(outputs).dump();
      expect_feature(folder, found.front(), windowed("sum(o.amount)", condition));
    }
  }
}

// Runs the jobs with the current folder set to `dir`, as a user runs them from a project folder
// whose configurations name their files relative to it.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// The example's three jobs (and the column culling between them) on orders that carry columns
// named like encoded names and a sales channel holding a NUL: the stored pipeline runs in
// execution and prediction, and the features of both equal hand-written queries.
TEST(UserNames, AllThreeJobsRunOnSuchNamesAndValues) {
  const fs::path dir = fs::temp_directory_path() / ("torma_user_names_jobs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(&dir, [](const fs::path* d) {
    std::error_code ignored;
    fs::remove_all(*d, ignored);
  });
  const fs::path source = fs::path(TORMA_SOURCE_DIR) / "examples" / "churn";
  fs::create_directories(dir / "examples");
  fs::copy(source, dir / "examples" / "churn", fs::copy_options::recursive);
  const fs::path example = dir / "examples" / "churn";
  std::istringstream lines(read_file(source / "orders.csv"));
  std::string orders;
  std::size_t row = 0;
  for (std::string line; std::getline(lines, line); ++row) {
    if (row == 0) {
      orders += line + ",calc{total},c{616d6f756e74}\n";
      continue;
    }
    const std::size_t web = line.find(",web,");
    if (row % 4 == 0 && web != std::string::npos) line.replace(web, 5, std::string(",w\0eb,", 6));
    const std::string amount = line.substr(line.rfind(',') + 1);
    orders += line + "," + (amount.empty() ? "" : fmt::format("{}", std::stod(amount) * 2)) + "," +
              std::to_string(row % 7) + "\n";
  }
  write_file(example / "orders.csv", orders);
  for (const std::string job : {"create", "execute", "predict"}) {
    const fs::path path = example / "jobs" / (job + ".txtpb");
    v1::TormaORNInputConfig config = proto_bridge::parse_input_config(read_file(path), path.filename().string());
    declare(config, "orders", {{"calc{total}", "N"}, {"c{616d6f756e74}", "N"}});
    write_file(path, proto_bridge::to_text_form(config));
  }
  {
    const InFolder in_project(dir);
    for (const std::string step : {"torma.orn.recipe_draft_task -c examples/churn/jobs/create.txtpb",
                                   "torma.demo.column_culling -c examples/churn/jobs/execute.txtpb",
                                   "torma.orn.recipe_apply_task -c examples/churn/jobs/execute.txtpb",
                                   "torma.orn.scoring_task -c examples/churn/jobs/predict.txtpb"}) {
      const tests::HostRun run = tests::run_host("run " + step);
      ASSERT_EQ(run.status, 0) << step << "\n" << run.output;
    }
  }
  const fs::path out = dir / "build" / "demo" / "churn";
  const std::vector<std::pair<std::string, std::string>> features = {
      {"orders[calc{total}] (90 days sum)", "sum(o.`calc{total}`)"},
      {"orders[c{616d6f756e74}] (30 days sum)", "sum(o.`c{616d6f756e74}`)"},
      {"orders[channel] (90 days count of w_eb)", "count(CASE WHEN o.channel LIKE 'w_eb' THEN 1 END)"},
  };
  for (const auto& [dataset, customers] : {std::pair<std::string, std::string>{"full_dataset.csv", "customers.csv"},
                                           {"predictions.csv", "customers_new.csv"}}) {
    engine::SQLContext ctx;
    ctx.create_or_replace_temp_view("result", ctx.read_csv((out / dataset).string()));
    ctx.create_or_replace_temp_view("customers", ctx.read_csv((example / customers).string()));
    ctx.create_or_replace_temp_view("orders", ctx.read_csv((example / "orders.csv").string()));
    for (const auto& [feature, aggregate] : features) {
      SCOPED_TRACE(dataset + ": " + feature);
      const std::string days = feature.find("(90 days") != std::string::npos ? "97" : "37";
      const auto rows = ctx.sql(
          "SELECT r.customer_id, r.`" + feature + "` AS got, e.expected FROM result r JOIN ("
          "SELECT c.customer_id, " + aggregate + " AS expected FROM customers c LEFT JOIN orders o"
          " ON o.customer_id = c.customer_id"
          " AND CAST(o.order_time AS TIMESTAMP) >= CAST(c.prediction_point AS TIMESTAMP) - INTERVAL " + days + " DAYS"
          " AND CAST(o.order_time AS TIMESTAMP) < CAST(c.prediction_point AS TIMESTAMP) - INTERVAL 7 DAYS"
          " GROUP BY c.customer_id) e ON e.customer_id = r.customer_id").collect();
      ASSERT_EQ(rows.num_rows(), 128u);
      for (std::size_t r = 0; r < rows.num_rows(); ++r) {
        const auto got = number(rows, "got", r);
        const auto want = number(rows, "expected", r);
        ASSERT_EQ(got.has_value(), want.has_value()) << "customer " << *number(rows, "customer_id", r);
        if (got) EXPECT_NEAR(*got, *want, 1e-6 * std::max(1.0, std::abs(*want))) << "customer " << *number(rows, "customer_id", r);
      }
    }
  }
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
