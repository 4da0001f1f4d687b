// A declaration that does not fit the data ends the creation job with one line that says what
// to correct: the table, the column, the declaration and a value as the file holds it. None of
// these mistakes may end in a success with fewer features, nor in an engine error that names
// none of them. Where a declaration does fit (a Parquet truth value declared as a number), the
// feature is the one a hand-written query gives.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/orn/recipe_draft_task/recipe_draft_task.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

// The CSV file at `path` with each value of `column` replaced by change(row, value), rows
// counted from 0 after the header; a column the header lacks is added at the end.
void rewrite_column(const fs::path& path, const std::string& column,
                    const std::function<std::string(int, const std::string&)>& change) {
  std::istringstream in(read_file(path));
  std::string line, out;
  int position = -1;
  for (int row = -1; std::getline(in, line); ++row) {
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    if (row < 0) {
      const auto found = std::find(cells.begin(), cells.end(), column);
      position = static_cast<int>(found - cells.begin());
      if (found == cells.end()) cells.push_back(column);
    } else {
      if (position == static_cast<int>(cells.size())) cells.emplace_back();
      cells[static_cast<std::size_t>(position)] = change(row, cells[static_cast<std::size_t>(position)]);
    }
    std::string joined;
    for (std::size_t i = 0; i < cells.size(); ++i) joined += (i ? "," : "") + cells[i];
    out += joined + "\n";
  }
  write_file(path, out);
}

// The table's exploration document with `changes` applied to it.
void change_document(v1::TormaORNInputConfig& config, const std::string& table, const std::function<void(Json&)>& change) {
  auto& eda = (*config.mutable_source_config()->mutable_eda_metadata())[table];
  Json document = Json::parse(eda.eda_config());
  change(document);
  eda.set_eda_config(document.dump());
}

// The column `name` declared as `kind` at the end of the table's document.
std::function<void(Json&)> declare(const std::string& name, const std::string& kind) {
  return [=](Json& document) {
    document["columns"].push_back(Json{{"name", name}});
    document["var_types"].push_back(kind);
  };
}

struct Mistake {
  const char* what;
  std::function<void(const fs::path&, v1::TormaORNInputConfig&)> make;
  std::vector<std::string> said;  // parts of the job's message, in order
};

