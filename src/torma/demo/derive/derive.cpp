// A job that derives features for a modelling table from related tables a user brings as CSV
// or Parquet files: it registers the tables, runs the pipeline generator and writes the
// sampled derived dataset, the pipeline, its Spark SQL and the derivation log.
//
//   torma run torma.demo.derive -c <config.json> -o <output folder>
//
// The configuration: {"tables": {name: file, ...} (the primary table under "QV_PRIMARY_TABLE"),
// "relationships": {...}, and optionally "fdw_definitions", "cutoff_rounding", "target",
// "cutoff_date_col", "row_idx_col", "skip_columns" and "quarn_settings"}. Relative paths are
// read from the configuration's folder; a ".parquet" file is read as Parquet, any other as CSV.
// The derivation log names the primary table after its file's stem.
//
// The output folder is written whole or not at all: the files go to a temporary sibling
// folder, which is renamed into place when every file is written.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pask/job.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/json.h"
#include "torma/common/module_loader.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/status/progress/progress.h"
#include "torma/vex/search_knobs/search_knobs.h"
#include "torma/vex/vex/vex.h"

namespace {

using torma::common::Json;
namespace fs = std::filesystem;

// The output folder's files.
const char* SAMPLE_FILE = "sample.csv";
const char* PIPELINE_FILE = "pipeline.json";
const char* SQL_FILE = "pipeline.sql";
const char* LOG_FILE = "derivation_log.txt";

const std::string PRIMARY(torma::common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

std::string option(const std::vector<std::string>& args, const std::string& short_name,
                   const std::string& long_name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == short_name || args[i] == long_name) return args[i + 1];
  }
  return {};
}

std::optional<std::string> text_entry(const Json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw torma::common::InvalidArgumentError(std::string("\"") + key + "\" must be a text");
  return it->get<std::string>();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw torma::common::OSError("cannot write " + path.string());
}

// Replaces `target` by the folder `staged` (a sibling): an existing folder is moved aside
// first and removed only once the new one is in place.
void publish_folder(const fs::path& staged, const fs::path& target) {
  const fs::path aside = target.string() + ".old-" + std::to_string(getpid());
  const bool existed = fs::exists(target);
  if (existed) fs::rename(target, aside);
  try {
    fs::rename(staged, target);
  } catch (...) {
    if (existed) fs::rename(aside, target);
    throw;
  }
  if (existed) fs::remove_all(aside);
}

class DeriveJob : public pask::Job {
 public:
  explicit DeriveJob(pask::Context context) : pask::Job(std::move(context)) {
    config_path_ = option(this->context().args(), "-c", "--config-file");
    output_path_ = option(this->context().args(), "-o", "--output");
    if (config_path_.empty()) throw torma::common::ValueError("missing argument -c/--config-file");
    if (output_path_.empty()) throw torma::common::ValueError("missing argument -o/--output");
  }

  void run() override {
    std::ifstream in(config_path_);
    if (!in) throw torma::common::OSError("cannot read " + config_path_.string());
    std::stringstream text;
    text << in.rdbuf();
    const Json config = torma::common::pyjson::loads(text.str());
    if (!config.is_object() || !config.contains("tables") || !config["tables"].is_object()) {
      throw torma::common::InvalidArgumentError("the configuration needs \"tables\": a mapping of names to files");
    }
    if (!config["tables"].contains(PRIMARY)) {
      throw torma::common::InvalidArgumentError("\"tables\" must name the primary table's file under " + PRIMARY);
    }
    if (!config.contains("relationships")) {
      throw torma::common::InvalidArgumentError("the configuration needs \"relationships\"");
    }

    torma::engine::SQLContext context;
    for (const auto& [name, file] : config["tables"].items()) {
      if (!file.is_string()) throw torma::common::InvalidArgumentError("the file of table " + name + " must be a path");
      fs::path path = file.get<std::string>();
      if (path.is_relative()) path = config_path_.parent_path() / path;
      const auto frame = path.extension() == ".parquet" ? context.read_parquet(path.string())
                                                        : context.read_csv(path.string());
      context.create_or_replace_temp_view(torma::common::sql_escape_string(name), frame);
    }

    auto fdw = torma::vex::fdw_definitions_from_json(config.value("fdw_definitions", Json::object()));
    auto rounding = torma::vex::cutoff_rounding_from_json(config.value("cutoff_rounding", Json::object()));
    torma::orn::progress::Progress progress({}, std::to_string(getpid()), "", "derive");

    torma::vex::GeneratePipelineArgs args;
    args.sqlContext = &context;
    args.relationships = config["relationships"];
    args.primary_table = fs::path(config["tables"][PRIMARY].get<std::string>()).stem().string();
    args.target = text_entry(config, "target");
    args.progress = &progress;
    args.cutoff_date_col = text_entry(config, "cutoff_date_col");
    args.fdw_definitions = &fdw;
    args.row_idx_col = text_entry(config, "row_idx_col");
    args.pid = std::to_string(getpid());
    if (config.contains("skip_columns")) args.skip_columns = config["skip_columns"];
    args.cutoff_rounding = &rounding;
    args.search_additional_fdws = true;
    args.pushdown_enabled = true;
    if (config.contains("quarn_settings") && !config["quarn_settings"].is_null()) {
      args.quarn_settings = std::make_shared<torma::vex::QuarnSettings>(config["quarn_settings"],
                                                                        torma::vex::get_settings_registry());
    }
    args.return_structured_result = true;

    const auto module = torma::common::load_module(torma::vex::VEX_MODULE);
    const auto generate = reinterpret_cast<void (*)(const torma::vex::GeneratePipelineArgs*,
                                                    torma::vex::PipelineGenerationResult*)>(
        module->symbol(torma::vex::GENERATE_PIPELINE_SYMBOL));
    if (!generate) throw torma::common::ImportError(std::string("no generator in ") + torma::vex::VEX_MODULE);
    torma::vex::PipelineGenerationResult result;
    generate(&args, &result);

    sample_ = result.sampled_dataframe.to_csv();
    pipeline_ = torma::common::pyjson::dumps(result.pipeline.to_dict(), {.indent = 2}) + "\n";
    sql_.clear();
    for (const auto& statement : result.pipeline.generate_sql()) {
      if (!sql_.empty()) sql_ += ";\n\n";
      sql_ += statement;
    }
    sql_ += "\n";
    log_ = result.quarn_journal->to_text() + "\n";
    features_ = result.pipeline.output_columns.size();
    rows_ = result.sampled_dataframe.num_rows();
  }

  void save_results() override {
    if (error_in_flight()) return;
    const fs::path target = fs::absolute(output_path_).lexically_normal();
    const fs::path staged = target.string() + ".tmp-" + std::to_string(getpid());
    fs::remove_all(staged);
    try {
      fs::create_directories(staged);
      write_file(staged / SAMPLE_FILE, sample_);
      write_file(staged / PIPELINE_FILE, pipeline_);
      write_file(staged / SQL_FILE, sql_);
      write_file(staged / LOG_FILE, log_);
      publish_folder(staged, target);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(staged, ignored);
      throw;
    }
    std::cout << features_ << " output columns, " << rows_ << " sampled rows written to " << target.string() << "\n";
  }

 private:
  fs::path config_path_;
  fs::path output_path_;
  std::string sample_, pipeline_, sql_, log_;
  std::size_t features_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace

PASK_EXPORT_JOB(DeriveJob)
