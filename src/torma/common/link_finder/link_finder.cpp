#include "torma/common/link_finder/link_finder.h"

#include <algorithm>
#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"

namespace torma::common {
namespace {

Logger& logger() {
  static Logger& instance = get_logger("torma.common.link_finder");
  return instance;
}

const Json& item(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    throw TypeError("'" + std::string(mapping.type_name()) + "' object is not subscriptable");
  }
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw KeyError(pyrepr_str(key));
  return *it;
}

bool present(const Json& mapping, std::string_view key) {
  const auto it = mapping.find(key);
  return it != mapping.end() && !it->is_null();
}

bool is_date_type(const engine::DataType& type) {
  const std::string name = type.type_name();
  return name == "DateType" || name == "TimestampType" || name == "TimestampNTZType";
}

}  // namespace

TimeIndexSizes determine_time_index_sizes(const engine::SQLContext& sql_context,
                                          const Json& time_index) {
  TimeIndexSizes sizes;
  if (time_index.is_null()) return sizes;
  if (!time_index.is_object()) throw TypeError("the time-index mapping must be a mapping");
  for (const auto& [table, entry] : time_index.items()) {
    if (!entry.is_array() || entry.empty() || !entry[0].is_string()) {
      throw ValueError("time index of table " + table + " must start with its column name");
    }
    const std::string column = entry[0].get<std::string>();
    const std::string escaped_table = sql_escape_string(table);
    const std::string escaped_column = sql_escape_string(column);
    const engine::DataFrame frame = sql_context.table(escaped_table);
    std::string timestamp;
    // The entry's format is a datetime pattern already (converted where the document entered).
    const std::optional<std::string> pattern =
        entry.size() > 1 && entry[1].is_string() && !entry[1].get<std::string>().empty()
            ? std::optional(entry[1].get<std::string>())
            : std::nullopt;
    if (is_date_type(frame.schema()[column].data_type) || !pattern) {
      timestamp = "CAST(" + escaped_column + " AS TIMESTAMP)";
    } else {
      timestamp = "to_timestamp(CAST(" + escaped_column + " AS STRING), " + spark_string_literal(*pattern) + ")";
    }
    const engine::Frame bounds =
        frame.select_expr({timestamp + " AS t"})
            .select_expr({"CAST(unix_timestamp(max(t)) - unix_timestamp(min(t)) AS DOUBLE) AS span"})
            .collect();
    const engine::Value span = bounds["span"].at(0);
    sizes[table] = span.is_missing() ? 0.0 : span.as_float();
  }
  return sizes;
}

RelationshipDetector::RelationshipDetector(engine::SQLContext sqlContext, Json time_index,
                                           FdwDefinitions fdw_definitions)
    : _sqlContext(std::move(sqlContext)),
      _time_index(std::move(time_index)),
      _fdw_definitions(std::move(fdw_definitions)) {}

std::pair<engine::DataFrame, std::int64_t> RelationshipDetector::get_df_with_counts(
    const std::string& table_name, const Json& logging_extras) {
  if (const auto it = sampled_tables.find(table_name); it != sampled_tables.end()) {
    return it->second;
  }
  engine::DataFrame frame = _sqlContext.table(sql_escape_string(table_name));
  const std::int64_t count = frame.count();
  logger().debug("Table " + table_name + ": " + std::to_string(count) + " rows", logging_extras);
  return sampled_tables.insert_or_assign(table_name, std::make_pair(std::move(frame), count))
      .first->second;
}

std::string_view RelationshipDetector::get_relationship(const std::string& table,
                                                        const std::vector<std::string>& key,
                                                        const TimeIndexSizes& time_index_sizes,
                                                        const Json& logging_extras) {
  const std::string key_type = _update_key_type(table, key, time_index_sizes, logging_extras);
  if (key_type == "one") return Relationships::FK_LOOKUP_RELATION;
  if (key_type == "many") return Relationships::FK_COLLECTION_RELATION;
  return Relationships::FK_LOOKUP_COLLECTION_RELATION;
}

std::string RelationshipDetector::_update_key_type(const std::string& table_name,
                                                   const std::vector<std::string>& keys,
                                                   const TimeIndexSizes& time_index_sizes,
                                                   const Json& logging_extras) {
  auto cache_key = std::make_pair(table_name, keys);
  if (const auto it = _key_type.find(cache_key); it != _key_type.end()) return it->second;

  const auto [frame, row_count] = get_df_with_counts(table_name, logging_extras);
  std::vector<std::string> columns;
  columns.reserve(keys.size());
  for (const std::string& key : keys) columns.push_back(sql_escape_string(key));
  const std::int64_t distinct_count = frame.select(columns).distinct().count();

  std::string key_type;
  if (!_time_index.is_object() || !_time_index.contains(table_name)) {
    key_type = distinct_count < row_count ? "many" : "one";
  } else {
    const auto span_it = time_index_sizes.find(table_name);
    if (span_it == time_index_sizes.end()) throw KeyError(pyrepr_str(table_name));
    const double span = span_it->second;
    // An empty table has no keys at all: no average to take.
    const double average_rows_per_key =
        row_count == 0 ? 0.0
                       : static_cast<double>(row_count) / static_cast<double>(distinct_count);
    const std::vector<vex::Duration>* windows = nullptr;
    if (const auto definition = _fdw_definitions.find(table_name); definition != _fdw_definitions.end()) {
      const auto found = definition->second.find("FDWs");
      if (found != definition->second.end() && !found->second.empty()) windows = &found->second;
    }
    // A table without windows is aggregated over all its rows before the prediction point, so
    // its keys are judged over the whole span. A zero span gives the ratio 1; a zero window
    // the ratio 0. Neither divides by zero.
    double window_ratio = 1.0;
    if (windows && span != 0.0) {
      window_ratio = std::min(1.0, vex::get_largest_fdw(*windows).duration_in_seconds() / span);
    }
    if (distinct_count == row_count) {
      key_type = "one";
    } else if (window_ratio * average_rows_per_key <= 1.0) {
      key_type = "one_or_many";
    } else {
      key_type = "many";
    }
  }
  _key_type.emplace(std::move(cache_key), key_type);
  return key_type;
}

