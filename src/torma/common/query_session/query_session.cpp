#include "torma/common/strings.h"
#include "torma/common/query_session/query_session.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/input_auditor/input_auditor.h"
#include "torma/common/logging.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame.h"
#include "torma/engine/types.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::common {

namespace {

Logger& logger() { return get_logger("torma.common.query_session"); }

constexpr const char* kDefaultPrimary = "QV_PRIMARY_TABLE";

const Json& key_at(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) throw TypeError("a mapping was expected where " + pyrepr_str(key) + " is looked up");
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw KeyError(pyrepr_str(key));
  return *it;
}

Json entry_or_null(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) return nullptr;
  const auto it = mapping.find(key);
  return it == mapping.end() ? Json(nullptr) : *it;
}

// `metadata` with the format of the table's time index (`index`, the relationships' entry
// [column, format]) as that column's date format, where the metadata gives the column none: the
// time index is then read and checked as every declared date is.
Json with_time_index_format(const Json& metadata, const Json& index) {
  if (!index.is_array() || index.size() < 2 || !index[0].is_string() || !is_feature_a_date(index[1])) return metadata;
  const std::string column = index[0].get<std::string>();
  for (const auto& [declared, format] : declared_date_formats(metadata)) {
    if (declared == column) return metadata;
  }
  Json out = metadata.is_object() ? metadata : Json::object();
  Json& conversions = out["typeConvert"];
  if (!conversions.is_object()) conversions = Json::object();
  conversions[column] = index[1];
  return out;
}

const vex::RelationalSchema* schema_of(const pipeline::Pipeline* pipeline) {
  if (!pipeline || !pipeline->relational_schema) return nullptr;
  return dynamic_cast<const vex::RelationalSchema*>(pipeline->relational_schema.get());
}

// The Spark expression of a time-index column as a timestamp.
std::string timestamp_expr(const engine::DataFrame& frame, const std::string& column,
                           const std::optional<std::string>& python_format) {
  return date_column_timestamp_sql(sql_escape_string(column), frame.schema()[column].data_type.type_name(),
                                   convert_python_date_format(python_format));
}

// Seconds that surely cover one unit, whatever calendar the windows are counted in.
double unit_seconds_upper(const std::string& unit) {
  if (unit == TimeUnit::MONTH) return 31 * TimeUnitInSeconds::DAY;
  if (unit == TimeUnit::QUARTER) return 92 * TimeUnitInSeconds::DAY;
  if (unit == TimeUnit::YEAR) return 366 * TimeUnitInSeconds::DAY;
  return TimeUnitInSeconds::value(unit);
}

double pair_seconds(const Json& pair) {
  if (!pair.is_array() || pair.size() != 2) return 0;
  return std::abs(pair[0].get<double>()) * unit_seconds_upper(pair[1].get<std::string>());
}

}  // namespace

std::string view_name(const std::string& table_name) { return sql_escape_string(table_name); }

// ---- progress ----------------------------------------------------------------------------

void DatasetLoadProgressProxy::set_progress(double percent, const std::optional<std::string>& message) const {
  if (progress) progress->set_progress(ProgressState::LOAD_DATASETS, percent, message.value_or(""));
}

SparkProgressTracker::SparkProgressTracker(const DatasetLoadProgressProxy& progress, double progress_start,
                                           double progress_end, std::string message)
    : progress_(progress) {
  reset_progress(progress_start, progress_end, std::move(message));
}

SparkProgressTracker::~SparkProgressTracker() {
  try {
    close();
  } catch (...) {
  }
}

void SparkProgressTracker::reset_progress(double progress_start, double progress_end, std::string message) {
  close();
  end_ = progress_end;
  message_ = std::move(message);
  open_ = true;
  progress_.set_progress(progress_start, message_);
}

void SparkProgressTracker::close() {
  if (!open_) return;
  open_ = false;
  progress_.set_progress(end_, message_);
}

// ---- join keys ---------------------------------------------------------------------------

Json bi_directionalize_foreign_keys(const Json& foreign_keys) {
  Json result = Json::object();
  auto has = [&](const std::string& a, const std::string& b) {
    return result.contains(a) && result[a].contains(b);
  };
  for (const auto& [table, joined] : foreign_keys.items()) {
    for (const auto& [other, entries] : joined.items()) {
      if (!has(table, other)) result[table][other] = entries;
      if (!has(other, table)) {
        Json reversed = Json::array();
        for (const auto& e : entries) {
          reversed.push_back(Json{{"left_keys", key_at(e, "right_keys")}, {"right_keys", key_at(e, "left_keys")}});
        }
        result[other][table] = reversed;
      }
    }
  }
  return result;
}

JoinCasts detect_required_join_casts(const Json& eda_metadata, const Json& relationships,
                                     const std::string& primary_table_name) {
  const Json keys = bi_directionalize_foreign_keys(key_at(relationships, "foreign_keys"));
  std::map<std::string, std::map<std::string, std::string>> lookup;
  for (const auto& [table, metadata] : eda_metadata.items()) {
    const Json& fields = metadata.contains("output_data") ? metadata["output_data"] : metadata;
    const Json& columns = key_at(fields, "columns");
    const Json& var_types = key_at(fields, "var_types");
    auto& types = lookup[table];
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i >= var_types.size()) throw IndexError("list index out of range");
      const Json& entry = columns[i];
      const Json& name = entry.is_array() ? (entry.size() > 1 ? entry[1] : throw IndexError("list index out of range"))
                                          : key_at(entry, "name");
      types[name.get<std::string>()] = var_types[i].is_string() ? var_types[i].get<std::string>() : "";
    }
  }
  JoinCasts casts;
  auto key_types = [&](const std::string& table, const Json& key_list) {
    const auto t = lookup.find(table);
    if (t == lookup.end()) {
      throw KeyError(fmt::format("{}: the table has no exploration metadata (eda_metadata)", pyrepr_str(table)));
    }
    std::vector<std::string> out;
    for (const auto& k : key_list) {
      const std::string key = k.get<std::string>();
      if (casts[table].count(key)) {
        out.push_back("C");
      } else {
        const auto c = t->second.find(key);
        out.push_back(c == t->second.end() ? "" : c->second);
      }
    }
    return out;
  };
  std::function<void(const std::string&, const std::set<std::string>&)> traverse =
      [&](const std::string& current, const std::set<std::string>& processed) {
        if (!keys.contains(current)) return;
        for (const auto& [joined, key_sets] : keys[current].items()) {
          if (processed.count(joined)) continue;
          if (key_sets.empty()) throw IndexError("list index out of range");
          const Json& key_set = key_sets[0];
          const Json& left = key_at(key_set, "left_keys");
          const Json& right = key_at(key_set, "right_keys");
          const auto left_types = key_types(current, left);
          const auto right_types = key_types(joined, right);
          const std::size_t n = std::min(left_types.size(), right_types.size());
          for (std::size_t i = 0; i < n; ++i) {
            const bool mismatch = (left_types[i] == "C" && right_types[i] == "N") ||
                                  (left_types[i] == "N" && right_types[i] == "C");
            if (!mismatch) continue;
            if (left_types[i] == "N") {
              casts[current].insert(left[i].get<std::string>());
            } else {
              casts[joined].insert(right[i].get<std::string>());
            }
            traverse(primary_table_name, {primary_table_name});
            return;
          }
          std::set<std::string> updated = processed;
          updated.insert(joined);
          traverse(joined, updated);
        }
      };
  traverse(primary_table_name, {primary_table_name});
  JoinCasts result;
  for (auto& [table, columns] : casts) {
    if (!columns.empty()) result[table] = columns;
  }
  return result;
}