TEST(Declarations, AMistakeEndsCreationWithALineThatNamesIt) {
  const auto alternate = [](const char* even, const char* odd) {
    return [=](int row, const std::string&) { return std::string(row % 2 ? odd : even); };
  };
  const std::vector<Mistake> mistakes = {
      {"boolean words in a secondary column declared N",
       [&](const fs::path& dir, v1::TormaORNInputConfig& config) {
         rewrite_column(dir / "orders.csv", "returned", alternate("true", "false"));
         change_document(config, "orders", declare("returned", "N"));
       },
       {"Column returned of table orders is declared as a number (N), but none of its", "(one is 'true')"}},
      {"yes and no in a primary column declared N",
       [&](const fs::path& dir, v1::TormaORNInputConfig& config) {
         rewrite_column(dir / "customers.csv", "member", alternate("no", "yes"));
         change_document(config, "QV_PRIMARY_TABLE", declare("member", "N"));
       },
       {"Column member of table QV_PRIMARY_TABLE is declared as a number (N), but none of its 12 values",
        "(one is 'no')"}},
      {"a target declared N that holds true and false",
       [&](const fs::path& dir, v1::TormaORNInputConfig&) {
         rewrite_column(dir / "customers.csv", "churned",
                        [](int, const std::string& v) { return std::string(v == "1" ? "True" : "False"); });
       },
       {"Column churned of table QV_PRIMARY_TABLE is declared as a number (N)", "(one is 'True')"}},
      {"text ids declared N",
       [&](const fs::path& dir, v1::TormaORNInputConfig&) {
         const auto id = [](int, const std::string& v) { return fmt::format("S{:03d}", std::stoi(v)); };
         rewrite_column(dir / "customers.csv", "customer_id", id);
         rewrite_column(dir / "orders.csv", "customer_id", id);
       },
       {"Column customer_id of table QV_PRIMARY_TABLE is declared as a number (N)", "(one is 'S001')",
        "declare it as a category (C)"}},
      {"a join key declared N with one value that is not a number",
       [&](const fs::path& dir, v1::TormaORNInputConfig&) {
         rewrite_column(dir / "orders.csv", "customer_id",
                        [](int row, const std::string& v) { return row == 5 ? "c" + v : v; });
       },
       {"Join key customer_id of table orders is declared as a number (N), but 1 of its", "(one is 'c"}},
      {"a misspelled column name",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         change_document(config, "QV_PRIMARY_TABLE", [](Json& d) { d["columns"][0]["name"] = "custmer_id"; });
       },
       {"The exploration document of table QV_PRIMARY_TABLE declares the column custmer_id, which the table does "
        "not have; its closest columns are customer_id, "}},
      {"a date format for a misspelled column",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         change_document(config, "orders", [](Json& d) { d["typeConvert"]["order_tme"] = "%Y-%m-%d"; });
       },
       {"The typeConvert of table orders gives the date format %Y-%m-%d to the column order_tme, which the table "
        "does not have; its closest columns are order_time, "}},
      {"a kind that is none",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         change_document(config, "products", [](Json& d) { d["var_types"][1] = "X"; });
       },
       {"eda_metadata['products'].eda_config: var_types[1] is \"X\", not a kind (N, C, D or T)"}},
      {"a kind written out",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         change_document(config, "orders", [](Json& d) { d["var_types"][4] = "Num"; });
       },
       {"eda_metadata['orders'].eda_config: var_types[4] is \"Num\", not a kind (N, C, D or T)"}},
      {"a date format with an unknown directive",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         change_document(config, "orders", [](Json& d) { d["typeConvert"]["order_time"] = "%Y-%m-%d %H:%M:%Q"; });
       },
       {"eda_metadata['orders'].eda_config: typeConvert['order_time'] is \"%Y-%m-%d %H:%M:%Q\": %Q is not a date "
        "directive (the directives are %a, %A, %b, %B, %d, %f, %H, %I, %j, %m, %M, %p, %S, %y, %Y, %z, %Z, %%)"}},
      {"a relationship to a table that is no data source",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         (*config.mutable_source_config()->mutable_relationships()->mutable_foreign_keys())["orders"] =
             R"({"sale": [{"left_keys": ["product_id"], "right_keys": ["product_id"], "type": "fk_lookup"}]})";
       },
       {"An error occurred during Quarn setup (caused by InvalidTableName: relationships.foreign_keys['orders'] names "
        "the table 'sale', which is not a data source: the data sources are QV_PRIMARY_TABLE, orders, products)"}},
      {"a relationship type misspelled",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         (*config.mutable_source_config()->mutable_relationships()->mutable_foreign_keys())["orders"] =
             R"({"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"], "type": "fk_colection"}]})";
       },
       {"value 'fk_colection' is not one of the allowed texts ('fk_lookup', 'fk_collection', 'fk_lookup_collection')"}},
      {"a request without its target",
       [&](const fs::path&, v1::TormaORNInputConfig& config) {
         config.set_request(R"({"command": "torma_orn", "quarn_supervised_column_culling": false})");
       },
       {"'target': the request (the JSON text of TormaORNInputConfig.request) has no \"target\""}},
      {"a path option that is no JSON text",
       [&](const fs::path& dir, v1::TormaORNInputConfig& config) {
         (*(*config.mutable_source_config()->mutable_data_source_configs())["products"].mutable_config())["path"] =
             (dir / "products.csv").string();
       },
       {"data_source_configs['products'].config['path']: ", "Option values are JSON texts",
        "as config { key: \"path\" value: \"\\\""}},
  };
  for (const auto& mistake : mistakes) {
    SCOPED_TRACE(mistake.what);
    ProjectFolder folder("declarations");
    v1::TormaORNInputConfig config = project_config(folder.dir());
    mistake.make(folder.dir(), config);
    const JobRun run = folder.run<TormaOrnCreatePipeline>(config, MODULE_NAME);
    EXPECT_TRUE(run.failure) << "the job succeeded";
    // The uploaded message says what the job's last line says, the cause of a wrapped error
    // included.
    const std::string message = run.result.error().message();
    std::size_t at = 0;
    for (const auto& part : mistake.said) {
      const std::size_t found = message.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" is not in: " << message;
      if (found == std::string::npos) break;
      at = found + part.size();
    }
    EXPECT_FALSE(fs::exists(config.quarn_pipeline_location()));
  }
}

