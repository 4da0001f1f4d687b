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
#include "torma/vex/search_knobs/search_knobs.h"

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

// ---- The four-table schema ------------------------------------------------------------------
// customers (primary) look up their region, regions their country; orders are a collection of
// the customers with a time index, windows of 7 and 30 days, a gap of 2 days and prediction
// points rounded down to the day. Each customer's orders hold rows before the window, in both
// windows, just before the gap, and extreme amounts (1e9) from the rounded prediction point
// less the gap onwards: those must never contribute.

struct Customer {
  int id;
  int region;
  const char* pp;  // "YYYY-MM-DD HH:MM:SS"
};
const std::vector<Customer> CUSTOMER_ROWS = {
    {1, 10, "2024-03-10 15:30:00"}, {2, 10, "2024-03-10 00:00:00"}, {3, 11, "2024-04-01 23:59:59"},
    {4, 12, "2024-02-29 06:00:00"}, {5, 11, "2024-03-20 12:00:00"}, {6, 12, "2024-05-05 00:00:01"},
    {7, 10, "2024-01-03 09:00:00"}};

// Offsets in hours from the boundary (rounded prediction point minus the gap) and the amount.
const std::vector<std::pair<double, double>> ORDER_OFFSETS = {
    {-1000, 3.0}, {-700, 5.0}, {-500, 7.0}, {-100, 11.0}, {-30, 13.0}, {-1, 17.0}, {-0.0001, 19.0},
    {0, 1e9}, {1, 1e9}, {30, 1e9}, {60, 1e9}};

std::string orders_sql() {
  std::string rows;
  int order_id = 100;
  for (const auto& c : CUSTOMER_ROWS) {
    // Customer 4 has no orders at all; customer 5 only ones after its boundary.
    if (c.id == 4) continue;
    for (const auto& [hours, amount] : ORDER_OFFSETS) {
      if (c.id == 5 && hours < 0) continue;
      if (!rows.empty()) rows += " UNION ALL ";
      rows += "SELECT " + std::to_string(order_id++) + " AS order_id, " + std::to_string(c.id) +
              " AS customer_id, CAST(date_trunc('day', TIMESTAMP '" + c.pp + "') - INTERVAL 2 DAY + INTERVAL " +
              std::to_string(static_cast<long long>(hours * 3600000)) + " MILLISECOND AS TIMESTAMP) AS ts, " +
              std::to_string(amount) + " AS amount";
    }
  }
  return rows;
}

std::string customers_sql() {
  std::string rows;
  for (const auto& c : CUSTOMER_ROWS) {
    if (!rows.empty()) rows += " UNION ALL ";
    rows += "SELECT " + std::to_string(c.id) + " AS customer_id, " + std::to_string(c.region) +
            " AS region_id, TIMESTAMP '" + c.pp + "' AS pp, " + std::to_string(c.id % 2) + " AS target";
  }
  return rows;
}

struct FourTables {
  SQLContext context;
  std::shared_ptr<RelationalSchema> schema;
  common::QuarnJournal journal;
  bool added = false;

  explicit FourTables(std::shared_ptr<const QuarnSettings> settings = nullptr,
                      std::vector<std::string> complexity = {"BASIC"}) {
    auto view = [&](const std::string& name, const std::string& sql) {
      context.create_or_replace_temp_view(common::sql_escape_string(name), context.sql(sql));
    };
    view(PRIMARY, customers_sql());
    view("regions",
         "SELECT * FROM (VALUES (10, 1, 'north'), (11, 1, 'south'), (12, 2, 'east')) t(region_id, country_id, region_name)");
    view("countries", "SELECT * FROM (VALUES (1, 41.5), (2, 17.25)) t(country_id, gdp)");
    view("orders", orders_sql());
    auto windows = fdw_definitions_from_json(
        Json::parse(R"({"orders": {"FDWs": [[-7, "DAY"], [-30, "DAY"]], "BHG": [-2, "DAY"]}})"));
    auto rounding = cutoff_rounding_from_json(Json::parse(R"({"orders": [1, "DAY"]})"));
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.cutoff_rounding = &rounding;
    args.quarn_journal = &journal;
    schema = RelationalSchema::create(context, Json::parse(R"({
      "foreign_keys": {
        "QV_PRIMARY_TABLE": {
          "regions": [{"left_keys": ["region_id"], "right_keys": ["region_id"], "type": "fk_lookup"}],
          "orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"], "type": "fk_collection"}]},
        "regions": {"countries": [{"left_keys": ["country_id"], "right_keys": ["country_id"], "type": "fk_lookup"}]}
      },
      "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
    })"), args);
    DerivationForge forge("pp", Json::object(), &journal, std::move(complexity), {}, nullptr, 0, 100, false, false,
                          std::move(settings));
    added = forge.generate_candidates(*schema).second;
  }
  const Table& primary() const { return *schema->tables->at(PRIMARY); }
  engine::DataFrame features() const {
    const auto plan = primary().materialize(*schema->tables, {.cutoff = std::string("pp"), .verbose = false});
    return run(context, plan.sql());
  }
};

// "name | dtype | window | depth" of every derived column of the primary table.
std::vector<std::string> candidate_lines(const Table& primary) {
  std::vector<std::string> out;
  for (const auto& [name, c] : *primary.columns) {
    if (c->is_original()) continue;
    out.push_back(name + " | " + c->dtype + " | " + (c->fdw ? c->fdw->formatted_string() : "-") + " | " +
                  c->metadata->value("feature_depth", Json(0)).dump());
  }
  return out;
}

TEST(GenerateCandidates, Explore) {
  FourTables s;
  for (const auto& line : candidate_lines(s.primary())) std::cout << "      \"" << line << "\",\n";
  std::cout << s.journal.to_text() << "\n" << s.added << "\n";
  for (const auto& [name, t] : *s.schema->tables) std::cout << "TABLE " << name << " " << t->metadata->value("cutoff_needed", Json()).dump() << "\n";
  auto frame = s.features();
  std::cout << frame.count() << " rows\n";
}

}  // namespace
}  // namespace torma::vex