namespace {

// The walk over a stored pipeline's relationships, depth first from the primary table.
class LookupWalk {
 public:
  LookupWalk(const Json& tables, std::string primary_table, RelationshipDetector& detector,
             const TimeIndexSizes& sizes)
      : tables_(tables),
        primary_table_(std::move(primary_table)),
        detector_(detector),
        sizes_(sizes) {}

  std::string _get_name_in_sqlcontext(const std::string& table_name) const {
    return table_name == QVTormaSpecial::TORMA_PRIMARY_TABLE ? primary_table_ : table_name;
  }

  // Every table's relationships are examined the first time the walk reaches it. A table
  // reached again, on the current path or on another one, adds nothing: its lookups gave the
  // same answers the first time, so the first failure in walk order stays the same while the
  // walk stays linear in the number of relationships.
  void _visit_and_validate(const Json& table) {
    const Json& name_value = item(table, "name");
    const std::string name = name_value.is_string() ? name_value.get<std::string>()
                                                    : name_value.dump();
    if (!visited_.insert(name).second) return;
    const Json& foreign_keys = item(table, "foreign_keys");
    if (!foreign_keys.is_object()) {
      throw TypeError("\"foreign_keys\" of table " + name + " must be a mapping");
    }
    for (const auto& [neighbour, relationships] : foreign_keys.items()) {
      if (!relationships.is_array()) {
        throw TypeError("relationships of table " + name + " must be a list");
      }
      for (const Json& relationship : relationships) {
        if (item(relationship, "type") == Relationships::FK_LOOKUP_RELATION) {
          const Json& right_keys = item(relationship, "right_keys");
          if (!right_keys.is_array() ||
              !std::all_of(right_keys.begin(), right_keys.end(),
                           [](const Json& key) { return key.is_string(); })) {
            throw TypeError("\"right_keys\" of a relationship of table " + name +
                            " must be a list of column names");
          }
          const auto keys = right_keys.get<std::vector<std::string>>();
          const std::string_view kind =
              detector_.get_relationship(_get_name_in_sqlcontext(neighbour), keys, sizes_);
          if (kind == Relationships::FK_COLLECTION_RELATION) {
            throw PredictionTimeRelationshipError(
                "Inconsistent relationship between tables detected. Each row in table " + name +
                " sometimes matches to multiple rows in table " + neighbour);
          }
        }
        _visit_and_validate(item(tables_, neighbour));
      }
    }
  }

 private:
  const Json& tables_;
  std::string primary_table_;
  RelationshipDetector& detector_;
  const TimeIndexSizes& sizes_;
  std::set<std::string> visited_;
};

}  // namespace

void validate_prediction_time_relationships(const engine::SQLContext& sqlContext,
                                            const Json& pipeline) {
  if (!pipeline.is_object()) throw TypeError("the pipeline must be a mapping or a Pipeline");
  const Json& tables = item(item(pipeline, "relational_schema"), "tables");
  if (!tables.is_object()) throw TypeError("\"tables\" must be a mapping");

  Json time_index = Json::object();
  FdwDefinitions fdw_definitions;
  for (const auto& [table_name, table] : tables.items()) {
    if (present(table, "raw_table_name")) continue;
    if (present(table, "time_index")) time_index[table_name] = table["time_index"];
    if (!present(table, "fdw_windows")) continue;
    std::vector<vex::Duration> windows;
    for (const Json& window : item(table, "fdw_windows")) {
      windows.push_back(vex::Duration::from_dict(window));
    }
    fdw_definitions[table_name]["FDWs"] = std::move(windows);
  }

  Json sized = time_index;
  sized.erase(std::string(QVTormaSpecial::TORMA_PRIMARY_TABLE));
  const TimeIndexSizes sizes = determine_time_index_sizes(sqlContext, sized);

  const Json& primary_table = item(pipeline, "primary_table");
  RelationshipDetector detector(sqlContext, time_index, std::move(fdw_definitions));
  LookupWalk walk(tables,
                  primary_table.is_string() ? primary_table.get<std::string>()
                                            : std::string(QVTormaSpecial::TORMA_PRIMARY_TABLE),
                  detector, sizes);
  walk._visit_and_validate(item(tables, QVTormaSpecial::TORMA_PRIMARY_TABLE));
}

}  // namespace torma::common
