#pragma once
// The job's SQL context: reads every data source of the job's configuration, registers each as
// a temporary view under its escaped table name, converts date columns and join keys, and cuts
// secondary tables down (time-index filter, low-latency key filter, and the warehouse
// push-down mode, which copies the primary table into the warehouse and semi-joins the
// secondary tables along the relationships).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/datasource/datasource.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/session_source/session_source.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"

namespace torma::vex {
class RelationalSchema;
}

namespace torma::common {

// A stop callback whose far side refused the connection: logged and passed over by cleanup.
TORMA_DECLARE_ERROR(ConnectionRefusedError, OSError, "ConnectionRefusedError");

using JoinCasts = std::map<std::string, std::set<std::string>>;

// The identity, as given to a flat map over one-column rows.
inline const Json& _lambda_flatmap(const Json& x) { return x; }

// Every relationship of a "foreign_keys" mapping in both directions (first listing wins;
// reversed entries hold only "left_keys" and "right_keys"; a self-relation is stored once).
Json bi_directionalize_foreign_keys(const Json& foreign_keys);

// The numeric join-key columns that must become text, per table, so that no compared key
// position pairs a numeric with a categorical column.
JoinCasts detect_required_join_casts(const Json& eda_metadata, const Json& relationships,
                                     const std::string& primary_table_name);

// Forwards progress to the job's progress object under the state LOAD_DATASETS.
class DatasetLoadProgressProxy {
 public:
  explicit DatasetLoadProgressProxy(vex::ProgressReporter* progress) : progress(progress) {}
  void set_progress(double percent, const std::optional<std::string>& message = std::nullopt) const;
  vex::ProgressReporter* progress;
};

// Reports the engine work of a step between two percentages: the start when a range opens, its
// end when the next range opens or the scope closes.
class SparkProgressTracker {
 public:
  SparkProgressTracker(const DatasetLoadProgressProxy& progress, double progress_start, double progress_end,
                       std::string message);
  ~SparkProgressTracker();
  SparkProgressTracker(const SparkProgressTracker&) = delete;
  SparkProgressTracker& operator=(const SparkProgressTracker&) = delete;
  void reset_progress(double progress_start, double progress_end, std::string message);
  // Reports the end of the current range now (also done by the destructor, once).
  void close();

 private:
  const DatasetLoadProgressProxy& progress_;
  double end_ = 0;
  std::string message_;
  bool open_ = false;
};

// What the time-index filter is given (one entry per visited secondary table).
struct TimeIndexFilterInput {
  engine::SQLContext sql_context;
  std::string primary_table_name = "QV_PRIMARY_TABLE";
  std::optional<std::string> cutoff;
  std::optional<std::string> cutoff_format;
  Json secondary_sources = Json::object();
  Json pushdown_meta = Json::object();      // table -> flag
  Json time_index = Json::object();         // table -> [column, date format?]
  Json fdw_definitions = Json::object();    // table -> {"FDWs": [[d, u]...], "BHG": ...} or null
  bool pushdown_enabled = false;
  Json cutoff_rounding = Json::object();    // table -> [d, u]
};

// Restricts each time-indexed secondary view to the rows some prediction point can reach:
// rows after the latest prediction point go, and, for a table whose every use has a window, so
// do rows older than the earliest prediction point less its largest windows, gaps and rounding.
// Rows whose time index is missing or does not parse are kept. Features are unchanged.
void push_down_time_index_filter(const TimeIndexFilterInput& input);

// Builds the filter's input from the pipeline and calls `filter` (push_down_time_index_filter
// by default) once.
void apply_push_down_predicate(
    const engine::SQLContext& sql_context, const pipeline::Pipeline& torma_pipeline,
    const std::optional<std::string>& cutoff_format, const Json& secondary_sources,
    const std::string& primary_table_name = "QV_PRIMARY_TABLE",
    const std::function<void(const TimeIndexFilterInput&)>& filter = push_down_time_index_filter);

// Low-latency runs: each secondary table reached through original-column keys keeps only the
// rows whose keys occur in its parent's current view. `primary_view` is the primary table's
// registered name.
void apply_low_latency_push_down_join_key_filter(const engine::SQLContext& sql_context,
                                                 const pipeline::Pipeline& torma_pipeline,
                                                 const std::string& primary_view = "QV_PRIMARY_TABLE");

struct SparkSQLContextArgs {
  Json eda_metadata = nullptr;
  Json spark_config = nullptr;
  std::optional<std::string> row_idx_col;
  std::string master = "local";
  std::optional<int> n_jobs;
  std::optional<std::string> primary_table_name;
  bool is_batch_job = false;
  bool do_pushdown_join_filter = false;
  Json push_down_write_config = nullptr;
  bool low_latency = false;
  Json additional_spark_config = nullptr;
  std::shared_ptr<orn::SessionSource> session_source;          // null: the shared local source
  std::shared_ptr<datasource::WarehouseGateway> gateway;        // null: the process's warehouse
};

struct GetSQLContextArgs {
  vex::ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_end = 100;
  // A pipeline record, or its dict form in `pipeline_dict`.
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  Json pipeline_dict = nullptr;
  std::optional<std::string> cutoff_format;
  Json secondary_sources = nullptr;
  Json relationships = nullptr;
  bool is_relationship_quality_assessment = false;
  Json training_eda_metadata = nullptr;
  Json* logging_extras = nullptr;
  // The primary table holds new rows to score with a stored pipeline.
  bool is_prediction = false;
};

struct RegisterTableOptions {
  std::optional<Json> table_eda_metadata;  // none: from the context
  bool low_latency = false;
  const pipeline::Pipeline* pipeline = nullptr;
  bool skip_timestamp_transform = false;
  Json training_eda_metadata = nullptr;
};

class SparkSQLContext {
 public:
  using RegisterOptions = RegisterTableOptions;
  explicit SparkSQLContext(Json datasource_config, SparkSQLContextArgs args = {});
  ~SparkSQLContext();
  SparkSQLContext(const SparkSQLContext&) = delete;
  SparkSQLContext& operator=(const SparkSQLContext&) = delete;

