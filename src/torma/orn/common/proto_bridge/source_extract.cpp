// The extractors of a job's source configuration: each walks one part of `SourceConfig` and
// builds the plain values the SQL context and pipeline generation take.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/pyjson.h"
#include "torma/common/pyrepr.h"
#include "torma/common/redact.h"
#include "torma/common/utils.h"
#include "torma/orn/common/proto_bridge/bridge_support.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/vex/relational_schema/records/tool_interface.h"

namespace torma::orn::proto_bridge {

using support::decode_json;
using support::entry_path;
using support::sorted_entries;

namespace {

constexpr const char* TIME_INDEX_FIELD = "time_index";
constexpr const char* FOREIGN_KEYS_FIELD = "foreign_keys";

// The kinds a column is declared as: N number, C category, D date, T text, and the kinds of
// maps of numbers (CD), images (Q) and places (GEO).
constexpr std::string_view KINDS[] = {"N", "C", "D", "T", "CD", "Q", "GEO"};

// The exploration document pairs "columns" and "var_types" by position: a list shorter than
// the other would leave a column without its kind (or a kind without its column). Each kind
// is one of KINDS and each date format a text whose directives the date conversion reads;
// anything else (a number, NaN, "Num", "%Q") is named with its place.
void check_one_kind_per_column(const Json& document, const std::string& field) {
  if (!document.is_object()) return;
  const auto columns = document.find("columns");
  const auto kinds = document.find("var_types");
  if (kinds != document.end() && kinds->is_array()) {
    for (std::size_t i = 0; i < kinds->size(); ++i) {
      const Json& kind = (*kinds)[i];
      if (!kind.is_string() || std::find(std::begin(KINDS), std::end(KINDS), kind.get<std::string>()) == std::end(KINDS))
        throw common::ValueError(fmt::format("{}: var_types[{}] is {}, not a kind (N, C, D or T)", field, i,
                                             common::pyjson::dumps(kind)));
    }
  }
  if (columns != document.end() && columns->is_array()) {
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const Json& column = (*columns)[i];
      const auto name = column.is_object() ? column.find("name") : column.end();
      if (!column.is_object() || name == column.end() || !name->is_string())
        throw common::ValueError(fmt::format("{}: columns[{}] is {}, not an entry with the column's \"name\"", field, i,
                                             common::pyjson::dumps(column)));
    }
  }
  const auto formats = document.find("typeConvert");
  if (formats != document.end() && !formats->is_object() && !formats->is_null())
    throw common::ValueError(fmt::format("{}: typeConvert is {}, not a mapping of column name to date format", field,
                                         common::pyjson::dumps(*formats)));
  if (formats != document.end() && formats->is_object()) {
    for (const auto& [column, format] : formats->items()) {
      if (!format.is_string() && !format.is_null())
        throw common::ValueError(fmt::format("{}: typeConvert['{}'] is {}, not a date format", field, column,
                                             common::pyjson::dumps(format)));
      if (!common::is_feature_a_date(format)) continue;
      if (const auto directive = common::unknown_date_directive(format.get<std::string>()))
        throw common::ValueError(fmt::format("{}: typeConvert['{}'] is {}: {} is not a date directive (the directives "
                                             "are {})",
                                             field, column, common::pyjson::dumps(format), *directive,
                                             common::date_directives_text()));
    }
  }
  if (columns == document.end() || kinds == document.end() || !columns->is_array() || !kinds->is_array()) return;
  if (columns->size() == kinds->size()) return;
  throw common::ValueError(fmt::format(
      "{}: \"var_types\" holds {} kinds for the {} entries of \"columns\": give one kind (N, C, D or T) per "
      "column, in the same order",
      field, kinds->size(), columns->size()));
}

// The table's declared conversion of `column` (its typeConvert entry), if it gives one.
std::optional<std::string> declared_conversion(const v1::SourceConfig& source_config, const std::string& table,
                                               const std::string& column) {
  const auto eda = source_config.eda_metadata().find(table);
  if (eda == source_config.eda_metadata().end()) return std::nullopt;
  const std::string field = entry_path("eda_metadata", table);
  const Json document = eda->second.eda_config().empty()
                            ? eda->second.mapped_eda_config().output_data().empty()
                                  ? Json(nullptr)
                                  : decode_json(eda->second.mapped_eda_config().output_data(),
                                                field + ".mapped_eda_config.output_data")
                            : decode_json(eda->second.eda_config(), field + ".eda_config");
  if (!document.is_object() || !document.contains("typeConvert") || !document["typeConvert"].is_object())
    return std::nullopt;
  const Json& conversions = document["typeConvert"];
  const auto entry = conversions.find(column);
  if (entry == conversions.end() || !entry->is_string() || entry->get<std::string>().empty()) return std::nullopt;
  return entry->get<std::string>();
}

// The format a time index without its own is read with: the table's declared conversion of
// that column. A time index is never dropped, since its table's rows would then all be
// aggregated, those after the prediction point too.
std::string declared_date_format(const v1::SourceConfig& source_config, const std::string& table,
                                 const std::string& column) {
  if (auto format = declared_conversion(source_config, table, column)) return *format;
  throw common::ValueError("The time index " + column + " of table " + table +
                           " has no date format: give its date_format, or the column's format in the "
                           "table's typeConvert");
}

// A time index with a format of its own whose column the table's typeConvert also gives one:
// the two must be the same, since the column would be read with the one and its windows
// compared with the other, and the rows each window holds would follow neither. Refused for
// every job that reads the relationships, also where the data reads with both.
void check_one_time_index_format(const v1::SourceConfig& source_config, const std::string& table,
                                 const std::string& column, const std::string& format) {
  const auto declared = declared_conversion(source_config, table, column);
  if (!declared || *declared == format || !common::is_feature_a_date(Json(format)) ||
      !common::is_feature_a_date(Json(*declared)))
    return;
  throw common::InvalidTimeIndexFormat(common::pyformat_percent(
      common::gettext("Time index format not consistent in table %s. The time index declares column %s with format "
                      "%s but the table's typeConvert declares it with format %s: give both the same format"),
      {table, column, format, *declared}));
}

}  // namespace

