// Candidate generation benchmark: a generated schema of 8 tables and 300 columns (a primary
// table, four time-indexed collections with two windows each, three lookup tables), profiled
// as schema creation does, then generate_candidates timed alone. Reports the time, the peak
// memory and the number of candidates, and the time plain DuckDB takes in the same run to
// aggregate every numeric column of the collections per customer once (the least any
// derivation has to compute), with the ratio of the two; then the generated schema's dict form
// (to_dict) and the schema read back from it (from_dict), each timed.
//
//   derivation_forge_bench [tree|dense|denseN ...]      (default: tree dense)
//
// "tree": the primary table reaches the collections and the lookups directly. "dense": the
// lookups are reached only through every collection and link to each other, so each lookup
// table lies on four shortest routes: the walks must stay bounded all the same. "denseN" is the
// dense layout with N collections instead of four (N parallel routes to each lookup), to see
// how the walk grows with the routes.
//
// With TORMA_BENCH_DUMP_DIR set, the generated schema's dict form is written to
// <dir>/<mode>.json and the generation's debug log (the feature trees among it) to
// <dir>/<mode>.log, so two builds can be checked for the same candidates, in the same order.
// The time measured then includes the debug records.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torma/common/logging.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace {

using Clock = std::chrono::steady_clock;
using torma::common::Json;

const std::string PRIMARY = "QV_PRIMARY_TABLE";

// `numeric` numbers and `categorical` small categories over range(rows), after `lead`.
std::string columns_sql(const std::string& lead, int numeric, int categorical, long long rows, int salt) {
  std::string sql = "SELECT " + lead;
  for (int i = 0; i < numeric; ++i) {
    sql += ", (i * " + std::to_string(7919 + 13 * i + salt) + " % 10007) / 10.0 AS n" + std::to_string(i);
  }
  for (int i = 0; i < categorical; ++i) {
    sql += ", concat('v', CAST((i + " + std::to_string(i * 3 + salt) + ") % " + std::to_string(3 + i % 9) +
           " AS STRING)) AS c" + std::to_string(i);
  }
  return sql + " FROM range(" + std::to_string(rows) + ") t(i)";
}