  // The shared default session source.
  static std::shared_ptr<orn::SessionSource> default_session_source();

  engine::SQLContext get_sql_context(const GetSQLContextArgs& args = {});

  // A new SQL context over the same session with its own views (nothing of this one changes).
  engine::SQLContext create_new_session() const;
  // Drops the transient warehouse table (push-down mode), then runs the readers' stop callbacks.
  void cleanup();

  Json validate_and_convert_config_to_snowflake(const Json& initial_datasource_config);
  void handle_snowflake_write_config_authentication(Json& sf_options);
  std::string _decrypt_cred_field(const std::string& field);
  void drop_temp_snowflake_primary_table();
  void push_down_primary_table();

  void register_table(const std::string& table_name, const Json& datasource, const RegisterOptions& options = RegisterOptions());
  void register_spark_table(const std::string& table_name, const Json& datasource,
                            const pipeline::Pipeline* pipeline = nullptr);
  struct ProgressTrackerVariables {
    SparkProgressTracker* tracker;
    double progress_step;
    double progress_start;
    double progress_end;
  };
  void register_push_down_join_tables(const Json& relationships, bool is_relationship_quality_assessment,
                                      const ProgressTrackerVariables& progress_tracker_variables,
                                      const pipeline::Pipeline* pipeline = nullptr);
  engine::DataFrame read_datasource(const Json& datasource, const Json& eda_metadata, bool has_repartition,
                                    const std::string& table_name, int num_partition = 0);
  void add_dummy_feature_to_registered_table(const std::string& table_name);
  engine::DataFrame handle_date_conversions(const engine::DataFrame& df, const pipeline::Pipeline* pipeline,
                                            const std::string& table_name, const Json& table_eda_metadata,
                                            bool skip_timestamp_transform);
  engine::DataFrame handle_join_key_conversions(const engine::DataFrame& df, const std::string& table_name);
  // Every date column that `table_eda_metadata` declares and `df` holds as text or as a number
  // must read with its declared format in each of its present values (a blank text is
  // missing): the first table of a value that does not read ends the load, with an error that
  // names the table, the column, the format, the first such value as the source holds it and
  // how many rows hold one; a table's time index (`time_index`, from the relationships) with
  // the time index's own message. A column stored as a date or a timestamp is taken as it is.
  void check_declared_dates(const engine::DataFrame& df, const std::string& table_name,
                            const Json& table_eda_metadata) const;
  static Json& _exclude_eda_metadata_of_non_required_columns(Json& eda_metadata, const Json& required_colnames);

  // Attributes, in the order the constructor sets them.
  std::vector<std::pair<Json, Json>> _created_datasources;
  std::vector<std::string> _created_table_names;
  // What was read for each recorded source (before the table's own conversions), so that an
  // identical source is read once and converted per table.
  std::vector<engine::DataFrame> _created_reads;
  JoinCasts required_join_casts;
  // The columns each table is joined on (its relationships' keys), by table name.
  std::map<std::string, std::set<std::string>> declared_join_keys_;
  bool scoring_new_rows_ = false;  // the primary table holds new rows to score
  // The relationships' time index (table name to [column, format]) of the current load.
  Json time_index = Json::object();
  std::vector<std::function<void()>> stop_callbacks;
  Json _initial_datasource_config;
  Json eda_metadata;
  Json spark_config;
  std::optional<std::string> row_idx_col;
  std::string master;
  std::optional<int> n_jobs;
  bool is_low_latency = false;
  std::string primary_table_name;
  std::shared_ptr<engine::SparkSession> spark_session;
  engine::SQLContext sql_context;
  int num_partitions = 0;
  bool do_pushdown_join_filter = false;
  Json push_down_write_config;
  std::string pushdown_temp_primary_table_name;

 private:
  std::shared_ptr<datasource::WarehouseGateway> gateway() const;
  std::shared_ptr<datasource::WarehouseGateway> gateway_;
  std::vector<std::string> frame_handles_;  // handles made for query results, released at cleanup
  // What the session's stop callbacks reach this context through; cleared when it goes.
  std::shared_ptr<SparkSQLContext*> self_ = std::make_shared<SparkSQLContext*>(this);
};

// The name of a view's table as escaped for Spark SQL (the registered view names).
std::string view_name(const std::string& table_name);

// The connector-option rewrite every converted warehouse source gets: database, schema and
// table names double-quoted (embedded quotes doubled) so the warehouse keeps their case.
void snowflake_double_quotify_config(Json& options);

}  // namespace torma::common