Json get_secondary_source_metadata(const v1::SourceConfig& source_config) {
  Json result = Json::object();
  const std::string_view special = common::QVTormaSpecial::TORMA_PRIMARY_TABLE;
  for (const auto* entry : sorted_entries(source_config.secondary_sources())) {
    const auto& [table, source] = *entry;
    if (table == source_config.primary_table_name() || table == special) continue;
    Json metadata = Json::object();
    metadata["source_type"] = source.data_source_type();
    metadata["snapshot_policy"] = source.snapshot_policy();
    const auto& time_index = source.time_index();
    if (time_index.column_name().empty()) {
      metadata[TIME_INDEX_FIELD] = nullptr;
    } else {
      const std::string format = time_index.date_format().empty()
                                     ? declared_date_format(source_config, table, time_index.column_name())
                                     : time_index.date_format();
      metadata[TIME_INDEX_FIELD] = Json::array({time_index.column_name(), format});
    }
    result[table] = std::move(metadata);
  }
  return result;
}

v1::SourceConfig without_secrets(const v1::SourceConfig& source_config) {
  v1::SourceConfig copy = source_config;
  for (auto& [table, source] : *copy.mutable_data_source_configs()) {
    for (auto& [option, value] : *source.mutable_config()) {
      value = common::is_secret_name(option) ? common::pyjson::dumps("***") : common::redact_credentials(value);
    }
  }
  for (auto& [table, eda] : *copy.mutable_eda_metadata()) {
    if (!eda.has_mapped_eda_config()) continue;
    for (auto& [name, document] : *eda.mutable_mapped_eda_config()->mutable_input_data_sources())
      document = common::redact_credentials(document);
  }
  copy.set_snowflake_write_config(common::redact_credentials(copy.snowflake_write_config()));
  return copy;
}