// A Parquet truth value declared as a number is 1 or 0, not one of the two categories "true"
// and "false": its average is the share of true values.
TEST(Declarations, AParquetTruthValueDeclaredAsANumberIsOneOrZero) {
  ProjectFolder folder("declarations_parquet");
  const fs::path dir = folder.dir();
  rewrite_column(dir / "orders.csv", "returned", [](int row, const std::string&) {
    return std::string(row % 3 == 0 ? "true" : row % 3 == 1 ? "false" : "");
  });
  {
    engine::SQLContext context;
    engine::CsvReadOptions as_text;
    as_text.infer_schema = false;
    context.create_or_replace_temp_view("o", context.read_csv((dir / "orders.csv").string(), as_text));
    context.write_parquet(context.sql("SELECT CAST(order_id AS BIGINT) AS order_id, CAST(customer_id AS BIGINT) AS "
                                      "customer_id, CAST(product_id AS BIGINT) AS product_id, order_time, "
                                      "CAST(amount AS DOUBLE) AS amount, CAST(returned AS BOOLEAN) AS returned FROM o"),
                          (dir / "orders.parquet").string());
  }
  v1::TormaORNInputConfig config = project_config(dir);
  auto& orders = (*config.mutable_source_config()->mutable_data_source_configs())["orders"];
  orders.set_type("parquet");
  (*orders.mutable_config())["path"] = quoted((dir / "orders.parquet").string());
  change_document(config, "orders", declare("returned", "N"));
  const JobRun run = folder.run<TormaOrnCreatePipeline>(config, MODULE_NAME);
  ASSERT_FALSE(run.failure) << run.error_message();

  engine::SQLContext check;
  engine::CsvReadOptions as_text;
  as_text.infer_schema = false;
  check.create_or_replace_temp_view("p", check.read_csv((dir / "customers.csv").string(), as_text));
  check.create_or_replace_temp_view("o", check.read_csv((dir / "orders.csv").string(), as_text));
  const engine::Frame hand =
      check
          .sql("SELECT CAST(p.customer_id AS INT) AS id, avg(CASE o.returned WHEN 'true' THEN 1 WHEN 'false' THEN 0 END)"
               " AS returned FROM p LEFT JOIN o ON o.customer_id = p.customer_id"
               " AND CAST(o.order_time AS TIMESTAMP) >= CAST(p.prediction_point AS TIMESTAMP) - INTERVAL 37 DAY"
               " AND CAST(o.order_time AS TIMESTAMP) < CAST(p.prediction_point AS TIMESTAMP) - INTERVAL 7 DAY"
               " GROUP BY p.customer_id ORDER BY id")
          .collect();
  const engine::Frame derived = check.read_csv(config.quarn_downsample_location()).collect();
  const std::string feature = "orders[returned] (30 days average)";
  std::string returned;
  for (const auto& name : derived.columns())
    if (name.find("returned") != std::string::npos) returned += " [" + name + "]";
  ASSERT_TRUE(derived.has_column(feature)) << "no average of the truth values, only" << returned;
  ASSERT_GT(derived.num_rows(), 0u);
  expect_feature_per_customer(derived, feature, hand, "returned", 1e-12);
}

// New rows without the column the stored pipeline reads the prediction point from are refused
// by its name, not by the engine's failure to bind the statements.
TEST(Declarations, NewRowsWithoutThePredictionPointColumnAreRefusedByItsName) {
  ProjectFolder folder("declarations_predict");
  const fs::path dir = folder.dir();
  v1::TormaORNInputConfig config = project_config(dir);
  write_file(dir / "create.txtpb", proto_bridge::to_text_form(config));
  const auto created = torma::tests::run_host("run torma.orn.recipe_draft_task -c " + (dir / "create.txtpb").string());
  ASSERT_EQ(created.status, 0) << created.output;

  write_file(dir / "new.csv", "customer_id,segment,fold,churned\n1,consumer,T,\n2,business,H,\n");
  v1::TormaORNInputConfig predict = config;
  (*(*predict.mutable_source_config()->mutable_data_source_configs())["QV_PRIMARY_TABLE"].mutable_config())["path"] =
      quoted((dir / "new.csv").string());
  change_document(predict, "QV_PRIMARY_TABLE", [](Json& d) {
    d["columns"].erase(3);
    d["var_types"].erase(3);
  });
  predict.set_request(R"({"command": "torma_orn"})");
  write_file(dir / "predict.txtpb", proto_bridge::to_text_form(predict));
  const auto predicted = torma::tests::run_host("run torma.orn.scoring_task -c " + (dir / "predict.txtpb").string());
  EXPECT_NE(predicted.status, 0);
  EXPECT_NE(predicted.output.find("Table QV_PRIMARY_TABLE has no column prediction_point: the stored pipeline reads "
                                  "the prediction point from it"),
            std::string::npos)
      << predicted.output;
  EXPECT_FALSE(fs::exists(predict.quarn_full_dataset_location()));
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