// ---- helpers the registration relies on ----------------------------------------------------

namespace {

// Column names the engine and the generated SQL can hold: non-empty and distinct regardless of
// case (Spark resolves names case-insensitively).
void verify_column_name_compatibility(const engine::DataFrame& frame, const std::string& table_name) {
  std::set<std::string> seen;
  for (const auto& name : frame.columns()) {
    if (name.empty()) throw InvalidColumnName(fmt::format("Table {} has a column without a name", table_name));
    if (!seen.insert(ascii_lower(name)).second) {
      throw InvalidColumnName(fmt::format("Table {} has the column {} more than once", table_name, name));
    }
  }
}

// Columns brought to the types the training data had: "N" numeric, "C" text.
engine::DataFrame handle_mismatched_type_conversions(engine::DataFrame frame, const Json& types) {
  for (const auto& [column, code] : types.items()) {
    if (!frame.schema().contains(column) || !code.is_string()) continue;
    const auto& type = frame.schema()[column].data_type;
    const bool numeric = type.type_name() == "DoubleType" || type.type_name() == "FloatType" ||
                         engine::is_integer_type(type.id) || type.type_name() == "DecimalType";
    const std::string name = sql_escape_string(frame.schema()[column].name);
    if (code == "N" && !numeric) {
      frame = frame.with_column(frame.schema()[column].name, "CAST(" + name + " AS DOUBLE)");
    } else if (code == "C" && type.type_name() != "StringType") {
      frame = frame.with_column(frame.schema()[column].name, "CAST(" + name + " AS STRING)");
    }
  }
  return frame;
}

// The table holds every column its exploration document declares (names compared as Spark
// resolves them, regardless of case): a declaration of a column it does not have (a misspelled
// name) would leave the real column undeclared.
void check_declared_columns(const engine::DataFrame& frame, const std::string& table_name,
                            const Json& table_eda_metadata) {
  const engine::FieldIndex fields(frame.schema());
  for (const auto& name : declared_column_names(table_eda_metadata)) {
    if (fields.contains(name)) continue;
    throw InvalidColumnName(fmt::format(
        fmt::runtime(gettext("The exploration document of table {0} declares the column {1}, which the table does not "
                             "have; its closest columns are {2}")),
        table_name, name, join_texts(closest_texts(name, frame.columns()), ", ")));
  }
  // A date format for a column the table lacks is a name mistyped: the column meant would be
  // read without its format.
  for (const auto& [name, format] : declared_date_formats(table_eda_metadata)) {
    if (fields.contains(name)) continue;
    throw InvalidColumnName(fmt::format(
        fmt::runtime(gettext("The typeConvert of table {0} gives the date format {1} to the column {2}, which the "
                             "table does not have; its closest columns are {3}")),
        table_name, format, name, join_texts(closest_texts(name, frame.columns()), ", ")));
  }
}

// Columns declared as numbers ("N") are read as numbers, as Spark's cast makes them: text (a
// placeholder such as "n/a", a late odd value among the numbers, the words a reader would take
// for booleans) becomes a number where it is one and NULL where it is not, and a truth value
// (Parquet's BOOLEAN) becomes 1 or 0. A text column whose every number is written as an integer
// becomes a 64-bit integer, as it would have been read without the other values; any other a
// double. A column in which no present value is a number, and a join key (`join_keys`) with a
// value that is not one, do not fit their declaration: that is an error naming a value as the
// table holds it. Date columns and columns of other kinds are left as they are.
engine::DataFrame handle_declared_numeric_conversions(const engine::DataFrame& df, const std::string& table_name,
                                                      const Json& table_eda_metadata,
                                                      const std::set<std::string>& join_keys) {
  const engine::FieldIndex types(df.schema());
  std::vector<std::string> columns;
  // One projection for all the conversions, each column in its place: one step per column
  // would nest a query per column, each bound again over every column.
  std::map<std::string, std::string> conversions;
  for (const auto& [column, kind] : declared_column_kinds(table_eda_metadata)) {
    if (kind != "N" || !types.contains(column)) continue;
    const auto& field = types[column];
    if (field.data_type.type_name() == "StringType") columns.push_back(field.name);
    if (field.data_type.type_name() == "BooleanType") {
      conversions[field.name] = fmt::format("CAST({0} AS BIGINT) AS {0}", sql_escape_string(field.name));
    }
  }
  if (columns.empty() && conversions.empty()) return df;
  // The counts of a few dozen columns per pass: the engine's planning of one aggregate query
  // grows with the square of its aggregates, which for thousands of columns outweighs reading
  // the table again.
  constexpr std::size_t columns_per_tally = 64;
  std::vector<long long> tallies;
  for (std::size_t first = 0; first < columns.size(); first += columns_per_tally) {
    std::vector<std::string> counts;
    for (std::size_t i = first; i < std::min(columns.size(), first + columns_per_tally); ++i) {
      const std::string name = sql_escape_string(columns[i]);
      counts.push_back(fmt::format("count({}) AS `values_{}`", name, i));
      counts.push_back(fmt::format("count(CAST({} AS DOUBLE)) AS `numbers_{}`", name, i));
      counts.push_back(fmt::format(
          "count(CASE WHEN CAST({0} AS BIGINT) IS NOT NULL AND regexp_extract(trim({0}), '^[+-]?[0-9]+$', 0) <> '' "
          "THEN 1 END) AS `integers_{1}`",
          name, i));
    }
    const engine::Frame tally = df.select_expr(counts).collect();
    for (std::size_t c = 0; c < tally.num_columns(); ++c) {
      const auto& series = tally.column(c);
      tallies.push_back(series.is_missing(0) ? 0LL : static_cast<long long>(series.at(0).as_int()));
    }
  }
  const auto count_at = [&](std::size_t position) { return tallies.at(position); };
  // The first value of the column that is present and no number, as the table holds it.
  const auto first_non_number = [&](const std::string& name) {
    const engine::Frame found =
        df.filter(fmt::format("{0} IS NOT NULL AND CAST({0} AS DOUBLE) IS NULL", name)).select_expr({name}).limit(1).collect();
    return found.num_rows() == 0 || found.column(0).is_missing(0) ? std::string() : found.column(0).at(0).as_string();
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const long long values = count_at(3 * i), numbers = count_at(3 * i + 1), integers = count_at(3 * i + 2);
    const std::string name = sql_escape_string(columns[i]);
    const bool key = std::any_of(join_keys.begin(), join_keys.end(),
                                 [&](const std::string& k) { return ascii_iequals(k, columns[i]); });
    if (values > 0 && numbers == 0) {
      throw InvalidDtype(fmt::format(
          fmt::runtime(gettext("Column {0} of table {1} is declared as a number (N), but none of its {2} values is a "
                               "number (one is {3}): declare it as a category (C) or a text (T), or correct its "
                               "values")),
          columns[i], table_name, values, pyrepr_str(first_non_number(name))));
    }
    if (key && values > numbers) {
      throw InvalidJoinKeyFormat(fmt::format(
          fmt::runtime(gettext("Join key {0} of table {1} is declared as a number (N), but {2} of its {3} values are "
                               "not numbers (one is {4}): declare the key as a category (C) in every table that "
                               "holds it, or correct its values")),
          columns[i], table_name, values - numbers, values, pyrepr_str(first_non_number(name))));
    }
    const bool integer = numbers > 0 && integers == numbers;
    conversions[columns[i]] = fmt::format("CAST({0} AS {1}) AS {0}", name, integer ? "BIGINT" : "DOUBLE");
    if (values > numbers) {
      logger().warning(fmt::format("Column {} of table {} is declared as a number (N): {} of its {} values are not "
                                   "numbers and are read as missing",
                                   columns[i], table_name, values - numbers, values));
    }
  }
  std::vector<std::string> items;
  for (const auto& field : df.schema().fields) {
    const auto converted = conversions.find(field.name);
    items.push_back(converted == conversions.end() ? sql_escape_string(field.name) : converted->second);
  }
  return df.select_expr(items);
}

// The columns of each table that its relationships join on, by table name.
std::map<std::string, std::set<std::string>> join_keys_by_table(const Json& relationships) {
  std::map<std::string, std::set<std::string>> keys;
  const Json foreign_keys = entry_or_null(relationships, "foreign_keys");
  if (!foreign_keys.is_object()) return keys;
  const auto add = [&](const std::string& table, const Json& entry, const char* side) {
    const Json names = entry_or_null(entry, side);
    if (!names.is_array()) return;
    for (const auto& name : names)
      if (name.is_string()) keys[table].insert(name.get<std::string>());
  };
  for (const auto& [table, joined] : foreign_keys.items()) {
    if (!joined.is_object()) continue;
    for (const auto& [other, entries] : joined.items()) {
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        add(table, entry, "left_keys");
        add(other, entry, "right_keys");
      }
    }
  }
  return keys;
}

