// A job that shows what the system makes of a set of CSV tables so far: it registers the
// tables, builds the relational schema (relationships, reachable tables, profiled column
// types) and prints the relationship tree, the column types and the derivation log.
//
//   torma run torma.demo.schema_preview -c <config.json> [-o <schema.json>]
//
// The configuration: {"tables": {name: csv path, ...}, "relationships": {...},
// "fdw_definitions": {...}, "cutoff_rounding": {...}}; relative paths are read from the
// configuration's folder. With -o the schema's dict form is written there.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/input_auditor/input_auditor.h"
#include "torma/common/json.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/vex/vex.h"

namespace {

using torma::common::Json;
namespace fs = std::filesystem;

class PrintedProgress : public torma::vex::ProgressReporter {
 public:
  void set_progress(std::string_view state, double percent, const std::string& message) override {
    std::cerr << "[" << static_cast<int>(percent) << "%] " << state
              << (message.empty() ? "" : ": " + message) << "\n";
  }
};

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) throw torma::common::OSError("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// The time-indexed secondary tables without feature derivation windows (no entry, or an empty
// window list). Derivation aggregates them over all their rows before the prediction point, so
// the preview says so rather than refusing them.
std::vector<std::string> tables_without_windows(const Json& config) {
  std::vector<std::string> out;
  const auto relationships = config.find("relationships");
  if (relationships == config.end() || !relationships->is_object()) return out;
  const auto time_index = relationships->find("time_index");
  if (time_index == relationships->end() || !time_index->is_object()) return out;
  const Json no_windows = Json::object();
  const auto fdw = config.find("fdw_definitions");
  const Json& windows = fdw != config.end() && fdw->is_object() ? *fdw : no_windows;
  for (const auto& [table, entry] : time_index->items()) {
    if (table == torma::common::QVTormaSpecial::TORMA_PRIMARY_TABLE) continue;
    const auto given = windows.find(table);
    if (given == windows.end() || !given->is_object() || !given->contains("FDWs") || (*given)["FDWs"].empty()) {
      out.push_back(table);
    }
  }
  return out;
}

class SchemaPreviewJob : public pask::Job {
 public:
  explicit SchemaPreviewJob(pask::Context context) : pask::Job(std::move(context)) {
    config_path_ = this->context().option("-c", "--config-file");
    output_path_ = this->context().option("-o", "--output");
    // A usage error, as argparse's SystemExit: the host answers it with status 2.
    if (config_path_.empty())
      throw torma::common::Error(
          "usage: torma run torma.demo.schema_preview -c CONFIG [-o OUTPUT]\n"
          "error: the following arguments are required: -c/--config-file",
          "SystemExit");
  }

  void run() override {
    const Json config = torma::common::pyjson::load_file(config_path_.string());

    torma::engine::SQLContext context;
    for (const auto& [name, file] : config.at("tables").items()) {
      fs::path path = file.get<std::string>();
      if (path.is_relative()) path = config_path_.parent_path() / path;
      torma::engine::CsvReadOptions options;
      options.table = name;
      context.create_or_replace_temp_view(name, context.read_csv(path.string(), options));
    }
    auto fdw = torma::vex::fdw_definitions_from_json(config.value("fdw_definitions", Json::object()));
    auto rounding = torma::vex::cutoff_rounding_from_json(config.value("cutoff_rounding", Json::object()));
    // The windows, gaps, roundings and relationships are checked as derivation checks them, so
    // the preview refuses what derivation would refuse, with the same message.
    torma::common::InputAuditor(context).validate_arguments(torma::vex::fdw_definitions_as_given(fdw),
                                                            config.at("relationships"),
                                                            torma::vex::cutoff_rounding_as_given(rounding));
    for (const auto& table : tables_without_windows(config)) {
      std::cout << "note: table " << torma::common::pyrepr_str(table)
                << " has a time index but no window definition: its features are derived from all "
                   "rows before the prediction point\n";
    }
    torma::common::QuarnJournal journal;
    PrintedProgress progress;
    torma::vex::SchemaCreateArgs args;
    args.fdw_definitions = &fdw;
    args.cutoff_rounding = &rounding;
    args.quarn_journal = &journal;
    args.progress = &progress;
    auto schema = torma::vex::RelationalSchema::create(context, config.at("relationships"), args);

    std::cout << "== relationships\n" << schema->get_relationships() << "\n";
    std::cout << "== column types\n";
    for (const auto& [table_name, table] : *schema->tables) {
      std::cout << table_name << "\n";
      for (const auto& [column_name, column] : *table->columns) {
        std::cout << "  " << column_name << ": " << column->dtype << "\n";
      }
    }
    std::cout << "== derivation log\n" << journal.to_text() << "\n";
    schema_ = schema->to_dict();
  }

  void save_results() override {
    if (error_in_flight() || output_path_.empty()) return;
    write_atomically(output_path_, torma::common::pyjson::dumps(schema_, {.indent = 2}) + "\n");
    std::cout << "schema written to " << output_path_.string() << "\n";
  }

 private:
  fs::path config_path_;
  fs::path output_path_;
  Json schema_;
};

}  // namespace

PASK_EXPORT_JOB(SchemaPreviewJob)
