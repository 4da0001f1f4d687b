// `torma run torma.demo.column_culling -c <execution job configuration> [--keep <file>]`: reads
// the pipeline stored at quarn_pipeline_location, keeps every feature of it (or only the output
// columns named in the file, one per line, in that order), and writes the column-culling
// result to column_culling_results_location, with what the relationship assessment reads:
// one relationship entry per related table of the configuration (its alias, a hash, its
// windows), the prediction point's format and upper quartile, and the time range of every
// time-indexed table, all measured on the stored tables of temp_output_location. The pipeline
// and the stored tables must be of one generation (checked as the execution job checks them);
// the result's pipeline carries that generation on, sealed again when features were dropped.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "pask/job.h"
#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/pyjson.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/job_frame/job_frame.h"
#include "torma/orn/recipe_apply_task/recipe_apply_task.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;
namespace storage = torma::orn::storage;
namespace proto_bridge = torma::orn::proto_bridge;
using torma::common::Json;
using torma::common::sql_escape_string;

const std::string PRIMARY(torma::common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

std::string fetch(const std::string& location, const char* what) {
  if (location.empty()) throw torma::common::ValueError(fmt::format("The configuration gives no {}", what));
  torma::common::TemporaryFile local;
  storage::get_storage()->get(storage::parse_location(location).path, local.path());
  return local.read();
}

// The values of a time column as texts, in time order, and the format they are written in.
struct TimeValues {
  std::vector<std::string> times;
  std::string format;
};

// The values of one column, nulls left out, each in the format of its own kind of values: date
// and time for timestamps, the date alone for dates (a date-only time index has no time to
// parse), and the declared format for texts, ordered by the time they read as.
TimeValues time_values(const torma::engine::SQLContext& context, const std::string& table, const std::string& column,
                       const std::optional<std::string>& declared_format) {
  const auto frame = context.table(sql_escape_string(table));
  const std::string quoted = sql_escape_string(column);
  const std::string type = frame.schema()[column].data_type.type_name();
  std::string value = "CAST(" + quoted + " AS STRING)", order = quoted;
  TimeValues out;
  if (type == "TimestampType") {
    value = "date_format(" + quoted + ", 'yyyy-MM-dd HH:mm:ss')";
    out.format = "%Y-%m-%d %H:%M:%S";
  } else if (type == "DateType") {
    value = "date_format(" + quoted + ", 'yyyy-MM-dd')";
    out.format = "%Y-%m-%d";
  } else {
    out.format = declared_format.value_or("%Y-%m-%d %H:%M:%S");
    if (const auto pattern = torma::common::convert_python_date_format(declared_format)) {
      order = "to_timestamp(" + value + ", '" + torma::common::escape_single_quote_string(*pattern) + "')";
    }
  }
  const auto rows = context
                        .sql("SELECT " + value + " AS t FROM " + sql_escape_string(table) + " WHERE " + quoted +
                             " IS NOT NULL ORDER BY " + order + ", " + quoted)
                        .collect();
  for (std::size_t i = 0; i < rows.num_rows(); ++i) out.times.push_back(rows.column(0).at(i).as_string());
  return out;
}

// The format the primary table's exploration document declares for one of its columns.
std::optional<std::string> declared_format(const Json& eda, const std::string& table, const std::string& column) {
  if (!eda.contains(table) || !eda[table].is_object()) return std::nullopt;
  const Json convert = eda[table].value("typeConvert", Json::object());
  if (!convert.is_object() || !convert.contains(column) || !convert[column].is_string()) return std::nullopt;
  return convert[column].get<std::string>();
}

// The relationship tables below the primary, each once, in the order the relations list them.
std::vector<std::string> related_tables(const Json& foreign_keys) {
  std::vector<std::string> tables;
  std::set<std::string> seen{PRIMARY};
  std::vector<std::string> queue{PRIMARY};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!foreign_keys.contains(queue[i]) || !foreign_keys[queue[i]].is_object()) continue;
    for (const auto& [child, unused] : foreign_keys[queue[i]].items()) {
      if (!seen.insert(child).second) continue;
      tables.push_back(child);
      queue.push_back(child);
    }
  }
  return tables;
}