// Every table the relationships name is a data source: the name of one that is not (a typing
// mistake, a table left out of the sources) is refused with the names of the sources.
void check_related_tables(const Json& relationships, const Json& datasource_config) {
  const Json foreign_keys = entry_or_null(relationships, "foreign_keys");
  if (!foreign_keys.is_object() || !datasource_config.is_object()) return;
  const auto check = [&](const std::string& table, const std::string& where) {
    if (datasource_config.contains(table)) return;
    std::vector<std::string> sources;
    for (const auto& [name, _] : datasource_config.items()) sources.push_back(name);
    throw InvalidTableName(fmt::format(
        fmt::runtime(gettext("{0} names the table {1}, which is not a data source: the data sources are {2}")), where,
        pyrepr_str(table), join_texts(sources, ", ")));
  };
  for (const auto& [table, joined] : foreign_keys.items()) {
    check(table, fmt::format("relationships.foreign_keys['{}']", table));
    if (!joined.is_object()) continue;
    for (const auto& [other, _] : joined.items()) check(other, fmt::format("relationships.foreign_keys['{}']", table));
  }
}

// The primary view gains the row-index column (ids stable once the view is cached).
void add_row_index(const engine::SQLContext& context, const std::string& table_name, const std::string& row_idx_col) {
  const auto frame = context.table(view_name(table_name));
  context.create_or_replace_temp_view(view_name(table_name),
                                      frame.with_column(row_idx_col, "monotonically_increasing_id()"));
}

}  // namespace

// ---- construction and lifecycle ------------------------------------------------------------

std::shared_ptr<orn::SessionSource> SparkSQLContext::default_session_source() {
  static const auto source = std::make_shared<orn::LocalSessionSource>();
  return source;
}

