// Rendered plans executed on the engine, over small in-memory tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/pipeline/sql/sql_table.h"

namespace {

using torma::common::Json;
using torma::engine::SQLContext;
using torma::pipeline::SQLTable;
using Strings = std::vector<std::string>;

// Runs a plan's statements as a pipeline does: a "CACHE TABLE `name` AS" statement registers
// its query under the name and caches it; the last statement's rows come back as sorted CSV
// lines (header first).
Strings run(const SQLContext& context, const SQLTable& plan) {
  const Strings statements = plan.sql();
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    const std::string& statement = statements[i];
    const std::size_t head = statement.find("CACHE TABLE ");
    const std::size_t line_end = statement.find('\n', head);
    EXPECT_NE(head, std::string::npos) << statement;
    const std::string line = statement.substr(head, line_end - head);
    const std::string name = line.substr(12, line.size() - 12 - 3);  // between the keywords
    context.create_or_replace_temp_view(name, context.sql(statement.substr(line_end + 1)));
    context.cache_table(name);
  }
  std::istringstream csv(context.sql(statements.back()).collect().to_csv());
  Strings lines;
  for (std::string line; std::getline(csv, line);) lines.push_back(line);
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

void register_rows(const SQLContext& context, const std::string& name, const std::string& rows,
                   const std::string& columns) {
  context.create_or_replace_temp_view(
      name, context.sql("SELECT * FROM VALUES " + rows + " AS t(" + columns + ")"));
}

class SQLTableOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    register_rows(context, "customers",
                  "(1, TIMESTAMP '2020-01-10 00:00:00'), (2, TIMESTAMP '2020-01-05 00:00:00'), "
                  "(3, TIMESTAMP '2020-01-05 00:00:00')",
                  "id, cutoff");
    register_rows(context, "orders",
                  "(1, TIMESTAMP '2020-01-01 00:00:00', 10), (1, TIMESTAMP '2020-01-09 00:00:00', 20), "
                  "(1, TIMESTAMP '2020-01-10 00:00:00', 30), (2, TIMESTAMP '2020-01-04 00:00:00', 5), "
                  "(2, TIMESTAMP '2020-01-06 00:00:00', 7)",
                  "customer_id, ts, amount");
    register_rows(context, "codes", "('1', '9', 'one'), ('7', '2', 'two')", "code, alt, label");
  }
  SQLContext context;
};

SQLTable customers() { return SQLTable("customers", {"id", "cutoff"}).alias("customers"); }

SQLTable order_rows() {
  return SQLTable("orders", {"customer_id", "ts", "amount"})
      .select({"*", "monotonically_increasing_id() AS `TORMA_ROW_ID`",
               "hash(`amount`, `customer_id`, `ts`) AS `TORMA_ROW_HASH`"})
      .alias("orders");
}

// The latest order of each customer strictly before the customer's prediction point.
SQLTable latest_order() {
  SQLTable keys = customers()
                      .select({"`customers`.`id`", "`customers`.`cutoff` AS `TORMA_CUTOFF`"})
                      .distinct()
                      .alias("customers");
  return keys.join(order_rows(), Json::parse(R"([["id", "customer_id"]])"), "inner")
      .select({"`orders`.*", "`TORMA_CUTOFF`"})
      .filter({"`orders`.`ts` < `customers`.`TORMA_CUTOFF`"})
      .distinct()
      .select({"*",
               "RANK() OVER (PARTITION BY `customer_id`, `TORMA_CUTOFF` ORDER BY `ts` DESC, "
               "`TORMA_ROW_HASH` DESC, `TORMA_ROW_ID` DESC) AS `TORMA_RANK`"})
      .select({"*"})
      .filter({"TORMA_RANK = 1"})
      .alias("latest");
}

// Per customer: the total, and (through the last row of a window) the amount before the last.
SQLTable order_totals() {
  SQLTable source = order_rows().distributeBy({"`customer_id`", "TORMA_ROW_ID"}).alias("orders");
  SQLTable grouped = source.groupBy({"`customer_id`"})
                         .select({"sum(`amount`) AS `total`", "`orders`.`customer_id`"});
  SQLTable last_rows =
      source
          .select({"lag(`amount`, 1) OVER asc_order AS `previous`",
                   "`orders`.`customer_id` AS __key_prefix_0",
                   "lead(TORMA_ROW_ID, 1) OVER asc_order AS `TORMA_RANK`"},
                  Json{{"asc_order",
                        "PARTITION BY `customer_id` ORDER BY `ts` ASC, `TORMA_ROW_HASH` ASC, "
                        "`TORMA_ROW_ID` ASC"}})
          .select({"*"})
          .filter({"`TORMA_RANK` IS NULL"});
  return grouped.join(last_rows, Json::parse(R"([["`customer_id`", "__key_prefix_0"]])"), "left")
      .alias("totals");
}