// A 40-digit hash of the relationship's text, stable from run to run (FNV-1a, 5 rounds).
std::string relationship_hash(const std::string& text) {
  std::string digits;
  std::uint64_t h = 1469598103934665603ull;
  for (int round = 0; round < 5; ++round) {
    for (const unsigned char c : text + std::to_string(round)) h = (h ^ c) * 1099511628211ull;
    digits += fmt::format("{:08x}", static_cast<std::uint32_t>(h >> 16));
  }
  return digits;
}

class ColumnCullingJob : public pask::Job {
 public:
  explicit ColumnCullingJob(pask::Context context) : pask::Job(std::move(context)) {
    std::vector<std::string> args = this->context().args();
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (*it != "-k" && *it != "--keep") continue;
      if (it + 1 == args.end()) throw torma::orn::job_frame::JobUsageError("argument -k/--keep: expected one argument");
      keep_file_ = *(it + 1);
      args.erase(it, it + 2);
      break;
    }
    config_location_ = torma::orn::job_frame::parse_job_arguments(args);
    config_ = proto_bridge::parse_input_config(fetch(config_location_, "configuration"), config_location_);
  }

  void run() override {
    check_places();
    const v1::SourceConfig& source = config_.source_config();
    v1::ColumnCullingOutput result;
    const std::string pipeline_bytes = fetch(config_.quarn_pipeline_location(), "quarn_pipeline_location");
    if (!result.mutable_pipeline()->ParseFromString(pipeline_bytes)) {
      throw torma::common::ValueError(
          fmt::format("The pipeline at {} is not a Pipeline message", config_.quarn_pipeline_location()));
    }
    // The pipeline and the stored tables must be of one generation; the result carries it on.
    const std::string pipeline_where = "at " + config_.quarn_pipeline_location();
    const std::string generation = storage::check_pipeline_seal(result.pipeline(), pipeline_where);
    torma::engine::SQLContext context;
    const auto reading = torma::orn::recipe_apply_task::lock_stored_tables_for_reading(config_.env_config());
    const storage::GenerationRecord record =
        torma::orn::recipe_apply_task::register_stored_tables(context, config_.env_config());
    storage::require_same_generation(record.id, config_.env_config().temp_output_location(), generation,
                                     pipeline_where);
    if (storage::sha256_hex(pipeline_bytes) != record.pipeline_digest) {
      throw storage::GenerationError(fmt::format(
          "The pipeline {} is not the one that generation {} stored: run the creation job again", pipeline_where,
          record.id));
    }
    if (!keep_file_.empty()) {
      std::ifstream in(keep_file_);
      if (!in) throw torma::common::OSError(fmt::format("cannot read {}", keep_file_));
      std::vector<std::string> kept;
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) kept.push_back(line);
      }
      auto pipeline = proto_bridge::extract_legacy_pipeline(result.pipeline());
      pipeline.trim(kept);
      *result.mutable_pipeline() = proto_bridge::legacy_pipeline_to_proto(pipeline);
      storage::seal_pipeline(*result.mutable_pipeline(), generation);
    }
    // The relationship assessment reads the tables' relations, windows and formats from here;
    // a source's credentials come from the execution job's own configuration, never from here.
    *result.mutable_source_config() = proto_bridge::without_secrets(source);
    result.set_will_be_time_series(false);
    result.set_sampling_fraction(1.0);
    result.set_is_rqa_speedup(false);
    result.set_rqa_assessment_id(torma::orn::helpers::new_object_id());

    const std::string primary = source.primary_table_name().empty() ? PRIMARY : source.primary_table_name();
    const std::string primary_view = context.table_exists(sql_escape_string(primary)) ? primary : PRIMARY;
    result.set_primary_row_count(context.table(sql_escape_string(primary_view)).count());

    const Json relationships = proto_bridge::extract_legacy_relationships(source);
    const Json time_index = relationships.value("time_index", Json::object());
    const Json windows = proto_bridge::extract_legacy_fdw_definitions(source);
    for (const std::string& table : related_tables(relationships.value("foreign_keys", Json::object()))) {
      auto& entry = *result.add_relationships_config()->mutable_relationships();
      entry["joined_to"] = torma::common::pyjson::dumps(table);
      entry["hash"] = torma::common::pyjson::dumps(relationship_hash(primary + "->" + table));
      if (windows.contains(table) && windows[table].is_object() && windows[table].contains("FDWs")) {
        entry["feature_derivation_window"] = torma::common::pyjson::dumps(windows[table]["FDWs"]);
      }
      if (!time_index.contains(table) || !context.table_exists(sql_escape_string(table))) continue;
      const Json& index = time_index[table];
      const std::optional<std::string> index_format =
          index.size() > 1 && index[1].is_string() ? std::optional(index[1].get<std::string>()) : std::nullopt;
      const TimeValues times = time_values(context, table, index[0].get<std::string>(), index_format);
      if (times.times.empty()) continue;
      // The exploration summary's layout: min at 4, max at 6; the other statistics are not read.
      auto& info = (*result.mutable_secondary_eda_info())[table];
      for (int i = 0; i < 9; ++i) info.add_summary("null");
      info.set_summary(4, torma::common::pyjson::dumps(times.times.front()));
      info.set_summary(6, torma::common::pyjson::dumps(times.times.back()));
      info.set_summary_date_format(times.format);
    }
    if (!source.cutoff_date_col().empty() && context.table_exists(sql_escape_string(primary_view))) {
      const TimeValues cutoffs =
          time_values(context, primary_view, source.cutoff_date_col(),
                      declared_format(proto_bridge::extract_legacy_eda(source), primary, source.cutoff_date_col()));
      if (!cutoffs.times.empty()) {
        (*result.mutable_cutoff_eda_doc())["cutoff_fmt"] = cutoffs.format;
        (*result.mutable_cutoff_eda_doc())["upper_quartile_cutoff"] = cutoffs.times[(cutoffs.times.size() - 1) * 3 / 4];
      }
    }

    torma::common::TemporaryFile local;
    {
      std::ofstream out(local.path(), std::ios::binary | std::ios::trunc);
      out << proto_bridge::serialize_deterministic(result);
      if (!out.flush()) throw torma::common::OSError("cannot write the column-culling result");
    }
    if (config_.column_culling_results_location().empty()) {
      throw torma::common::ValueError("The configuration gives no column_culling_results_location");
    }
    storage::FileTransaction(config_.column_culling_results_location(), &config_.env_config(),
                             config_.env_config().process_id())
        .put(local.path(), true);
    std::cout << "column-culling result: " << config_.column_culling_results_location() << " ("
              << result.pipeline().output_columns_size() << " features kept, "
              << result.relationships_config_size() << " relationships, " << result.primary_row_count()
              << " primary rows)\n";
  }

  void save_results() override {}

 private:
  // Before anything is read or written: the result must not replace what the step reads nor a
  // stored object; what ended runs left beside it goes.
  void check_places() const {
    namespace job_frame = torma::orn::job_frame;
    std::vector<storage::Place> places = {{"column_culling_results_location",
                                           config_.column_culling_results_location(), storage::PlaceUse::WRITTEN},
                                          {"the file of --keep", keep_file_, storage::PlaceUse::READ}};
    for (auto& place : job_frame::input_places(config_, config_location_)) places.push_back(std::move(place));
    for (auto& place : job_frame::generation_places(config_, storage::PlaceUse::STORED))
      places.push_back(std::move(place));
    storage::check_places(places);
    job_frame::remove_leftovers_of_ended_runs(places);
  }

  v1::TormaORNInputConfig config_;
  std::string config_location_;
  std::string keep_file_;
};

}  // namespace

PASK_EXPORT_JOB(ColumnCullingJob)