namespace {

std::shared_ptr<engine::SparkSession> open_session(const Json& datasource_config, SparkSQLContextArgs& args,
                                                   Json& spark_config) {
  const int threads = args.n_jobs.value_or(0) != 0 ? *args.n_jobs : cpu_count();
  int sources = datasource_config.is_object() ? static_cast<int>(datasource_config.size())
                                              : throw TypeError("The data-source configuration must be a mapping");
  if (args.is_batch_job) ++sources;
  orn::SessionRequest request;
  request.spark_config = spark_config.is_null() ? nullptr : &spark_config;
  request.master = args.master;
  request.n_jobs = args.n_jobs;
  request.num_partitions = threads * sources;
  request.low_latency = args.low_latency;
  request.additional_spark_config = args.additional_spark_config.is_null() ? nullptr : &args.additional_spark_config;
  auto source = args.session_source ? args.session_source : SparkSQLContext::default_session_source();
  return source->get_spark_session(request);
}

}  // namespace

SparkSQLContext::SparkSQLContext(Json datasource_config, SparkSQLContextArgs args)
    : _initial_datasource_config(std::move(datasource_config)),
      eda_metadata(std::move(args.eda_metadata)),
      spark_config(std::move(args.spark_config)),
      row_idx_col(args.row_idx_col),
      master(args.master),
      n_jobs(args.n_jobs),
      is_low_latency(args.low_latency),
      primary_table_name(args.primary_table_name && !args.primary_table_name->empty() ? *args.primary_table_name
                                                                                      : kDefaultPrimary),
      spark_session(open_session(_initial_datasource_config, args, spark_config)),
      sql_context(spark_session->sql_context()) {
  spark_session->set_log_level("ERROR");
  sql_context.clear_cache();
  const auto partitions = spark_session->conf_get("spark.sql.shuffle.partitions");
  num_partitions = partitions ? std::stoi(*partitions) : 0;
  do_pushdown_join_filter = args.do_pushdown_join_filter;
  push_down_write_config = std::move(args.push_down_write_config);
  pushdown_temp_primary_table_name = "_TMP_VESTREL_" + object_id();
  gateway_ = std::move(args.gateway);
  if (do_pushdown_join_filter) {
    auto g = gateway();
    if (!g) throw datasource::GatewayError("No warehouse connection is configured for the push-down mode");
    g->enable_pushdown(sql_context);
    _initial_datasource_config = validate_and_convert_config_to_snowflake(_initial_datasource_config);
  }
}

SparkSQLContext::~SparkSQLContext() {
  *self_ = nullptr;
  for (const auto& handle : frame_handles_) datasource::release_frame(handle);
}

std::shared_ptr<datasource::WarehouseGateway> SparkSQLContext::gateway() const {
  return gateway_ ? gateway_ : datasource::warehouse_gateway();
}

engine::SQLContext SparkSQLContext::create_new_session() const { return spark_session->new_sql_context(); }

void SparkSQLContext::cleanup() {
  drop_temp_snowflake_primary_table();
  for (auto& callback : stop_callbacks) {
    try {
      callback();
    } catch (const ConnectionRefusedError&) {
      // A reader whose far side is already gone: nothing left to release.
      logger().exception("Error when stopping the Spark Context");
    }
  }
  for (const auto& handle : frame_handles_) datasource::release_frame(handle);
  frame_handles_.clear();
}

// ---- reading -------------------------------------------------------------------------------

engine::DataFrame SparkSQLContext::read_datasource(const Json& datasource, const Json& eda_metadata_entry,
                                                   bool has_repartition, const std::string& table_name,
                                                   int num_partition) {
  const int partitions = num_partition != 0 ? num_partition : num_partitions;
  try {
    auto reader = datasource::InputDatasource::from_dict(datasource, table_name);
    datasource::ReadOptions options{sql_context, eda_metadata_entry, has_repartition, partitions, spark_session, gateway()};
    auto frame = reader->read(options);
    for (auto& callback : reader->stop_callbacks) stop_callbacks.push_back(std::move(callback));
    return frame;
  } catch (datasource::GatewayError& e) {
    const std::string java = e.java_exception().value_or("");
    e.traceback = format_traceback(std::current_exception()) + (java.empty() ? "" : "\n" + java);
    std::string message = gettext("An error occurred when loading the dataset %s.");
    message.replace(message.find("%s"), 2, table_name);
    std::optional<std::string> url, query;
    if (datasource.is_object() && datasource.value("type", Json()) == "jdbc") {
      const auto colon = e.traceback.find(": ");
      const std::string description = colon == std::string::npos ? e.traceback : e.traceback.substr(colon + 2);
      std::string hint;
      if (description.find("No suitable driver found for jdbc:snowflake") != std::string::npos) {
        hint = gettext("Please ensure that the Snowflake JDBC driver verison >= 3.6.0.");
      } else if (description.find("No suitable driver found") != std::string::npos) {
        hint = gettext("Please ensure that the JDBC driver is compatible with Java >= 1.8.");
      } else {
        hint = gettext("It is possible that the database is not reachable at the moment.");
      }
      message += " " + hint;
      const Json config = entry_or_null(datasource, "config");
      if (const Json u = entry_or_null(config, "url"); u.is_string()) url = datasource::redact_url(u.get<std::string>());
      if (const Json q = entry_or_null(config, "query"); q.is_string()) query = q.get<std::string>();
    }
    if (e.java_exception()) message += "\n\n(" + java.substr(0, java.find('\n')) + ")";
    throw DatasetReadError(message, std::current_exception(), url, query);
  } catch (const DatasetReadError&) {
    throw;
  } catch (const std::exception& e) {
    // Keep the cause and say which data set failed.
    std::string message = gettext("An error occurred when loading the dataset %s.");
    message.replace(message.find("%s"), 2, table_name);
    throw DatasetReadError(message + " (" + e.what() + ")", std::current_exception());
  }
}

// ---- conversions ---------------------------------------------------------------------------

