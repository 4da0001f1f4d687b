// The pipeline message reader: the message becomes a dict, which is reshaped in place into
// the pipeline's dict form and handed to Pipeline::from_dict. The reshaping undoes what the
// writer did: small messages become pairs and lists again, JSON texts are decoded, empty
// texts become null, and windows and gaps lose the sign they travel with.
#include <cstdlib>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/orn/common/proto_bridge/bridge_support.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/vex/relational_schema/records/column_definition.h"

namespace torma::orn::proto_bridge {

using support::decode_json;
using support::entry_path;

namespace detail {

void empty_to_none_in_dict(Json& input_dict) {
  for (auto& [key, value] : input_dict.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
      value = nullptr;
    } else if (value.is_object()) {
      empty_to_none_in_dict(value);
    }
  }
}

}  // namespace detail

namespace {

constexpr const char* METADATA_FIELD = "metadata";
constexpr const char* CUTOFF_FIELD = "cutoff";
constexpr const char* ROW_IDX_COL_FIELD = "row_idx_col";
constexpr const char* TIME_INDEX_FIELD = "time_index";
constexpr const char* GROUP_BY_FIELD = "group_by";
constexpr const char* JOIN_BY_FIELD = "join_by";
constexpr const char* RELATIONAL_SCHEMA_FIELD = "relational_schema";
constexpr const char* TABLES_FIELD = "tables";
constexpr const char* COLUMN_NAME_FIELD = "column_name";
constexpr const char* DATA_FORMAT_FIELD = "date_format";
constexpr const char* TABLE_FIELD = "table";
constexpr const char* NAME_FIELD = "name";
constexpr const char* FOREIGN_KEYS_FIELD = "foreign_keys";
constexpr const char* RELATIONS_FIELD = "relations";
constexpr const char* COLUMNS_FIELD = "columns";
constexpr const char* JOIN_FIELD = "join";
constexpr const char* DEFINITION_FIELD = "definition";
constexpr const char* INPUTS_FIELD = "inputs";
constexpr const char* ARGUMENTS_FIELD = "arguments";
// Not in the dict forms: the gap list of a table with one gap per window.
constexpr const char* BHG_LIST_FIELD = "bhg_list";

Json& required(Json& dict, const char* key, const std::string& path) {
  const auto it = dict.find(key);
  if (it == dict.end()) throw common::KeyError(fmt::format("'{}' (in {})", key, path));
  return *it;
}

void decode_values(Json& dict, const char* key, const std::string& path) {
  const auto it = dict.find(key);
  if (it == dict.end()) return;
  Json decoded = Json::object();
  for (const auto& [name, text] : it->items()) {
    const std::string field = entry_path(path + "." + key, name);
    if (!text.is_string()) throw common::ValueError(field + ": expected a JSON text, got None");
    decoded[name] = decode_json(text.get_ref<const std::string&>(), field);
  }
  *it = std::move(decoded);
}

// [{"table": t, "name": n}, ...] -> [[t, n], ...]; elements keep empty texts (lists are not
// entered by the empty-text pass).
Json pairs(const Json& names, const std::string& path) {
  Json out = Json::array();
  for (const auto& name : names) {
    const auto table = name.find(TABLE_FIELD);
    const auto column = name.find(NAME_FIELD);
    if (table == name.end() || column == name.end()) {
      throw common::KeyError(fmt::format("'{}' (in {})", table == name.end() ? TABLE_FIELD : NAME_FIELD, path));
    }
    out.push_back(Json::array({*table, *column}));
  }
  return out;
}

// A window or gap travels negative; in memory it is a magnitude.
void unsign(Json& duration) {
  if (!duration.is_object()) return;
  const auto it = duration.find("duration");
  if (it != duration.end() && it->is_number_integer()) *it = std::llabs(it->get<long long>());
}

// A stored column names its type and tool by text; a text this system does not know would be
// taken for some other type or tool further on, so it is refused here.
void check_known_names(const Json& column, const std::string& path) {
  const auto dtype = column.find("dtype");
  if (dtype != column.end() && dtype->is_string() &&
      !common::QVTormaType::values().contains(dtype->get_ref<const std::string&>())) {
    throw common::ValueError(
        fmt::format("{}: unknown column type \"{}\" in the stored pipeline", path, dtype->get<std::string>()));
  }
  const auto definition = column.find(DEFINITION_FIELD);
  if (definition == column.end() || !definition->is_object()) return;
  const auto classname = definition->find("classname");
  if (classname == definition->end() || !classname->is_string()) return;
  try {
    vex::ColumnDefinition::import_tool_class(classname->get<std::string>());
  } catch (const std::exception& error) {
    throw common::ValueError(fmt::format("{}: unknown tool \"{}\" in the stored pipeline ({})", path,
                                         classname->get<std::string>(), error.what()));
  }
}

void reshape_column(Json& column, const std::string& path) {
  check_known_names(column, path);
  column.erase("safe_name");
  decode_values(column, METADATA_FIELD, path);
  if (auto it = column.find("fdw"); it != column.end()) unsign(*it);
  if (auto it = column.find("bhg"); it != column.end()) unsign(*it);
  Json& definition = required(column, DEFINITION_FIELD, path);
  const std::string definition_path = path + "." + DEFINITION_FIELD;
  if (!definition.contains(JOIN_FIELD)) definition[JOIN_FIELD] = nullptr;
  // A definition without inputs keeps its empty list: the rest of it is still read.
  if (auto inputs = definition.find(INPUTS_FIELD); inputs != definition.end() && !inputs->empty()) {
    *inputs = pairs(*inputs, definition_path + "." + INPUTS_FIELD);
  }
  decode_values(definition, ARGUMENTS_FIELD, definition_path);
}

void reshape_table(Json& table, const std::string& path) {
  auto time_index = table.find(TIME_INDEX_FIELD);
  if (time_index != table.end() && time_index->is_object() && !time_index->empty()) {
    *time_index = Json::array({required(*time_index, COLUMN_NAME_FIELD, path + ".time_index"),
                               required(*time_index, DATA_FORMAT_FIELD, path + ".time_index")});
  } else {
    table[TIME_INDEX_FIELD] = nullptr;
  }

  auto group_by = table.find(GROUP_BY_FIELD);
  if (group_by != table.end() && group_by->is_array() && !group_by->empty()) {
    *group_by = pairs(*group_by, path + ".group_by");
  } else {
    table[GROUP_BY_FIELD] = nullptr;
  }

  if (auto join_by = table.find(JOIN_BY_FIELD); join_by != table.end() && join_by->empty()) {
    *join_by = nullptr;
  }

  if (auto foreign_keys = table.find(FOREIGN_KEYS_FIELD); foreign_keys != table.end()) {
    Json unwrapped = Json::object();
    for (auto& [neighbour, relations] : foreign_keys->items()) {
      unwrapped[neighbour] =
          required(relations, RELATIONS_FIELD, entry_path(path + ".foreign_keys", neighbour));
    }
    *foreign_keys = std::move(unwrapped);
  }

  decode_values(table, METADATA_FIELD, path);

  // Windows and gaps come back as magnitudes; a table without windows has none (null), as
  // an empty list and null read alike.
  if (auto windows = table.find("fdw_windows"); windows != table.end()) {
    if (windows->empty()) {
      *windows = nullptr;
    } else {
      for (auto& window : *windows) unsign(window);
    }
  }
  if (auto bhg = table.find("bhg"); bhg != table.end()) unsign(*bhg);
  if (auto gaps = table.find(BHG_LIST_FIELD); gaps != table.end()) {
    if (!gaps->empty()) {
      Json list = Json::array();
      for (auto& gap : *gaps) {
        const auto unit = gap.find("time_unit");
        if (unit == gap.end() || !unit->is_string() || unit->get_ref<const std::string&>().empty()) {
          list.push_back(nullptr);
        } else {
          unsign(gap);
          list.push_back(gap);
        }
      }
      table["bhg"] = std::move(list);
    }
    table.erase(BHG_LIST_FIELD);
  }

  Json& columns = required(table, COLUMNS_FIELD, path);
  for (auto& [key, column] : columns.items()) {
    reshape_column(column, entry_path(path + ".columns", key));
  }
}

}  // namespace

pipeline::Pipeline extract_legacy_pipeline(const v1::Pipeline& pipeline) {
  Json dict = detail::message_to_dict(pipeline);
  // The generation belongs to the stored object, not to the pipeline's dict form.
  dict.erase("generation");
  detail::empty_to_none_in_dict(dict);
  if (!dict.contains(CUTOFF_FIELD)) dict[CUTOFF_FIELD] = nullptr;
  if (!dict.contains(ROW_IDX_COL_FIELD)) dict[ROW_IDX_COL_FIELD] = nullptr;
  decode_values(dict, METADATA_FIELD, "pipeline");
  Json& tables = required(required(dict, RELATIONAL_SCHEMA_FIELD, "pipeline"), TABLES_FIELD,
                          "pipeline.relational_schema");
  for (auto& [key, table] : tables.items()) {
    reshape_table(table, entry_path("relational_schema.tables", key));
  }
  return pipeline::Pipeline::from_dict(dict, [](const Json& data) {
    return std::static_pointer_cast<pipeline::PipelineSchema>(vex::RelationalSchema::from_dict(data));
  });
}

}  // namespace torma::orn::proto_bridge
