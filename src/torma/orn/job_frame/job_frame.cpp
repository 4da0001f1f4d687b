#include "torma/orn/job_frame/job_frame.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/common/redact.h"
#include "torma/common/temporary_file.h"
#include "torma/datasource/datasource.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/generation.h"
#include "torma/orn/common/storage/storage.h"

namespace torma::orn::job_frame {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUsage = "usage: torma run <module> -c CONFIG_FILE";

[[noreturn]] void usage_error(const std::string& reason) {
  throw JobUsageError(fmt::format("{}\nerror: {}", kUsage, reason));
}

using common::TemporaryFile;

common::Json decode_document(const std::string& text, const char* field) {
  try {
    return common::pyjson::loads(text);
  } catch (const common::Error& error) {
    throw common::ValueError(fmt::format("The configuration's {} is not a JSON document: {}", field, error.message()));
  }
}

}  // namespace

std::string parse_job_arguments(const std::vector<std::string>& job_args) {
  std::optional<std::string> location;
  for (std::size_t i = 0; i < job_args.size(); ++i) {
    const std::string& word = job_args[i];
    if (word == "-c" || word == "--config-file") {
      // As argparse reads it: a word that starts with "-" is another option, not the location.
      if (i + 1 >= job_args.size() || (job_args[i + 1].size() > 1 && job_args[i + 1].front() == '-'))
        usage_error("argument -c/--config-file: expected one argument");
      location = job_args[++i];
    } else if (word.rfind("--config-file=", 0) == 0) {
      location = word.substr(std::string_view("--config-file=").size());
    } else if (word.size() > 2 && word.rfind("-c", 0) == 0) {
      location = word.substr(word[2] == '=' ? 3 : 2);
    } else {
      usage_error(fmt::format("unrecognized arguments: {}", word));
    }
  }
  if (!location) usage_error("the following arguments are required: -c/--config-file");
  return *location;
}

api::ServiceSettings service_settings(const v1::TormaORNInputConfig& config) {
  const auto& env = config.env_config();
  api::ServiceSettings settings;
  settings.base_url = env.api_base_url();
  settings.token = env.api_token();
  if (!env.service_record_location().empty()) {
    settings.record_path = storage::parse_location(env.service_record_location()).path;
  } else if (!config.torma_orn_output_location().empty()) {
    settings.record_path =
        fs::path(storage::parse_location(config.torma_orn_output_location()).path).parent_path() /
        "service_requests.jsonl";
  }
  return settings;
}

std::vector<StoredPlace> configured_places(const v1::TormaORNInputConfig& config) {
  std::vector<StoredPlace> places = {
      {"quarn_pipeline_location", config.quarn_pipeline_location()},
      {"quarn_downsample_location", config.quarn_downsample_location()},
      {"quarn_full_dataset_location", config.quarn_full_dataset_location()},
      {"column_culling_results_location", config.column_culling_results_location()},
      {"service_record_location", config.env_config().service_record_location()},
  };
  std::erase_if(places, [](const StoredPlace& place) { return place.location.empty(); });
  return places;
}

std::vector<storage::Place> input_places(const v1::TormaORNInputConfig& config, const std::string& config_location) {
  std::vector<storage::Place> places = {{"the configuration file", config_location, storage::PlaceUse::READ}};
  for (const auto& [name, path] : datasource::local_paths(proto_bridge::extract_legacy_config(config.source_config())))
    places.push_back({fmt::format("the file of data source {}", name), path, storage::PlaceUse::READ});
  return places;
}

std::vector<storage::Place> generation_places(const v1::TormaORNInputConfig& config, storage::PlaceUse use) {
  std::vector<storage::Place> places;
  if (!config.quarn_pipeline_location().empty()) {
    places.push_back({"quarn_pipeline_location", config.quarn_pipeline_location(), use});
    places.push_back({"the pipeline's JSON copy", config.quarn_pipeline_location() + "_original.json", use});
  }
  places.push_back({"quarn_downsample_location", config.quarn_downsample_location(), use});
  const std::string& home = config.env_config().temp_output_location();
  if (!home.empty()) {
    const fs::path folder = storage::local_place(home);
    places.push_back({"the index file of the stored tables", (folder / "table_map.json").string(), use});
    places.push_back(
        {"the generation record of the stored tables", (folder / storage::GENERATION_RECORD_FILE).string(), use});
    places.push_back({"temp_output_location", home, use, true});
  }
  return places;
}