engine::DataFrame SparkSQLContext::handle_date_conversions(const engine::DataFrame& df, const pipeline::Pipeline* pipeline,
                                                           const std::string& table_name, const Json& table_eda_metadata,
                                                           bool skip_timestamp_transform) {
  if (skip_timestamp_transform || !truthy(table_eda_metadata) || table_name == primary_table_name) return df;
  if (table_eda_metadata.is_object() && !table_eda_metadata.contains("typeConvert")) {
    throw KeyError(fmt::format("'typeConvert': the exploration metadata of {} has no date formats", table_name));
  }
  const Json& conversions = key_at(table_eda_metadata, "typeConvert");
  const auto* schema = schema_of(pipeline);
  if (!schema || !schema->tables->contains(table_name)) return df;
  const auto& columns = *schema->tables->at(table_name)->columns;
  const engine::StructType types = df.schema();
  engine::DataFrame frame = df;
  for (const auto& field : types.fields) {
    const auto found = columns.find(field.name);
    if (found == columns.end() || !found->second || found->second->dtype != QVTormaType::DATETIME) continue;
    const std::string name = sql_escape_string(field.name);
    if (field.data_type.type_name() != "TimestampType") {
      const Json entry = entry_or_null(conversions, field.name);
      if (is_feature_a_date(entry)) {
        frame = frame.with_column(field.name, date_column_timestamp_sql(name, field.data_type.type_name(),
                                                                        convert_python_date_format(entry.get<std::string>())));
      }
    }
    const Json& metadata = *found->second->metadata;
    const Json casts = entry_or_null(metadata, "casts");
    const bool render = casts.is_array() && std::find(casts.begin(), casts.end(), Json("date_format")) != casts.end();
    if (render) {
      const Json& pattern = key_at(metadata, "date_format");
      frame = frame.with_column(field.name, "date_format(" + name + ", " + spark_string_literal(pattern.get<std::string>()) + ")");
    }
  }
  return frame;
}

void SparkSQLContext::check_declared_dates(const engine::DataFrame& df, const std::string& table_name,
                                           const Json& table_eda_metadata) const {
  struct Declared {
    std::string column, format, unread;
  };
  std::vector<Declared> declared;
  const engine::StructType types = df.schema();
  std::vector<std::string> counts{"count(*) AS n"};
  for (const auto& [column, format] : declared_date_formats(table_eda_metadata)) {
    if (!types.contains(column)) continue;
    const std::string type = types[column].data_type.type_name();
    if (type == "TimestampType" || type == "TimestampNTZType" || type == "DateType") continue;
    const std::string name = sql_escape_string(types[column].name);
    // The same reading as every role of the column makes (date_column_timestamp_sql).
    const std::string read = date_column_timestamp_sql(name, type, convert_python_date_format(format));
    declared.push_back({types[column].name, format,
                        fmt::format("trim(CAST({} AS STRING)) <> '' AND {} IS NULL", name, read)});
    counts.push_back(fmt::format("count(CASE WHEN {} THEN 1 END) AS unread_{}", declared.back().unread, declared.size()));
  }
  if (declared.empty()) return;
  const engine::Frame found = df.select_expr(counts).collect();
  const std::int64_t rows = found.column(0).at(0).as_int();
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const std::int64_t unread = found.column(i + 1).at(0).as_int();
    if (unread == 0) continue;
    const Declared& d = declared[i];
    const engine::Frame first = df.filter(d.unread).select({sql_escape_string(d.column)}).limit(1).collect();
    const std::string value = engine::py_str(first.column(0).at(0));
    const Json index = entry_or_null(time_index, table_name);
    if (index.is_array() && !index.empty() && index[0] == d.column) {
      const std::string message = time_index_format_message(table_name, value, d.column, d.format);
      logger().error(message);
      throw InvalidTimeIndexFormat(message);
    }
    const std::string message = pyformat_percent(
        gettext("Date format not correct in table %s. Found invalid value %s in column %s. expecting format as %s "
                "(%s of the table's %s rows hold a value that this format does not read whole)"),
        {table_name, value, d.column, d.format, unread, rows});
    logger().error(message);
    throw InvalidArgumentError(message);
  }
}

engine::DataFrame SparkSQLContext::handle_join_key_conversions(const engine::DataFrame& df, const std::string& table_name) {
  const auto it = required_join_casts.find(table_name);
  if (it == required_join_casts.end()) return df;
  engine::DataFrame frame = df;
  for (const auto& column : it->second) {
    const auto& field = frame.schema()[column];
    const std::string name = sql_escape_string(field.name);
    if (engine::is_integer_type(field.data_type.id)) {
      frame = frame.with_column(field.name, "CAST(" + name + " AS STRING)");
      continue;
    }
    // Whole within NumPy's default tolerances of allclose(v, floor(v), equal_nan=True); a
    // missing value or one that is no number passes.
    const std::string v = "CAST(" + name + " AS DOUBLE)";
    const std::string whole = fmt::format(
        "({0} IS NULL OR isnan({0}) OR {0} = floor({0}) OR abs({0} - floor({0})) <= 1e-8 + 1e-5 * abs(floor({0})))", v);
    if (frame.filter("NOT " + whole).limit(1).count() > 0) {
      throw InvalidJoinKeyFormat(fmt::format(
          "Detected fractional decimal values in join key '{}' of '{}', this key cannot be joined with a Numeric type column.",
          column, table_name));
    }
    // The whole number the check compared with, as 64-bit text; a value that is no number keeps
    // its own text instead of becoming null.
    frame = frame.with_column(
        field.name, fmt::format("CASE WHEN {0} IS NULL OR isnan({0}) OR isinf({0}) THEN CAST({1} AS STRING) "
                                "ELSE CAST(CAST(floor({0}) AS BIGINT) AS STRING) END",
                                v, name));
  }
  return frame;
}

Json& SparkSQLContext::_exclude_eda_metadata_of_non_required_columns(Json& metadata, const Json& required_colnames) {
  auto required = [&](const Json& name) {
    return std::find(required_colnames.begin(), required_colnames.end(), name) != required_colnames.end();
  };
  const Json columns = metadata.value("columns", Json::array());
  const Json var_types = metadata.value("var_types", Json::array());
  const Json conversions = metadata.value("typeConvert", Json::object());
  Json new_columns = Json::array(), new_types = Json::array(), new_conversions = Json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Json& entry = columns[i];
    const Json name = entry.is_array() ? (entry.size() > 1 ? entry[1] : throw IndexError("list index out of range"))
                                       : entry.value("name", Json());
    if (!required(name)) continue;
    new_columns.push_back(entry);
    if (!var_types.empty()) {
      if (i >= var_types.size()) throw IndexError("list index out of range");
      new_types.push_back(var_types[i]);
    }
  }
  for (const auto& [k, v] : conversions.items()) {
    if (required(Json(k))) new_conversions[k] = v;
  }
  metadata["columns"] = new_columns;
  metadata["var_types"] = new_types;
  metadata["typeConvert"] = new_conversions;
  return metadata;
}

