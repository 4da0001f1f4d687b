// The warehouse push-down mode: converting JDBC warehouse sources into connector sources, the
// connector's authentication options, the transient copy of the primary table and the
// semi-joined registration of the secondary tables.
#include <regex>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/query_session/query_session.h"
#include "torma/common/utils.h"
#include "torma/engine/translator.h"

namespace torma::common {

namespace {

const std::vector<std::pair<std::string, std::string>>& params_mapping() {
  static const std::vector<std::pair<std::string, std::string>> mapping{
      {"warehouse", "sfWarehouse"}, {"db", "sfDatabase"},       {"schema", "sfSchema"},
      {"user", "sfUser"},           {"password", "sfPassword"}, {"dbtable", "dbtable"},
      {"query", "query"},           {"role", "sfRole"},         {"credentials", "sfCredentials"}};
  return mapping;
}

const std::string* mapped(const std::string& key) {
  for (const auto& [from, to] : params_mapping()) {
    if (from == key) return &to;
  }
  return nullptr;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

const Json& lookup(const Json& mapping, const char* key) {
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw KeyError(fmt::format("'{}'", key));
  return *it;
}

std::string warehouse_name(const std::string& name) { return engine::quote_identifier(name); }

}  // namespace

void snowflake_double_quotify_config(Json& options) {
  for (const char* key : {"sfDatabase", "sfSchema", "dbtable"}) {
    const auto it = options.find(key);
    if (it == options.end() || !it->is_string()) continue;
    const std::string value = it->get<std::string>();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') continue;
    *it = warehouse_name(value);
  }
}

Json SparkSQLContext::validate_and_convert_config_to_snowflake(const Json& initial_datasource_config) {
  if (!initial_datasource_config.is_object()) throw TypeError("The data-source configuration must be a mapping");
  Json result = Json::object();
  std::optional<std::string> first_host;
  for (const auto& [name, document] : initial_datasource_config.items()) {
    if (name == primary_table_name) {
      result[name] = document;
      continue;
    }
    if (lookup(document, "type") == DataSourceType::SPARK) {
      Json copy = document;
      copy["config"]["input_datasources"] =
          validate_and_convert_config_to_snowflake(lookup(lookup(document, "config"), "input_datasources"));
      result[name] = copy;
      continue;
    }
    const Json& config = lookup(document, "config");
    const Json url_value = config.value("url", Json(""));
    std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
    if (!url.starts_with("jdbc:snowflake://")) {
      throw InvalidConnectionInfo(gettext("Only Snowflake datasources are currently supported with JDBC push down join filtering mode"));
    }
    replace_all(url, "jdbc:snowflake://", "");
    replace_all(url, "/", "");
    const auto parts = split(url, '?');
    if (parts.size() != 2) {
      throw ValueError(fmt::format("The warehouse URL of {} needs one \"?\" before its parameters", name));
    }
    const std::string& host = parts[0];
    Json converted = document;
    converted["type"] = DataSourceType::SNOWFLAKE;
    Json options{{"sfURL", host}};
    if (!first_host) {
      first_host = host;
    } else if (host != *first_host) {
      throw InvalidConnectionInfo(gettext("All JDBC datasources must be from the same url when push down join filtering mode is enabled"));
    }
    for (const auto& piece : split(parts[1], '&')) {
      const auto kv = split(piece, '=');
      if (kv.size() != 2) {
        // The parameter's text may hold a secret: only its key (or nothing) is shown.
        throw ValueError(fmt::format("A parameter of the warehouse URL of {} is not one key=value pair{}", name,
                                     kv.size() > 2 ? " (key " + kv[0] + ")" : ""));
      }
      if (const auto* option = mapped(kv[0])) options[*option] = kv[1];
    }
    for (const auto& [key, value] : config.items()) {
      if (const auto* option = mapped(key)) options[*option] = value;
    }
    snowflake_double_quotify_config(options);
    converted["config"] = options;
    if (options.contains("sfCredentials") && options["sfCredentials"].is_object() && !options["sfCredentials"].empty()) {
      Json& credentials = converted["config"]["sfCredentials"];
      if (!credentials.contains("credential_type")) {
        if (credentials.contains("password")) credentials["credential_type"] = CredentialTypes::BASIC;
        else if (credentials.contains("token")) credentials["credential_type"] = CredentialTypes::SNOWFLAKE_OAUTH;
        else if (credentials.contains("unencrypted_private_key_str")) credentials["credential_type"] = CredentialTypes::SNOWFLAKE_KEY_PAIR_AUTH;
      }
    }
    result[name] = converted;
    if (push_down_write_config.is_null()) push_down_write_config = converted["config"];
  }
  return result;
}

std::string SparkSQLContext::_decrypt_cred_field(const std::string& field) {
  auto g = gateway();
  if (!g) throw datasource::GatewayError("No warehouse connection is configured");
  return g->decrypt(field);
}

void SparkSQLContext::handle_snowflake_write_config_authentication(Json& sf_options) {
  datasource::authenticate_connector_options(sf_options, [this](const std::string& field) { return _decrypt_cred_field(field); });
}

void SparkSQLContext::drop_temp_snowflake_primary_table() {
  if (!do_pushdown_join_filter) return;
  Json options = push_down_write_config;
  handle_snowflake_write_config_authentication(options);
  gateway()->run_query(sql_context, options, "DROP TABLE IF EXISTS " + warehouse_name(pushdown_temp_primary_table_name));
}

void SparkSQLContext::push_down_primary_table() {
  Json options = push_down_write_config;
  if (!options.is_object()) throw ValueError("The push-down mode needs a warehouse write configuration");
  handle_snowflake_write_config_authentication(options);
  options.erase("query");
  options["dbtable"] = warehouse_name(pushdown_temp_primary_table_name);
  options["keep_column_case"] = "on";
  const auto primary = sql_context.table(view_name(primary_table_name));
  auto g = gateway();
  try {
    g->run_query(sql_context, options, "CREATE TRANSIENT TABLE " + warehouse_name(pushdown_temp_primary_table_name) + "(A INTEGER)");
    g->write(sql_context, primary, options, "overwrite");
  } catch (const datasource::GatewayError& e) {
    // The first contact with the warehouse: say which account and user it refused.
    const auto text = [&](const char* key) {
      const Json value = options.value(key, Json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    const std::string user = text("sfUser");
    throw DatasetReadError(fmt::format("The primary table {} could not be copied into the warehouse (account {}{}): {}",
                                       primary_table_name, text("sfURL"), user.empty() ? "" : ", user " + user, e.what()),
                           std::current_exception());
  }
  const auto names = primary.columns();
  const auto copy = g->read(sql_context, options);
  const auto copy_names = copy.columns();
  if (copy_names.size() != names.size()) {
    // Pairing by position would drop or misname columns.
    throw datasource::GatewayError(fmt::format("The warehouse copy of the primary table has {} columns instead of {}",
                                               copy_names.size(), names.size()));
  }
  std::vector<std::string> select;
  for (std::size_t i = 0; i < names.size(); ++i) {
    select.push_back(sql_escape_string(copy_names[i]) + " AS " + sql_escape_string(names[i]));
  }
  sql_context.create_or_replace_temp_view(view_name(primary_table_name), copy.select_expr(select));
}

void SparkSQLContext::register_push_down_join_tables(const Json& relationships, bool is_relationship_quality_assessment,
                                                     const ProgressTrackerVariables& variables,
                                                     const pipeline::Pipeline* pipeline) {
  const double next_progress = variables.progress_start + variables.progress_step;
  push_down_primary_table();
  const Json keys = bi_directionalize_foreign_keys(lookup(relationships, "foreign_keys"));
  std::set<std::string> processed{primary_table_name};
  std::function<void(const std::string&, double, double)> traverse = [&](const std::string& current, double start,
                                                                          double next) {
    if (!keys.contains(current)) return;
    std::vector<std::string> neighbours;
    for (const auto& [name, _] : keys[current].items()) neighbours.push_back(name);
    std::sort(neighbours.begin(), neighbours.end());
    for (const auto& neighbour : neighbours) {
      if (processed.count(neighbour)) continue;
      if (variables.tracker) variables.tracker->reset_progress(start, next, "Loading dataset " + neighbour);
      const Json& key_sets = keys[current][neighbour];
      if (key_sets.empty()) throw IndexError("list index out of range");
      const Json& key_set = key_sets[0];
      const Json& datasource = lookup(_initial_datasource_config, neighbour.c_str());
      if (lookup(datasource, "type") == DataSourceType::SPARK) {
        register_spark_table(neighbour, datasource);
      } else {
        RegisterOptions options;
        options.pipeline = pipeline;
        register_table(neighbour, datasource, options);
      }
      const auto parent = sql_context.table(view_name(current)).alias("__torma_parent");
      const auto child = sql_context.table(view_name(neighbour)).alias("__torma_child");
      const Json& left = lookup(key_set, "left_keys");
      const Json& right = lookup(key_set, "right_keys");
      std::string condition;
      for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const std::string l = left[i].get<std::string>();
        if (l.find(QVTormaSpecial::TORMA_CUTOFF) != std::string::npos) continue;
        if (!condition.empty()) condition += " AND ";
        condition += "__torma_parent." + sql_escape_string(l) + " = __torma_child." + sql_escape_string(right[i].get<std::string>());
      }
      // No key to join on: the child keeps its rows when the parent has any.
      if (condition.empty()) condition = "TRUE";
      sql_context.create_or_replace_temp_view(view_name(neighbour), child.join_expr(parent, condition, "left_semi"));
      if (is_relationship_quality_assessment) add_dummy_feature_to_registered_table(neighbour);
      processed.insert(neighbour);
      start = next;
      next = std::min(start + variables.progress_step, variables.progress_end);
      traverse(neighbour, start, next);
    }
  };
  traverse(primary_table_name, variables.progress_start, next_progress);
}

}  // namespace torma::common