std::vector<storage::Place> result_places(const v1::TormaORNInputConfig& config) {
  std::vector<storage::Place> places = {
      {"torma_orn_output_location", config.torma_orn_output_location(), storage::PlaceUse::WRITTEN}};
  const api::ServiceSettings services = service_settings(config);
  if (services.base_url.empty() && !services.record_path.empty()) {
    places.push_back({config.env_config().service_record_location().empty() ? "the service record beside the result"
                                                                              : "service_record_location",
                      services.record_path, storage::PlaceUse::WRITTEN});
  }
  return places;
}

void remove_leftovers_of_ended_runs(const std::vector<storage::Place>& places) {
  common::remove_temporary_files_of_ended_processes();
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (!error) storage::remove_leftovers_of_ended_processes(temporary);
  for (const storage::Place& place : places) {
    if (place.use != storage::PlaceUse::WRITTEN || place.tables_home || place.location.empty()) continue;
    try {
      const fs::path target = storage::local_place(place.location);
      storage::remove_leftovers_of_ended_processes(target.parent_path(), target.filename().string());
    } catch (const common::Error&) {
      // A location that names no local place has nothing beside it.
    }
  }
}

namespace {

// The path of a local location with its existing part resolved (links followed), for messages;
// the location itself when it names none.
fs::path shown_place(const std::string& location) {
  try {
    std::error_code error;
    const fs::path path = storage::local_place(location);
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path : resolved;
  } catch (const common::Error&) {
    return location;
  }
}

}  // namespace

void upload_result(const v1::TormaORNInputConfig& config, const v1::TormaORNOutput& output,
                   const std::vector<StoredPlace>& others) {
  std::vector<storage::Place> places;
  for (const StoredPlace& other : others)
    places.push_back({other.what, other.location, storage::PlaceUse::STORED, other.tables_home});
  if (const auto holder = storage::place_taken(places, config.torma_orn_output_location())) {
    throw common::InvalidArgumentError(
        fmt::format("The result message is not uploaded: torma_orn_output_location ({}) is the place of {}, "
                    "which it would overwrite",
                    shown_place(config.torma_orn_output_location()).string(), *holder));
  }
  TemporaryFile file;
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out << proto_bridge::serialize_deterministic(output);
    out.close();
    if (!out) throw common::OSError("cannot write the job's result message");
  }
  storage::FileTransaction(config.torma_orn_output_location(), &config.env_config(), config.env_config().process_id())
      .put(file.path(), true);
}

v1::Error error_message(const std::exception_ptr& error) {
  v1::Error result;
  v1::Error* message = &result;
  try {
    std::rethrow_exception(error);
  } catch (const common::Error& e) {
    // The message says what caused it, as the job's last line does.
    message->set_message(common::redact_credentials(e.message() + common::causes_text(error)));
    message->set_details(fmt::format("<class '{}'>", e.qualified_kind()));
  } catch (const std::exception& e) {
    message->set_message(common::redact_credentials(e.what()));
    message->set_details("<class 'Exception'>");
  } catch (...) {
    message->set_message("unknown error");
    message->set_details("<class 'Exception'>");
  }
  message->set_stacktrace(common::redact_credentials(common::format_traceback(error)));
  return result;
}

void upload_error_result(const v1::TormaORNInputConfig& config, const std::exception_ptr& error,
                         const std::vector<StoredPlace>& others) {
  v1::TormaORNOutput output;
  *output.mutable_error() = error_message(error);
  // The trace, frames and the whole failed statement included, is for whoever debugs the job;
  // the user reads the one line the host prints at the end.
  if (common::get_logger("").is_enabled_for(common::DEBUG)) std::cerr << output.error().stacktrace() << std::flush;
  upload_result(config, output, others);
}