// ---- registration --------------------------------------------------------------------------

void SparkSQLContext::register_table(const std::string& table_name, const Json& datasource,
                                     const RegisterOptions& options) {
  const bool has_repartition = table_name != primary_table_name;
  Json metadata = nullptr;
  bool from_context = false;
  if (options.table_eda_metadata) {
    metadata = *options.table_eda_metadata;
  } else if (truthy(eda_metadata)) {
    metadata = entry_or_null(eda_metadata, table_name);
    from_context = !metadata.is_null();
  }
  if (truthy(metadata) && datasource.value("type", Json()) == DataSourceType::ROWS) {
    const Json& col_names = key_at(key_at(datasource, "config"), "col_names");
    _exclude_eda_metadata_of_non_required_columns(metadata, col_names);
    if (from_context) eda_metadata[table_name] = metadata;
  }
  if (table_name == kDefaultPrimary && metadata.is_null()) {
    throw AssertionFailure(fmt::format("the primary table {} has no exploration metadata (eda_metadata)", table_name));
  }
  std::pair<Json, Json> signature{datasource, metadata};
  const std::string escaped = view_name(table_name);
  const bool primary_with_index = table_name == primary_table_name && row_idx_col && !row_idx_col->empty();
  if (options.low_latency) sql_context = spark_session->new_sql_context();
  // A source identical to one read before (same document, same metadata) is not read again;
  // its own conversions (dates, join keys, training types) are still made, from what was read,
  // since they depend on the table and not on the source.
  std::optional<engine::DataFrame> already_read;
  if (!primary_with_index && !options.low_latency && !do_pushdown_join_filter) {
    const auto same = std::find(_created_datasources.begin(), _created_datasources.end(), signature);
    if (same != _created_datasources.end()) {
      already_read = _created_reads[static_cast<std::size_t>(same - _created_datasources.begin())];
    }
  }
  static const std::regex local_master(R"(^local(\[\d+])?$)");
  std::string stripped = master;
  stripped.erase(0, stripped.find_first_not_of(" \t\n\r\f\v"));
  stripped.erase(stripped.find_last_not_of(" \t\n\r\f\v") + 1);
  const int partitions =
      std::regex_match(stripped, local_master) && datasource.value("type", Json()) == DataSourceType::CSV ? 1 : 0;
  const engine::DataFrame read = already_read ? *already_read : [&] {
    const Json dated = with_time_index_format(metadata, entry_or_null(time_index, table_name));
    engine::DataFrame frame = read_datasource(datasource, dated, has_repartition, table_name, partitions);
    verify_column_name_compatibility(frame, table_name);
    // A time index the table does not have: its column would be read without the format the
    // relationships give it, whichever job reads the table.
    if (const Json index = entry_or_null(time_index, table_name); !index.is_null())
      check_relationship_columns(frame.columns(), table_name, index, Relationships::TIME_INDEX);
    // Two sources are not held to their documents' names: a frame made by a query or handed
    // over by a caller, which may be described by more columns than it selects, and new rows
    // to score, which need not carry the columns the stored pipeline does not read (the
    // target; the scoring job checks the column it reads the prediction point from).
    const bool frame_source = datasource.value("type", Json()) == DataSourceType::DATAFRAME;
    if (!frame_source && !(scoring_new_rows_ && table_name == primary_table_name))
      check_declared_columns(frame, table_name, metadata);
    const auto keys = declared_join_keys_.find(table_name);
    frame = handle_declared_numeric_conversions(frame, table_name, metadata,
                                                keys == declared_join_keys_.end() ? std::set<std::string>() : keys->second);
    if (!options.skip_timestamp_transform) check_declared_dates(frame, table_name, dated);
    return frame;
  }();
  engine::DataFrame frame = handle_date_conversions(read, options.pipeline, table_name, metadata, options.skip_timestamp_transform);
  frame = handle_join_key_conversions(frame, table_name);
  if (truthy(options.training_eda_metadata) && table_name != primary_table_name) {
    frame = handle_mismatched_type_conversions(frame, get_eda_types_from_metadata_exclude_dates(options.training_eda_metadata));
  }
  sql_context.create_or_replace_temp_view(escaped, frame);
  if (primary_with_index && !options.low_latency) {
    add_row_index(sql_context, primary_table_name, *row_idx_col);
    sql_context.cache_table(escaped);
  }
  if (already_read) return;  // a second view of a source already recorded
  _created_datasources.push_back(std::move(signature));
  _created_table_names.push_back(escaped);
  _created_reads.push_back(read);
}

void SparkSQLContext::register_spark_table(const std::string& table_name, const Json& datasource,
                                           const pipeline::Pipeline* pipeline) {
  datasource::SparkSourceDict::check(datasource);
  const Json& config = key_at(datasource, "config");
  const std::string query = key_at(config, "query").get<std::string>();
  const Json& inputs = key_at(config, "input_datasources");
  const Json feature_list = entry_or_null(datasource, "feature_list");
  Json output_metadata = nullptr, input_metadata = nullptr;
  if (truthy(eda_metadata)) {
    const Json entry = entry_or_null(eda_metadata, table_name);
    if (truthy(entry)) {
      output_metadata = key_at(entry, "output_data");
      input_metadata = key_at(entry, "input_datasources");
    }
  }
  for (const auto& [name, document] : inputs.items()) {
    RegisterOptions input_options;
    const Json own = truthy(input_metadata) ? entry_or_null(input_metadata, name) : Json(nullptr);
    if (!own.is_null()) input_options.table_eda_metadata = own;
    input_options.skip_timestamp_transform = true;
    register_table(name, document, input_options);
  }
  const engine::DataFrame frame = sql_context.sql(query);
  const std::string handle = datasource::register_frame(frame);
  frame_handles_.push_back(handle);
  const Json result{{"type", DataSourceType::DATAFRAME}, {"config", {{"dataframe", handle}}}, {"feature_list", feature_list}};
  RegisterOptions result_options;
  if (!output_metadata.is_null()) result_options.table_eda_metadata = output_metadata;
  result_options.pipeline = pipeline;
  register_table(table_name, result, result_options);
}