Json extract_legacy_config(const v1::SourceConfig& source_config) {
  Json result = Json::object();
  for (const auto* entry : sorted_entries(source_config.data_source_configs())) {
    const auto& [table, config] = *entry;
    const std::string field = entry_path("data_source_configs", table);
    Json options = Json::object();
    for (const auto* option : sorted_entries(config.config())) {
      const std::string place = entry_path(field + ".config", option->first);
      try {
        options[option->first] = decode_json(option->second, place);
      } catch (const common::ValueError& e) {
        // A text written without its quotes is the usual mistake: show the form it takes.
        throw common::ValueError(fmt::format(
            R"({}. Option values are JSON texts: a text is written in quotes inside the value's quotes, )"
            R"(as config {{ key: "{}" value: "\"{}\"" }})",
            e.message(), option->first, option->second));
      }
    }
    Json features = Json::array();
    for (const auto& feature : config.features_list()) features.push_back(feature);
    Json table_config = Json::object();
    table_config["type"] = config.type();
    table_config["config"] = std::move(options);
    table_config["feature_list"] = std::move(features);
    result[table] = std::move(table_config);
  }
  return result;
}

Json extract_legacy_eda(const v1::SourceConfig& source_config) {
  Json result = Json::object();
  for (const auto* entry : sorted_entries(source_config.eda_metadata())) {
    const auto& [table, eda] = *entry;
    const std::string field = entry_path("eda_metadata", table);
    if (!eda.eda_config().empty()) {
      result[table] = decode_json(eda.eda_config(), field + ".eda_config");
      check_one_kind_per_column(result[table], field + ".eda_config");
      continue;
    }
    const auto& mapped = eda.mapped_eda_config();
    Json sources = Json::object();
    for (const auto* source : sorted_entries(mapped.input_data_sources())) {
      sources[source->first] = source->second;
    }
    Json table_eda = Json::object();
    table_eda["output_data"] =
        decode_json(mapped.output_data(), field + ".mapped_eda_config.output_data");
    table_eda["input_data_sources"] = std::move(sources);
    result[table] = std::move(table_eda);
  }
  return result;
}

Json extract_legacy_push_down_write_config(const v1::SourceConfig& source_config) {
  const std::string& text = source_config.snowflake_write_config();
  if (text.empty()) return nullptr;
  Json config = decode_json(text, "snowflake_write_config");
  return vex::json_truth(config) ? config : Json(nullptr);
}

Json extract_legacy_relationships(const v1::SourceConfig& source_config) {
  const auto& relationships = source_config.relationships();
  Json result = Json::object();
  if (!relationships.time_index().empty()) {
    Json time_indexes = Json::object();
    for (const auto* entry : sorted_entries(relationships.time_index())) {
      const auto& [table, time_index] = *entry;
      const std::string& column = time_index.column_name();
      const std::string format =
          time_index.date_format().empty() ? declared_date_format(source_config, table, column) : time_index.date_format();
      check_one_time_index_format(source_config, table, column, format);
      time_indexes[table] = Json::array({column, format});
    }
    result[TIME_INDEX_FIELD] = std::move(time_indexes);
  }
  Json foreign_keys = Json::object();
  for (const auto* entry : sorted_entries(relationships.foreign_keys())) {
    foreign_keys[entry->first] =
        decode_json(entry->second, entry_path("relationships.foreign_keys", entry->first));
  }
  result[FOREIGN_KEYS_FIELD] = std::move(foreign_keys);
  return result;
}

Json extract_legacy_non_feature_list(const v1::SourceConfig& source_config) {
  Json result = Json::array();
  for (const auto& column : source_config.non_featurelist_columns()) {
    result.push_back(Json::array({column.table_identifier(), column.feature()}));
  }
  return result;
}

}  // namespace torma::orn::proto_bridge
