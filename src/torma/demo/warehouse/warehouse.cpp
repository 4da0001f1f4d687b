// `torma run torma.demo.warehouse -c <job configuration> --warehouse <folder> --write <file>
// [--host <host>] [--user <user>] [--database <database>]`: what a warehouse administrator and
// the platform do before a job runs in the push-down mode. It makes the account in <folder>
// (host "demo.warehouse.local" unless given) with one user ("DEMO") whose password is the
// setting TORMA_WAREHOUSE_PASSWORD, copies every secondary data source of the job (file kinds)
// as it reads into a table of one database (the project's name in upper case, else "DEMO"), and
// writes to <file> the same job with those sources as warehouse sources: their URL, table and
// user, the password stored ("enc:v1:...") under TORMA_CREDENTIAL_KEY, the push-down switch on,
// env_config.warehouse_location naming <folder>, and its result, dataset and sample locations
// given "_pushdown" before their extension. Neither the password nor the key is written or shown anywhere.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "pask/job.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyjson.h"
#include "torma/common/strings.h"
#include "torma/common/temporary_file.h"
#include "torma/datasource/datasource.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/job_frame/job_frame.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;
namespace storage = torma::orn::storage;
namespace proto_bridge = torma::orn::proto_bridge;
using torma::common::Json;
using torma::orn::job_frame::JobUsageError;

std::string fetch(const std::string& location) {
  torma::common::TemporaryFile local;
  storage::get_storage()->get(storage::parse_location(location).path, local.path());
  return local.read();
}

// "a/b.csv" -> "a/b_pushdown.csv"; empty stays empty.
std::string pushdown_location(const std::string& location) {
  if (location.empty()) return location;
  const fs::path path(location);
  return (path.parent_path() / (path.stem().string() + "_pushdown" + path.extension().string())).string();
}

std::string setting(const char* name, const char* why) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw torma::common::ValueError(fmt::format("Set {} to {}", name, why));
  return value;
}

class WarehouseJob : public pask::Job {
 public:
  explicit WarehouseJob(pask::Context context) : pask::Job(std::move(context)) {
    std::vector<std::string> args = this->context().args();
    struct Option {
      const char* name;
      std::string* value;
    };
    const std::vector<Option> options{{"--warehouse", &folder_}, {"--write", &written_},
                                      {"--host", &host_},        {"--user", &user_},
                                      {"--database", &database_}};
    for (const auto& option : options) {
      for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it != option.name) continue;
        if (it + 1 == args.end() || (it + 1)->starts_with("-")) {
          throw JobUsageError(fmt::format("argument {}: expected one argument", option.name));
        }
        *option.value = *(it + 1);
        args.erase(it, it + 2);
        break;
      }
    }
    if (folder_.empty()) throw JobUsageError("the following arguments are required: --warehouse");
    if (written_.empty()) throw JobUsageError("the following arguments are required: --write");
    const std::string location = torma::orn::job_frame::parse_job_arguments(args);
    config_ = proto_bridge::parse_input_config(fetch(location), location);
  }

  void run() override {
    const std::string password = setting("TORMA_WAREHOUSE_PASSWORD", "the password of the warehouse user");
    const torma::datasource::CredentialCipher cipher;  // TORMA_CREDENTIAL_KEY
    const v1::SourceConfig& source = config_.source_config();
    const std::string primary = source.primary_table_name().empty() ? "QV_PRIMARY_TABLE" : source.primary_table_name();
    if (database_.empty()) {
      database_ = source.project_name().empty() ? "DEMO" : torma::common::ascii_upper(source.project_name());
    }

    // Everything is checked before the warehouse is touched.
    const Json documents = proto_bridge::extract_legacy_config(source);
    std::size_t secondary = 0;
    for (const auto& [name, document] : documents.items()) {
      if (name == primary) continue;
      ++secondary;
      const std::string kind = document.value("type", "");
      if (kind != torma::common::DataSourceType::CSV && kind != torma::common::DataSourceType::PARQUET &&
          kind != torma::common::DataSourceType::ORC) {
        throw torma::common::ValueError(fmt::format(
            "The data source {} is of kind {}; only file sources (csv, parquet, orc) are moved into the warehouse", name,
            kind));
      }
    }
    if (secondary == 0) throw torma::common::ValueError("The job has no secondary data source to move into the warehouse");

    const std::string folder = storage::parse_location(folder_).path;
    fs::create_directories(folder);
    torma::datasource::AttachedWarehouse warehouse(cipher);
    warehouse.add_account(host_, folder);
    warehouse.add_user(host_, user_, password);
    warehouse.save_account(host_);

    torma::engine::SQLContext context;
    warehouse.create_database(context, host_, "\"" + database_ + "\"");
    const Json eda = proto_bridge::extract_legacy_eda(source);
    Json credentials = Json::object();
    credentials["password"] = cipher.encrypt(password);
    v1::TormaORNInputConfig pushdown = config_;
    std::vector<std::string> moved;
    for (const auto& [name, document] : documents.items()) {
      if (name == primary) continue;
      // The rows as the job itself reads them, so the job reads the same values from the
      // warehouse.
      auto reader = torma::datasource::InputDatasource::from_dict(document, name);
      const auto frame = reader->read({.sql_context = context, .eda_metadata = eda.value(name, Json())});
      Json write{{"sfURL", host_},
                 {"sfUser", user_},
                 {"sfPassword", password},
                 {"sfDatabase", "\"" + database_ + "\""},
                 {"dbtable", "\"" + name + "\""},
                 {"keep_column_case", "on"}};
      warehouse.write(context, frame, write, "overwrite");

      auto& entry = (*pushdown.mutable_source_config()->mutable_data_source_configs())[name];
      entry.set_type("jdbc");
      auto& config = *entry.mutable_config();
      config.clear();
      config["url"] = Json(fmt::format("jdbc:snowflake://{}/?db={}&schema=PUBLIC", host_, database_)).dump();
      config["dbtable"] = Json(name).dump();
      config["user"] = Json(user_).dump();
      config["credentials"] = credentials.dump();
      moved.push_back(name);
    }
    pushdown.mutable_source_config()->set_do_pushdown_join_filter(true);
    pushdown.mutable_env_config()->set_warehouse_location(folder_);
    pushdown.set_torma_orn_output_location(pushdown_location(config_.torma_orn_output_location()));
    pushdown.set_quarn_full_dataset_location(pushdown_location(config_.quarn_full_dataset_location()));
    pushdown.set_quarn_downsample_location(pushdown_location(config_.quarn_downsample_location()));

    torma::common::TemporaryFile local;
    {
      std::ofstream out(local.path(), std::ios::binary | std::ios::trunc);
      out << "# The job in the warehouse push-down mode, written by torma.demo.warehouse.\n"
          << proto_bridge::to_text_form(pushdown);
      if (!out.flush()) throw torma::common::OSError("cannot write the push-down configuration");
    }
    storage::get_storage()->put(local.path(), storage::parse_location(written_).path, true);
    std::cout << fmt::format("warehouse: {} (account {}, user {}, database {}: tables {})\n", folder_, host_, user_,
                             database_, fmt::join(moved, ", "))
              << fmt::format("push-down configuration: {}\n", written_);
  }

  void save_results() override {}

 private:
  v1::TormaORNInputConfig config_;
  std::string folder_;
  std::string written_;
  std::string host_ = "demo.warehouse.local";
  std::string user_ = "DEMO";
  std::string database_;
};

}  // namespace

PASK_EXPORT_JOB(WarehouseJob)