void SparkSQLContext::add_dummy_feature_to_registered_table(const std::string& table_name) {
  if (table_name == primary_table_name && row_idx_col && !row_idx_col->empty()) return;
  const auto frame = sql_context.table(view_name(table_name));
  sql_context.create_or_replace_temp_view(view_name(table_name),
                                          frame.with_column(std::string(QVTormaSpecial::TORMA_DUMMY), "1"));
}

// ---- loading -------------------------------------------------------------------------------

engine::SQLContext SparkSQLContext::get_sql_context(const GetSQLContextArgs& args) {
  spark_session->add_stop_callback([self = self_] {
    if (*self) (*self)->cleanup();
  });
  if (_initial_datasource_config.empty()) return sql_context;
  std::shared_ptr<const pipeline::Pipeline> pipeline = args.pipeline;
  if (!pipeline && !args.pipeline_dict.is_null()) {
    pipeline = std::make_shared<pipeline::Pipeline>(pipeline::Pipeline::from_dict(args.pipeline_dict));
  }
  const double progress_step = (args.progress_end - args.progress_start) / static_cast<double>(_initial_datasource_config.size());
  double lower = args.progress_start;
  double next_progress = args.progress_start + progress_step;
  const DatasetLoadProgressProxy proxy(args.progress);
  scoring_new_rows_ = args.is_prediction;
  if (truthy(args.relationships)) {
    check_related_tables(args.relationships, _initial_datasource_config);
    declared_join_keys_ = join_keys_by_table(args.relationships);
  }
  if (truthy(args.relationships) && truthy(eda_metadata)) {
    required_join_casts = detect_required_join_casts(eda_metadata, args.relationships, primary_table_name);
  }
  time_index = args.relationships.is_object() ? entry_or_null(args.relationships, "time_index") : Json(nullptr);
  {
    SparkProgressTracker tracker(proxy, args.progress_start, args.progress_start, "Loading datasets");
    std::vector<std::string> names;
    for (const auto& [name, _] : _initial_datasource_config.items()) names.push_back(name);
    auto is_not_spark = [&](const std::string& n) {
      return _initial_datasource_config[n].value("type", Json()) != DataSourceType::SPARK;
    };
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return std::make_pair(is_not_spark(a), a) < std::make_pair(is_not_spark(b), b);
    });
    if (do_pushdown_join_filter) {
      RegisterOptions primary_options;
      primary_options.pipeline = pipeline.get();
      register_table(primary_table_name, key_at(_initial_datasource_config, primary_table_name), primary_options);
      const engine::DataFrame held = sql_context.table(view_name(primary_table_name));
      register_push_down_join_tables(args.relationships, args.is_relationship_quality_assessment,
                                     {&tracker, progress_step, args.progress_start, args.progress_end}, pipeline.get());
      sql_context.create_or_replace_temp_view(view_name(primary_table_name), held);
      sql_context.cache_table(view_name(primary_table_name));
    } else {
      // The sources after the first start what of their reads can run beside the reads before
      // them (the sniffs of CSV files); a source that cannot even start fails when it is read.
      for (std::size_t i = 1; i < names.size(); ++i) {
        const Json& datasource = _initial_datasource_config[names[i]];
        if (datasource.value("type", Json()) == DataSourceType::SPARK) continue;
        try {
          datasource::ReadOptions options{sql_context, nullptr, false, 0, spark_session, nullptr};
          datasource::InputDatasource::from_dict(datasource, names[i])->prefetch(options);
        } catch (const std::exception&) {
        }
      }
      for (const auto& name : names) {
        const Json& datasource = _initial_datasource_config[name];
        if (args.progress) tracker.reset_progress(lower, next_progress, "Loading dataset " + name);
        if (datasource.value("type", Json()) == DataSourceType::SPARK) {
          register_spark_table(name, datasource);
        } else {
          RegisterOptions options;
          options.pipeline = pipeline.get();
          if (truthy(args.training_eda_metadata)) options.training_eda_metadata = entry_or_null(args.training_eda_metadata, name);
          register_table(name, datasource, options);
        }
        if (args.is_relationship_quality_assessment) add_dummy_feature_to_registered_table(name);
        lower = next_progress;
        next_progress = std::min(next_progress + progress_step, args.progress_end);
      }
    }
  }
  if (pipeline && truthy(args.secondary_sources)) {
    const Json additional = entry_or_null(pipeline->metadata, pipeline::Pipeline::ADDITIONAL_LOOKUP_JOINS_GENERATED);
    if (is_low_latency && !truthy(additional) && !do_pushdown_join_filter) {
      apply_low_latency_push_down_join_key_filter(sql_context, *pipeline, primary_table_name);
    }
    apply_push_down_predicate(sql_context, *pipeline, args.cutoff_format, args.secondary_sources, primary_table_name);
  }
  Json local_extras = Json::object();
  Json& extras = args.logging_extras && truthy(*args.logging_extras) ? *args.logging_extras : local_extras;
  extras["is_relationship_quality_assessment"] = args.is_relationship_quality_assessment;
  extras["is_snowflake_push_down_enabled"] = do_pushdown_join_filter;
  extras["is_low_latency"] = is_low_latency;
  logger().info("TORMA SQL context initiated", extras);
  proxy.set_progress(args.progress_end, std::string("Completed"));
  return sql_context;
}

// ---- filters -------------------------------------------------------------------------------