TEST_F(SQLTableOnEngine, RenderedPlansGiveTheHandComputedRows) {
  struct Case {
    std::string label;
    std::function<SQLTable()> build;
    Strings rows;
  };
  const std::vector<Case> cases = {
      {"latest record before the prediction point",
       [] { return latest_order().select({"`customer_id`", "`amount`"}); },
       {"customer_id,amount", "1,20", "2,5"}},
      {"grouped values joined with the last row of a window",
       [] { return order_totals().select({"`customer_id`", "`total`", "`previous`"}); },
       {"customer_id,total,previous", "1,60,20", "2,12,5"}},
      {"chained left joins read every joined alias",
       [] {
         return customers()
             .join(latest_order(), Json::parse(R"([["id", "customer_id"]])"), "left")
             .join(order_totals(), Json::parse(R"([["id", "customer_id"]])"), "left")
             .select({"`customers`.`id`", "`latest`.`amount` AS `latest_amount`",
                      "`totals`.`total` AS `total`"});
       },
       {"id,latest_amount,total", "1,20.0,60.0", "2,5.0,12.0", "3,,"}},
      {"an or-group of expression keys",
       [] {
         return customers()
             .join(SQLTable("codes", {"code", "alt", "label"}).alias("codes"),
                   Json::parse(R"j([{"or": [["CAST(`customers`.`id` AS STRING)", "code"],
                                            ["CAST(`customers`.`id` AS STRING)", "`alt`"]]}])j"),
                   "left")
             .select({"`customers`.`id`", "`codes`.`label`"});
       },
       {"id,label", "1,one", "2,two", "3,"}},
      {"one cached plan read twice, and another one under the same name",
       [] {
         SQLTable all = order_rows().select({"`customer_id`", "`amount`"}).cache_as("filtered orders");
         SQLTable large = order_rows()
                              .select({"`customer_id`", "`amount`"})
                              .filter({"`amount` > 10"})
                              .cache_as("filtered orders");
         return customers()
             .join(all.alias("a"), Json::parse(R"([["id", "customer_id"]])"), "left")
             .join(all.alias("b"), Json::parse(R"([["id", "customer_id"]])"), "inner")
             .join(large.alias("l"), Json::parse(R"([["id", "customer_id"]])"), "inner")
             .select({"`customers`.`id`", "`b`.`amount` AS `b`", "`l`.`amount` AS `l`"})
             .filter({"`a`.`amount` = `b`.`amount`"})
             .distinct();
       },
       {"id,b,l", "1,10,20", "1,10,30", "1,20,20", "1,20,30", "1,30,20", "1,30,30"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(context, c.build()), c.rows) << c.label;
}

TEST_F(SQLTableOnEngine, HostileNamesAndCommentsStayInert) {
  const std::string table = "o'rders`; DROP TABLE customers; --";
  const std::string column = "amount \"usd\" `x`";
  context.create_or_replace_temp_view(
      table, context.sql("SELECT k, v AS `amount \"usd\" ``x``` FROM VALUES (1, 5), (2, 7) AS t(k, v)"));
  const SQLTable plan = SQLTable(table, {"k", column})
                            .tag("it's -- \"quoted\" \\")
                            .describe("*/ ends\n'; DROP TABLE customers; --")
                            .alias("x`y")
                            .filter({"`x``y`.`k` > 1"})
                            .cache_as("c'`\" (BHG 7 days)");
  const SQLTable reader =
      customers().join(plan, Json::array({Json::array({"id", "k"})}), "left").select(
          {"`customers`.`id`", "`x``y`.`amount \"usd\" ``x```"});
  EXPECT_EQ(run(context, reader),
            (Strings{"id,\"amount \"\"usd\"\" `x`\"", "1,", "2,7.0", "3,"}));
  EXPECT_TRUE(context.table_exists("customers"));
}

}  // namespace
