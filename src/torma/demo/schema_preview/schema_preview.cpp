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
#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/common/pyjson.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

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

std::string option(const std::vector<std::string>& args, const std::string& short_name,
                   const std::string& long_name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == short_name || args[i] == long_name) return args[i + 1];
  }
  return {};
}

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) throw torma::common::OSError("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

class SchemaPreviewJob : public pask::Job {
 public:
  explicit SchemaPreviewJob(pask::Context context) : pask::Job(std::move(context)) {
    config_path_ = option(this->context().args(), "-c", "--config-file");
    output_path_ = option(this->context().args(), "-o", "--output");
    if (config_path_.empty()) throw torma::common::ValueError("missing argument -c/--config-file");
  }

  void run() override {
    std::ifstream in(config_path_);
    if (!in) throw torma::common::OSError("cannot read " + config_path_.string());
    std::stringstream text;
    text << in.rdbuf();
    const Json config = torma::common::pyjson::loads(text.str());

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