void run(const std::string& mode) {
  const bool dense = mode.rfind("dense", 0) == 0;
  const int collections = dense && mode.size() > 5 ? std::stoi(mode.substr(5)) : 4;
  if (collections < 1) throw std::invalid_argument("a dense schema needs at least one collection");
  torma::engine::SQLContext context;
  auto view = [&](const std::string& name, const std::string& sql) {
    context.create_or_replace_temp_view(torma::common::sql_escape_string(name), context.sql(sql));
  };
  // 30 + 3 * 30 + 4 * 45 = 300 columns (45 more for each further collection).
  view(PRIMARY, columns_sql("i AS customer_id, TIMESTAMP '2024-06-01 00:00:00' - INTERVAL (i % 60) DAY AS pp,"
                            " i % 50 AS l0, i % 40 AS l1, i % 30 AS l2",
                            15, 10, 2000, 1));
  for (int l = 0; l < 3; ++l) {
    view("lookup" + std::to_string(l),
         columns_sql("i AS key, (i + 1) % 30 AS next", 16, 12, 50 - 10 * l, 10 + l));
  }
  for (int c = 0; c < collections; ++c) {
    view("events" + std::to_string(c),
         columns_sql("i % 2000 AS customer_id, TIMESTAMP '2024-06-01 00:00:00' - INTERVAL (i % 200) DAY AS ts,"
                     " i % 50 AS lk0, i % 40 AS lk1, i % 30 AS lk2",
                     22, 18, 40000, 20 + c));
  }
  Json primary_links = Json::object();
  Json links = Json::object();
  Json time_index = Json::object();
  Json windows = Json::object();
  for (int c = 0; c < collections; ++c) {
    const std::string name = "events" + std::to_string(c);
    primary_links[name] = Json::array(
        {{{"left_keys", {"customer_id"}}, {"right_keys", {"customer_id"}}, {"type", "fk_collection"}}});
    time_index[name] = Json::array({"ts", "%Y-%m-%d %H:%M:%S"});
    windows[name] = Json{{"FDWs", Json::array({Json::array({-30, "DAY"}), Json::array({-90, "DAY"})})}};
    if (dense) {
      links[name] = Json::object();
      for (int l = 0; l < 3; ++l) {
        links[name]["lookup" + std::to_string(l)] = Json::array(
            {{{"left_keys", {"lk" + std::to_string(l)}}, {"right_keys", {"key"}}, {"type", "fk_lookup"}}});
      }
    }
  }
  for (int l = 0; l < 3; ++l) {
    const std::string name = "lookup" + std::to_string(l);
    if (!dense) {
      primary_links[name] = Json::array(
          {{{"left_keys", {"l" + std::to_string(l)}}, {"right_keys", {"key"}}, {"type", "fk_lookup"}}});
    } else if (l + 1 < 3) {
      links[name] = Json{{"lookup" + std::to_string(l + 1),
                          Json::array({{{"left_keys", {"next"}}, {"right_keys", {"key"}}, {"type", "fk_lookup"}}})}};
    }
  }
  links[PRIMARY] = primary_links;
  auto fdw_definitions = torma::vex::fdw_definitions_from_json(windows);
  torma::common::QuarnJournal journal;
  torma::vex::SchemaCreateArgs args;
  args.fdw_definitions = &fdw_definitions;
  args.quarn_journal = &journal;
  const auto schema =
      torma::vex::RelationalSchema::create(context, Json{{"foreign_keys", links}, {"time_index", time_index}}, args);
  std::size_t columns = 0;
  for (const auto& [name, table] : *schema->tables) columns += table->columns->size();
  const std::size_t tables = schema->tables->size();

  const char* dump_dir = std::getenv("TORMA_BENCH_DUMP_DIR");
  std::optional<torma::common::LogCapture> forge_log;
  if (dump_dir) forge_log.emplace(torma::vex::DERIVATION_FORGE_MODULE);
  const auto start = Clock::now();
  torma::vex::DerivationForge forge("pp", Json::object(), &journal, {"BASIC"}, {});
  forge.generate_candidates(*schema);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t candidates = schema->tables->at(PRIMARY)->columns->size();
  if (dump_dir) {
    std::ofstream(std::string(dump_dir) + "/" + mode + ".json") << schema->to_dict().dump(1) << "\n";
    std::ofstream log(std::string(dump_dir) + "/" + mode + ".log");
    for (const auto& message : forge_log->messages()) log << message << "\n";
  }

  // The generated schema's dict form and back, as the stored pipeline is written and read.
  const auto to_dict_start = Clock::now();
  const Json schema_dict = schema->to_dict();
  const double to_dict_seconds = std::chrono::duration<double>(Clock::now() - to_dict_start).count();
  const auto from_dict_start = Clock::now();
  const auto read_back = torma::vex::RelationalSchema::from_dict(schema_dict);
  const double from_dict_seconds = std::chrono::duration<double>(Clock::now() - from_dict_start).count();
  if (read_back->tables->size() != schema->tables->size()) {
    throw std::runtime_error("the schema read back from its dict form has other tables");
  }

  const auto plain_start = Clock::now();
  for (int c = 0; c < collections; ++c) {
    std::string sql = "SELECT customer_id, count(*)";
    for (int i = 0; i < 22; ++i) {
      const std::string n = "n" + std::to_string(i);
      sql += ", sum(" + n + "), min(" + n + "), max(" + n + ")";
    }
    sql += " FROM events" + std::to_string(c) + " GROUP BY customer_id";
    context.sql(sql).collect();
  }
  const double plain_seconds = std::chrono::duration<double>(Clock::now() - plain_start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "mode=%s tables=%zu columns=%zu derived_tables=%zu candidates=%zu generate_seconds=%.3f "
      "plain_duckdb_aggregation_seconds=%.3f ratio=%.1f to_dict_seconds=%.3f from_dict_seconds=%.3f "
      "peak_rss_mb=%.1f\n",
      mode.c_str(), tables, columns, schema->tables->size() - tables, candidates, seconds, plain_seconds,
      seconds / plain_seconds, to_dict_seconds, from_dict_seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes;
  for (int i = 1; i < argc; ++i) modes.emplace_back(argv[i]);
  if (modes.empty()) modes = {"tree", "dense"};
  for (const auto& mode : modes) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        run(mode);
      } catch (const std::exception& e) {
        std::printf("mode=%s failed: %s\n", mode.c_str(), e.what());
        std::fflush(stdout);
        std::_Exit(1);
      }
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "generation on the %s schema failed\n", mode.c_str());
    }
  }
  return 0;
}