void apply_push_down_predicate(const engine::SQLContext& sql_context, const pipeline::Pipeline& torma_pipeline,
                               const std::optional<std::string>& cutoff_format, const Json& secondary_sources,
                               const std::string& primary_table_name,
                               const std::function<void(const TimeIndexFilterInput&)>& filter) {
  TimeIndexFilterInput input{sql_context, primary_table_name, torma_pipeline.cutoff, cutoff_format, secondary_sources};
  const auto* schema = schema_of(&torma_pipeline);
  auto pair = [](const vex::Duration& d) { return Json::array({d.duration(), d.time_unit()}); };
  for (const auto& [name, source] : secondary_sources.items()) {
    if (!schema || !schema->tables->contains(name)) {
      input.pushdown_meta[name] = false;
      continue;
    }
    const auto& table = *schema->tables->at(name);
    if (table.time_index && !table.time_index->empty()) input.time_index[name] = key_at(source, "time_index");
    if (table.metadata->contains("pushdown_flag")) {
      input.pushdown_meta[name] = (*table.metadata)["pushdown_flag"];
      if (truthy((*table.metadata)["pushdown_flag"])) input.pushdown_enabled = true;
    } else {
      input.pushdown_meta[name] = false;
    }
    if (table.fdw_windows && !table.fdw_windows->empty()) {
      Json definition{{"FDWs", Json::array()}};
      for (const auto& w : *table.fdw_windows) definition["FDWs"].push_back(pair(w));
      if (const auto* gaps = std::get_if<vex::GapList>(&table.bhg)) {
        if (!gaps->empty()) {
          Json list = Json::array();
          for (const auto& g : *gaps) list.push_back(g ? pair(*g) : Json(nullptr));
          definition["BHG"] = list;
        }
      } else if (const auto* gap = std::get_if<vex::Duration>(&table.bhg)) {
        definition["BHG"] = pair(*gap);
      }
      input.fdw_definitions[name] = definition;
    } else {
      input.fdw_definitions[name] = nullptr;
    }
    if (table.cutoff_rounding) input.cutoff_rounding[name] = pair(*table.cutoff_rounding);
  }
  filter(input);
}

void push_down_time_index_filter(const TimeIndexFilterInput& input) {
  if (!input.cutoff || input.time_index.empty()) return;
  const auto& context = input.sql_context;
  if (!context.table_exists(view_name(input.primary_table_name))) return;
  const auto primary = context.table(view_name(input.primary_table_name));
  if (!primary.schema().contains(*input.cutoff)) return;
  const std::string cutoff = timestamp_expr(primary, *input.cutoff, input.cutoff_format);
  for (const auto& [table, index] : input.time_index.items()) {
    if (!index.is_array() || index.empty() || !index[0].is_string()) continue;
    if (!context.table_exists(view_name(table))) continue;
    const auto view = context.table(view_name(table));
    const std::string column = index[0].get<std::string>();
    if (!view.schema().contains(column)) continue;
    const std::optional<std::string> format =
        index.size() > 1 && index[1].is_string() ? std::optional<std::string>(index[1].get<std::string>()) : std::nullopt;
    // The earliest row a prediction point can reach, in seconds before the earliest point:
    // known only when every use of the table has a window.
    std::optional<double> reach;
    const Json definition = entry_or_null(input.fdw_definitions, table);
    if (definition.is_object() && truthy(entry_or_null(definition, "FDWs"))) {
      double windows = 0, gaps = 0;
      for (const auto& w : definition["FDWs"]) windows = std::max(windows, pair_seconds(w));
      const Json bhg = entry_or_null(definition, "BHG");
      if (bhg.is_array() && !bhg.empty() && bhg[0].is_array()) {
        for (const auto& g : bhg) gaps = std::max(gaps, pair_seconds(g));
      } else if (bhg.is_array()) {
        gaps = pair_seconds(bhg);
      }
      reach = windows + gaps + pair_seconds(entry_or_null(input.cutoff_rounding, table));
    }
    const long long reach_seconds = reach ? static_cast<long long>(std::ceil(*reach)) + 1 : 0;
    const auto bounds = primary
                            .select_expr({fmt::format("max({}) AS `__torma_hi`", cutoff),
                                          fmt::format("min({}) - INTERVAL {} SECONDS AS `__torma_lo`", cutoff, reach_seconds)})
                            .cache()
                            .alias("__torma_bounds");
    const std::string ts = timestamp_expr(view, column, format);
    std::string condition =
        fmt::format("__torma_bounds.`__torma_hi` IS NULL OR {0} IS NULL OR ({0} <= __torma_bounds.`__torma_hi`", ts);
    if (reach) condition += fmt::format(" AND {} >= __torma_bounds.`__torma_lo`", ts);
    condition += ")";
    context.create_or_replace_temp_view(view_name(table), view.alias("__torma_t").join_expr(bounds, condition, "left_semi"));
  }
}

void apply_low_latency_push_down_join_key_filter(const engine::SQLContext& sql_context,
                                                 const pipeline::Pipeline& torma_pipeline,
                                                 const std::string& primary_view) {
  const auto* schema = schema_of(&torma_pipeline);
  if (!schema) return;
  const auto& tables = *schema->tables;
  const std::string primary_key(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  std::set<std::string> processed{primary_key};
  auto columns_are_original = [&](const std::vector<std::string>& keys, const std::string& table) {
    for (const auto& k : keys) {
      if (!tables.at(table)->columns->at(k)->is_original()) return false;
    }
    return true;
  };
  std::function<void(const std::string&)> traverse = [&](const std::string& current) {
    for (const auto& [neighbour, relationships] : *tables.at(current)->foreign_keys) {
      if (relationships.size() > 1 || processed.count(neighbour)) continue;
      if (relationships.size() == 1) {
        const auto& rel = **relationships.begin();
        const auto& left = *rel.left_keys;
        const auto& right = *rel.right_keys;
        if (columns_are_original(left, current) && columns_are_original(right, neighbour)) {
          const std::string parent_view = current == primary_key ? primary_view : current;
          const auto parent = sql_context.table(view_name(parent_view));
          auto frame = sql_context.table(view_name(neighbour));
          // Each key column on its own against its partner's values: a semi-join with the
          // parent's distinct values (no value list is spliced into the query).
          for (std::size_t i = 0; i < right.size() && i < left.size(); ++i) {
            const auto values = parent.select({sql_escape_string(left[i])}).distinct().alias("__torma_keys");
            frame = frame.alias("__torma_n").join_expr(
                values, fmt::format("__torma_n.{} = __torma_keys.{}", sql_escape_string(right[i]), sql_escape_string(left[i])),
                "left_semi");
          }
          sql_context.create_or_replace_temp_view(view_name(neighbour), frame);
          sql_context.cache_table(view_name(neighbour));
        }
      }
      processed.insert(current);
      traverse(neighbour);
    }
  };
  if (tables.contains(primary_key)) traverse(primary_key);
}

}  // namespace torma::common
