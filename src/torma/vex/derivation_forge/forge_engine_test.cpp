// Candidate generation end to end on the engine: the example tables and a four-table schema,
// every candidate's plan executed.
#include <gtest/gtest.h>

#include <iostream>

#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"
#include "torma/vex/derivation_forge/forge_test_support.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {
namespace {

using namespace forge_testing;
using engine::SQLContext;

const char* CUSTOMERS =
    "SELECT * FROM (VALUES (1, 0, TIMESTAMP '2024-02-01 00:00:00', 'ann'), (2, 1, TIMESTAMP '2024-02-03 00:00:00', 'bob'),"
    " (3, 0, TIMESTAMP '2024-02-05 00:00:00', 'cy'), (4, 1, TIMESTAMP '2024-02-07 00:00:00', 'dee'))"
    " t(customer_id, target, pp, name)";
const char* ORDERS =
    "SELECT * FROM (VALUES (10, 1, 100, TIMESTAMP '2024-01-01 00:00:00', 5.0),"
    " (11, 1, 101, TIMESTAMP '2024-01-02 00:00:00', 7.5),"
    " (12, 2, 100, TIMESTAMP '2024-01-03 00:00:00', 1.0),"
    " (13, 3, 102, TIMESTAMP '2024-01-04 00:00:00', 2.0),"
    " (14, 3, 100, TIMESTAMP '2024-01-05 00:00:00', 3.0),"
    " (15, 4, 101, TIMESTAMP '2024-01-11 00:00:00', 9.0))"
    " t(order_id, customer_id, product_id, ts, amount)";
const char* PRODUCTS =
    "SELECT * FROM (VALUES (100, 'red', 1.5), (101, 'blue', 2.5), (102, 'red', 3.5),"
    " (103, 'blue', 1.0), (104, 'red', 2.0), (105, 'red', 9.0))"
    " t(product_id, colour, price)";

// Runs the statements of a plan: cached plans are registered under their names, the last
// statement is the result.
engine::DataFrame run(const SQLContext& ctx, const std::vector<std::string>& statements) {
  std::optional<engine::DataFrame> last;
  for (const auto& statement : statements) {
    std::string body;
    std::string cache_name;
    std::size_t start = 0;
    while (start < statement.size()) {
      std::size_t end = statement.find('\n', start);
      if (end == std::string::npos) end = statement.size();
      const std::string line = statement.substr(start, end - start);
      start = end + 1;
      if (line.rfind("-- ", 0) == 0 || line == "--") continue;
      if (cache_name.empty() && body.empty() && line.rfind("CACHE TABLE `", 0) == 0) {
        const std::string quoted = line.substr(12, line.size() - 12 - 3);  // `name` before " AS"
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
          cache_name += quoted[i];
          if (quoted[i] == '`') ++i;
        }
        continue;
      }
      body += line + "\n";
    }
    engine::DataFrame frame = ctx.sql(body);
    if (!cache_name.empty()) ctx.create_or_replace_temp_view(cache_name, frame);
    last = frame;
  }
  return *last;
}

TEST(GenerateCandidates, Explore) {
  SQLContext context;
  for (const auto& [name, sql] : std::vector<std::pair<std::string, std::string>>{
           {PRIMARY, CUSTOMERS}, {"orders", ORDERS}, {"products", PRODUCTS}}) {
    context.create_or_replace_temp_view(common::sql_escape_string(name), context.sql(sql));
  }
  auto windows = fdw_definitions_from_json(Json::parse(R"({"orders": {"FDWs": [[-30, "DAY"], [-3650, "DAY"]]}})"));
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  const auto schema = RelationalSchema::create(context, Json::parse(R"({
    "foreign_keys": {
      "QV_PRIMARY_TABLE": {"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]},
      "orders": {"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"], "type": "fk_lookup"}]}
    },
    "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
  })"), args);
  common::QuarnJournal journal;
  DerivationForge forge("pp", Json::object(), &journal, {"BASIC"}, {});
  const auto [result, added] = forge.generate_candidates(*schema);
  for (const auto& [name, t] : *schema->tables) {
    std::cout << "TABLE " << name << "\n";
    for (const auto& [cname, c] : *t->columns) {
      std::cout << "  " << cname << " | " << c->dtype << " | " << (c->fdw ? c->fdw->formatted_string() : "-")
                << " | " << c->metadata->value("feature_depth", Json(0)).dump() << "\n";
    }
  }
  std::cout << journal.to_text() << "\n";
  const auto plan = schema->tables->at(PRIMARY)->materialize(*schema->tables, {.cutoff = std::string("pp"), .verbose = false});
  auto frame = run(context, plan.sql());
  std::cout << frame.count() << " rows\n";
  std::cout << engine::test::rows_text(frame) << "\n";
}

}  // namespace
}  // namespace torma::vex
