#include "torma/orn/engine_keeper/engine_keeper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/phase_times.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/common/redact.h"
#include "torma/datasource/warehouse.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/common/storage/storage.h"
#include "torma/orn/service/project_service/project_service.h"
#include "torma/orn/session_source/session_source.h"

namespace torma::orn::engine_keeper {
namespace {

using common::Json;

common::Logger& logger() { return common::get_logger("torma.orn.engine_keeper"); }

std::unique_ptr<common::SparkSQLContext> create_spark_sql_context_helper(Json datasource_config,
                                                                         common::SparkSQLContextArgs args) {
  return std::make_unique<common::SparkSQLContext>(std::move(datasource_config), std::move(args));
}

Json log_extras(const std::optional<std::string>& pid) {
  Json extras = Json::object();
  extras["pid"] = pid ? Json(*pid) : Json();
  return extras;
}

}  // namespace

Json get_spark_config(const v1::SourceConfig& source_config) {
  Json config = Json::object();
  config["spark.app.name"] =
      source_config.project_name().empty() ? std::string("TORMA") : fmt::format("TORMA-{}", source_config.project_name());
  config["spark.sql.legacy.timeParserPolicy"] = "LEGACY";
  return config;
}

std::optional<std::string> get_cutoff_format(const v1::SourceConfig& source_config,
                                             const std::optional<std::string>& cutoff_date_col) {
  if (!cutoff_date_col || cutoff_date_col->empty()) return std::nullopt;
  const Json map = common::pyjson::loads(source_config.primary_table_type_convert_map());
  if (!map.is_object() || !map.contains(*cutoff_date_col))
    throw common::KeyError(common::pyrepr_str(*cutoff_date_col));
  const Json& format = map[*cutoff_date_col];
  if (format.is_null()) return std::nullopt;
  return format.is_string() ? format.get<std::string>() : common::pyjson::dumps(format);
}

void shutdown_spark(const std::shared_ptr<engine::SparkSession>& session) {
  if (session) session->stop();
}

namespace {

// The primary table must be one of the data sources: under any other name its rows would be
// read as a secondary table's and the pipeline would have no prediction rows of its own.
void check_primary_table_name(const v1::SourceConfig& source_config) {
  const auto& sources = source_config.data_source_configs();
  const std::string& name = source_config.primary_table_name();
  if (sources.empty() || name.empty() || sources.contains(name)) return;
  std::vector<std::string> names;
  for (const auto& [source, config] : sources) names.push_back(source);
  std::sort(names.begin(), names.end());
  throw common::InvalidArgumentError(fmt::format(
      "primary_table_name {} names no data source: data_source_configs holds {}", common::pyrepr_str(name),
      fmt::join(names, ", ")));
}

// The warehouse the configuration names for the push-down mode; without one, the process's
// own (none unless a host installed one).
std::shared_ptr<datasource::WarehouseGateway> configured_warehouse(const v1::TormaORNInputConfig& config) {
  const std::string& location = config.env_config().warehouse_location();
  if (location.empty()) {
    if (!datasource::warehouse_gateway()) {
      throw common::ValueError(
          "The push-down mode (source_config.do_pushdown_join_filter) needs a warehouse: "
          "env_config.warehouse_location names none");
    }
    return nullptr;
  }
  try {
    return datasource::AttachedWarehouse::open_folder(storage::parse_location(location).path);
  } catch (const common::DatasetReadError& error) {
    throw common::DatasetReadError(fmt::format("{} (env_config.warehouse_location)", error.what()));
  }
}

// The job's SQL-context object on a distributed session source.
std::unique_ptr<common::SparkSQLContext> open_context_helper(const EngineKeeperArgs& args) {
  if (!args.config) throw common::ValueError("EngineKeeper needs the job's configuration");
  const v1::SourceConfig& source_config = args.config->source_config();
  check_primary_table_name(source_config);

  common::SparkSQLContextArgs context_args;
  context_args.eda_metadata = proto_bridge::extract_legacy_eda(source_config);
  context_args.spark_config = get_spark_config(source_config);
  if (!source_config.row_idx_col().empty()) context_args.row_idx_col = source_config.row_idx_col();
  context_args.is_batch_job = args.is_batch_job;
  context_args.primary_table_name = source_config.primary_table_name();
  context_args.do_pushdown_join_filter = source_config.do_pushdown_join_filter();
  context_args.push_down_write_config = proto_bridge::extract_legacy_push_down_write_config(source_config);
  context_args.additional_spark_config = args.additional_spark_config;
  context_args.session_source = std::make_shared<orn::DistributedSessionSource>();
  if (source_config.do_pushdown_join_filter()) context_args.gateway = configured_warehouse(*args.config);
  return create_spark_sql_context_helper(proto_bridge::extract_legacy_config(source_config), std::move(context_args));
}

}  // namespace

// The context starts as the session's own one (a default context would open a database of its
// own only to be replaced) and becomes the one with the data sources below.
EngineKeeper::EngineKeeper(const EngineKeeperArgs& args)
    : context_helper(open_context_helper(args)), sql_context(context_helper->sql_context) {
  const v1::SourceConfig& source_config = args.config->source_config();

  // From here the keeper owns a running session: whatever fails below stops it first.
  try {
    if (args.progress) args.progress->set_progress("", 0, "");

    std::shared_ptr<const pipeline::Pipeline> torma_pipeline = args.torma_pipeline;
    if (!torma_pipeline && !args.torma_pipeline_dict.is_null())
      torma_pipeline = std::make_shared<pipeline::Pipeline>(pipeline::Pipeline::from_dict(args.torma_pipeline_dict));

    common::GetSQLContextArgs request;
    if (torma_pipeline) {
      request.cutoff_format = get_cutoff_format(source_config, torma_pipeline->cutoff);
      Json secondary_sources = proto_bridge::get_secondary_source_metadata(source_config);
      std::vector<std::string> unused;
      const Json tables =
          torma_pipeline->relational_schema ? torma_pipeline->relational_schema->to_dict()["tables"] : Json::object();
      for (const auto& [name, source] : secondary_sources.items())
        if (!tables.contains(name)) unused.push_back(name);
      for (const auto& name : unused) secondary_sources.erase(name);
      request.secondary_sources = std::move(secondary_sources);
    }
    Json training_eda_metadata;
    if (args.is_prediction) {
      if (!args.project_service) throw common::ValueError("A prediction needs the project service");
      training_eda_metadata = args.project_service->get_training_metadata();
    }

    Json extras = log_extras(args.pid);
    request.progress = args.progress;
    request.progress_start = args.progress_start;
    request.progress_end = args.progress_end;
    request.pipeline = torma_pipeline;
    request.is_relationship_quality_assessment = args.is_relationship_quality_assessment;
    request.training_eda_metadata = std::move(training_eda_metadata);
    request.is_prediction = args.is_prediction;
    request.logging_extras = &extras;
    try {
      request.relationships = proto_bridge::extract_legacy_relationships(source_config);
      const common::PhaseTimer timer("engine start-up: loading the data sources");
      sql_context = context_helper->get_sql_context(request);
    } catch (const common::DatasetReadError& error) {
      Json fields = log_extras(args.pid);
      if (error.original_exception()) fields["original_traceback"] = common::redact_credentials(error.original_traceback());
      if (error.jdbc_url()) fields["jdbc_url"] = common::redact_credentials(*error.jdbc_url());
      if (error.jdbc_query()) fields["jdbc_query"] = *error.jdbc_query();
      logger().exception("Error occurred while creating sql context", fields);
      throw;
    } catch (const std::exception&) {
      logger().exception("Error occurred while creating sql context", log_extras(args.pid));
      std::throw_with_nested(fault_types::VestrelError("An error occurred during Quarn setup"));
    }
  } catch (...) {
    // The error that ended start-up is the one to report: a failing clean-up (the warehouse
    // refusing the same credentials again, say) is logged, not raised in its place.
    try {
      stop();
    } catch (const std::exception& error) {
      logger().error(fmt::format("Stopping the SQL context failed: {}", common::redact_credentials(error.what())));
    }
    throw;
  }
}

EngineKeeper::~EngineKeeper() {
  try {
    stop();
  } catch (const std::exception& error) {
    logger().error(fmt::format("Stopping the SQL context failed: {}", common::redact_credentials(error.what())));
  }
}

void EngineKeeper::stop() {
  if (_called_from_test || stopped_ || !context_helper) return;
  stopped_ = true;
  context_helper->cleanup();
  shutdown_spark(context_helper->spark_session);
}

}  // namespace torma::orn::engine_keeper