JobFrame::JobFrame(pask::Context context) : pask::Job(std::move(context)) {
  config_location_ = parse_job_arguments(this->context().args());
  config_object_ = extract_torma_orn_input_config(config_location_);
  // From here on the result location is known: a failed start is uploaded as the result.
  try {
    pid = config_object_.env_config().process_id();
    original_request = decode_document(config_object_.original_request(), "original_request");
    request = decode_document(config_object_.request(), "request");
    const api::ServiceSettings services = service_settings(config_object_);
    time_tracker = std::make_unique<time_tracker::TimeTracker>(pid, user().id());
    project_service = std::make_unique<project_service::ProjectService>(services, pid, user().id());
    torma_service = std::make_unique<formula_desk::FormulaDesk>(
        user().id(), config_object_.source_config().torma_recipe_id(), services);
    if (!request.is_object())
      throw common::KeyError(fmt::format("'command': the configuration's request must be a JSON object, not {} {}",
                                         request.is_array() ? "an" : "a", request.type_name()));
    if (!request.contains("command")) throw common::KeyError("'command'");
    const std::string command = request["command"].is_string() ? request["command"].get<std::string>()
                                                                : common::pyjson::dumps(request["command"]);
    progress = std::make_shared<progress::TormaProxyProgress>(
        std::make_shared<progress::Progress>(services, pid, user().id(), command));
  } catch (...) {
    const auto error = std::current_exception();
    if (!config_object_.torma_orn_output_location().empty()) {
      try {
        // The job's own objects are not known before it is built: the configuration's are.
        upload_error_result(config_object_, error, configured_places(config_object_));
      } catch (const std::exception& upload) {
        std::cerr << "torma: the error result could not be uploaded: "
                  << common::redact_credentials(upload.what()) << "\n";
      }
    }
    std::rethrow_exception(error);
  }
}

v1::TormaORNInputConfig JobFrame::extract_torma_orn_input_config(const std::string& location) {
  auto [storage, url] = storage::get_default_storage_with_url(location);
  TemporaryFile file;
  std::string path = url.path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  storage->get(path, file.path());
  return proto_bridge::parse_input_config(file.read(), url.path);
}

void JobFrame::run() {
  std::string language = user().language();
  if (language.empty()) language = common::i18n_config().at("default_language").get<std::string>();
  common::install_language(language);
  // Before anything is read or written: an output that would replace another place is refused.
  const std::vector<storage::Place> places = _places();
  storage::check_places(places);
  if (!places.empty()) remove_leftovers_of_ended_runs(places);
  results_ = _run(config_object_);
}

std::vector<storage::Place> JobFrame::_places() const { return {}; }

std::optional<v1::Success> JobFrame::_run(const v1::TormaORNInputConfig&) { return std::nullopt; }

std::vector<StoredPlace> JobFrame::_stored_places() const { return configured_places(config_object_); }

std::vector<StoredPlace> JobFrame::result_others() const {
  std::vector<StoredPlace> others = _stored_places();
  std::vector<storage::Place> places;
  try {
    places = _places();
  } catch (const common::Error&) {
    // A configuration whose places cannot be told failed the job already; what it names is kept.
  }
  for (const storage::Place& place : places) {
    if (place.what != "torma_orn_output_location") others.push_back({place.what, place.location, place.tables_home});
  }
  return others;
}

void JobFrame::save_results() {
  if (const auto& error = error_in_flight()) {
    // The job's failure is what the host reports; a result that cannot be uploaded besides is
    // said here, as for a job that fails to start.
    try {
      upload_error_result(config_object_, error, result_others());
    } catch (const std::exception& upload) {
      std::cerr << "torma: the error result could not be uploaded: " << common::redact_credentials(upload.what())
                << "\n";
      throw;
    }
    return;
  }
  v1::TormaORNOutput output;
  if (results_) {
    *output.mutable_success() = *results_;
  } else {
    // A job step that returned nothing: reported as an empty success, as nothing failed.
    output.mutable_success();
  }
  upload_result(config_object_, output, result_others());
}

}  // namespace torma::orn::job_frame
