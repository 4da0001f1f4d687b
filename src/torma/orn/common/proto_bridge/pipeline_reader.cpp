// The pipeline message reader: the message becomes a dict, which is reshaped in place into
// the pipeline's dict form and handed to Pipeline::from_dict. The reshaping undoes what the
// writer did: small messages become pairs and lists again, JSON texts are decoded, empty
// texts become null, and windows and gaps lose the sign they travel with.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyjson.h"
#include "torma/orn/common/proto_bridge/bridge_support.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/vex/relational_schema/records/column_definition.h"

namespace torma::orn::proto_bridge {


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

namespace {

// The dict of a pipeline message built through the generated accessors: reading maps through
// reflection would first copy every entry of every map into a list. Each builder takes
// `in_object`: whether the dict it makes is held by an object at every level above it, where
// an empty text becomes null; an array's elements (and all within them) keep their texts.

// An entry of a key known to be new.
void put(Json& dict, const char* key, Json value) {
  dict.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

Json text(const std::string& value, bool in_object) {
  if (in_object && value.empty()) return nullptr;
  return value;
}

Json texts(const google::protobuf::RepeatedPtrField<std::string>& values) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(static_cast<std::size_t>(values.size()));
  for (const auto& value : values) array.emplace_back(value);
  return out;
}

// A map as an object in key order.
template <class Map, class Value>
Json map_dict(const Map& map, const Value& value_of) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(entries.size());
  for (const auto* entry : entries) object.emplace_back(entry->first, value_of(entry->second));
  return out;
}

// The values of a map<string, string> held by an object.
Json text_map(const google::protobuf::Map<std::string, std::string>& map) {
  return map_dict(map, [](const std::string& value) { return text(value, true); });
}

template <class Message, class Builder>
Json message_list(const google::protobuf::RepeatedPtrField<Message>& messages, const Builder& build) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(static_cast<std::size_t>(messages.size()));
  for (const auto& message : messages) array.push_back(build(message, false));
  return out;
}

Json duration_dict(const v1::Duration& message, bool in_object) {
  Json out = Json::object();
  put(out, "duration", static_cast<std::int64_t>(message.duration()));
  put(out, "time_unit", text(message.time_unit(), in_object));
  put(out, "is_original", message.is_original());
  return out;
}

Json column_name_dict(const v1::ColumnName& message, bool in_object) {
  Json out = Json::object();
  put(out, "table", text(message.table(), in_object));
  put(out, "name", text(message.name(), in_object));
  return out;
}

Json join_dict(const v1::Join& message, bool in_object) {
  Json out = Json::object();
  put(out, "table_name", text(message.table_name(), in_object));
  put(out, "left_keys", texts(message.left_keys()));
  put(out, "right_keys", texts(message.right_keys()));
  put(out, "join_type", text(message.join_type(), in_object));
  put(out, "alias", text(message.alias(), in_object));
  return out;
}

Json relation_dict(const v1::Relation& message, bool in_object) {
  Json out = Json::object();
  put(out, "left_keys", texts(message.left_keys()));
  put(out, "right_keys", texts(message.right_keys()));
  put(out, "type", text(message.type(), in_object));
  put(out, "ambiguous", message.ambiguous());
  return out;
}

Json definition_dict(const v1::ColumnDefinition& message, bool in_object) {
  Json out = Json::object();
  put(out, "inputs", message_list(message.inputs(), column_name_dict));
  put(out, "classname", text(message.classname(), in_object));
  put(out, "arguments",
      map_dict(message.arguments(), [&](const std::string& value) { return text(value, in_object); }));
  if (message.has_join()) put(out, "join", join_dict(message.join(), in_object));
  return out;
}

Json column_dict(const v1::Column& message, bool in_object) {
  const auto texts_of = [&](const std::string& value) { return text(value, in_object); };
  Json out = Json::object();
  put(out, "dtype", text(message.dtype(), in_object));
  put(out, "table_name", text(message.table_name(), in_object));
  put(out, "name", text(message.name(), in_object));
  if (message.has_definition()) put(out, "definition", definition_dict(message.definition(), in_object));
  put(out, "metadata", map_dict(message.metadata(), texts_of));
  if (message.has_bhg()) put(out, "bhg", duration_dict(message.bhg(), in_object));
  if (message.has_fdw()) put(out, "fdw", duration_dict(message.fdw(), in_object));
  put(out, "safe_name", text(message.safe_name(), in_object));
  put(out, "raw_table_name", text(message.raw_table_name(), in_object));
  return out;
}

Json table_dict(const v1::Table& message, bool in_object) {
  const auto texts_of = [&](const std::string& value) { return text(value, in_object); };
  Json out = Json::object();
  put(out, "name", text(message.name(), in_object));
  if (message.has_time_index()) {
    Json time_index = Json::object();
    put(time_index, "column_name", text(message.time_index().column_name(), in_object));
    put(time_index, "date_format", text(message.time_index().date_format(), in_object));
    put(out, "time_index", std::move(time_index));
  }
  if (message.has_cutoff_rounding()) put(out, "cutoff_rounding", duration_dict(message.cutoff_rounding(), in_object));
  put(out, "foreign_keys", map_dict(message.foreign_keys(), [](const v1::Relations& relations) {
        Json dict = Json::object();
        put(dict, "relations", message_list(relations.relations(), relation_dict));
        return dict;
      }));
  put(out, "group_by", message_list(message.group_by(), column_name_dict));
  put(out, "columns",
      map_dict(message.columns(), [&](const v1::Column& column) { return column_dict(column, in_object); }));
  put(out, "metadata", map_dict(message.metadata(), texts_of));
  put(out, "fdw_windows", message_list(message.fdw_windows(), duration_dict));
  if (message.has_bhg()) put(out, "bhg", duration_dict(message.bhg(), in_object));
  put(out, "join_by", texts(message.join_by()));
  put(out, "raw_table_name", text(message.raw_table_name(), in_object));
  put(out, "is_user_defined_table", message.is_user_defined_table());
  put(out, "bhg_list", message_list(message.bhg_list(), duration_dict));
  return out;
}

}  // namespace

Json pipeline_message_dict(const v1::Pipeline& message) {
  Json out = Json::object();
  put(out, "target", text(message.target(), true));
  put(out, "cutoff", text(message.cutoff(), true));
  put(out, "output_columns", texts(message.output_columns()));
  put(out, "primary_table", text(message.primary_table(), true));
  put(out, "row_idx_col", text(message.row_idx_col(), true));
  put(out, "metadata", text_map(message.metadata()));
  if (message.has_relational_schema()) {
    Json schema = Json::object();
    put(schema, "tables", map_dict(message.relational_schema().tables(),
                                   [](const v1::Table& table) { return table_dict(table, true); }));
    put(out, "relational_schema", std::move(schema));
  }
  return out;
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

// Where a value lies, as error messages name it ("relational_schema.tables['t'].columns['c']"):
// a chain of fields and entries down from a root, spelled out only when an error needs it.
// Each link points to the one above it, which must outlive it: links are made on the way
// down, one per level.
class Where {
 public:
  explicit Where(std::string_view root) : part_(root) {}
  Where field(std::string_view name) const { return Where(this, name, false); }
  Where entry(std::string_view key) const { return Where(this, key, true); }

  std::string text() const {
    if (!outer_) return std::string(part_);
    return entry_ ? support::entry_path(outer_->text(), part_) : outer_->text() + "." + std::string(part_);
  }

 private:
  Where(const Where* outer, std::string_view part, bool entry) : outer_(outer), part_(part), entry_(entry) {}

  const Where* outer_ = nullptr;
  std::string_view part_;
  bool entry_ = false;
};

Json& required(Json& dict, const char* key, const Where& where) {
  const auto it = dict.find(key);
  if (it == dict.end()) throw common::KeyError(fmt::format("'{}' (in {})", key, where.text()));
  return *it;
}

// Each JSON text of the mapping under `key` in place of its decoded value.
void decode_values(Json& dict, const char* key, const Where& where) {
  const auto it = dict.find(key);
  if (it == dict.end()) return;
  const Where field = where.field(key);
  for (auto& [name, value] : it->items()) {
    if (!value.is_string()) throw common::ValueError(field.entry(name).text() + ": expected a JSON text, got None");
    Json decoded;
    try {
      decoded = common::pyjson::loads(value.get_ref<const std::string&>());
    } catch (const common::Error& error) {
      throw common::ValueError(field.entry(name).text() + ": " + error.what());
    }
    value = std::move(decoded);
  }
}

// [{"table": t, "name": n}, ...] -> [[t, n], ...]; elements keep empty texts (lists are not
// entered by the empty-text pass).
Json pairs(Json& names, const Where& where) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(names.size());
  for (auto& name : names) {
    const auto table = name.find(TABLE_FIELD);
    const auto column = name.find(NAME_FIELD);
    if (table == name.end() || column == name.end()) {
      throw common::KeyError(fmt::format("'{}' (in {})", table == name.end() ? TABLE_FIELD : NAME_FIELD, where.text()));
    }
    list.push_back(Json::array({std::move(*table), std::move(*column)}));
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
void check_known_names(const Json& column, const Where& where) {
  const auto dtype = column.find("dtype");
  if (dtype != column.end() && dtype->is_string() &&
      !common::QVTormaType::values().contains(dtype->get_ref<const std::string&>())) {
    throw common::ValueError(fmt::format("{}: unknown column type \"{}\" in the stored pipeline", where.text(),
                                         dtype->get<std::string>()));
  }
  const auto definition = column.find(DEFINITION_FIELD);
  if (definition == column.end() || !definition->is_object()) return;
  const auto classname = definition->find("classname");
  if (classname == definition->end() || !classname->is_string()) return;
  try {
    vex::ColumnDefinition::import_tool_class(classname->get<std::string>());
  } catch (const std::exception& error) {
    throw common::ValueError(fmt::format("{}: unknown tool \"{}\" in the stored pipeline ({})", where.text(),
                                         classname->get<std::string>(), error.what()));
  }
}

void reshape_column(Json& column, const Where& where) {
  check_known_names(column, where);
  column.erase("safe_name");
  decode_values(column, METADATA_FIELD, where);
  if (auto it = column.find("fdw"); it != column.end()) unsign(*it);
  if (auto it = column.find("bhg"); it != column.end()) unsign(*it);
  Json& definition = required(column, DEFINITION_FIELD, where);
  const Where definition_where = where.field(DEFINITION_FIELD);
  if (!definition.contains(JOIN_FIELD)) definition[JOIN_FIELD] = nullptr;
  // A definition without inputs keeps its empty list: the rest of it is still read.
  if (auto inputs = definition.find(INPUTS_FIELD); inputs != definition.end() && !inputs->empty()) {
    *inputs = pairs(*inputs, definition_where.field(INPUTS_FIELD));
  }
  decode_values(definition, ARGUMENTS_FIELD, definition_where);
}

void reshape_table(Json& table, const Where& where) {
  auto time_index = table.find(TIME_INDEX_FIELD);
  if (time_index != table.end() && time_index->is_object() && !time_index->empty()) {
    const Where time_index_where = where.field(TIME_INDEX_FIELD);
    *time_index = Json::array({std::move(required(*time_index, COLUMN_NAME_FIELD, time_index_where)),
                               std::move(required(*time_index, DATA_FORMAT_FIELD, time_index_where))});
  } else {
    table[TIME_INDEX_FIELD] = nullptr;
  }

  auto group_by = table.find(GROUP_BY_FIELD);
  if (group_by != table.end() && group_by->is_array() && !group_by->empty()) {
    *group_by = pairs(*group_by, where.field(GROUP_BY_FIELD));
  } else {
    table[GROUP_BY_FIELD] = nullptr;
  }

  if (auto join_by = table.find(JOIN_BY_FIELD); join_by != table.end() && join_by->empty()) {
    *join_by = nullptr;
  }

  if (auto foreign_keys = table.find(FOREIGN_KEYS_FIELD); foreign_keys != table.end()) {
    const Where foreign_keys_where = where.field(FOREIGN_KEYS_FIELD);
    // Each neighbour's entry becomes its list of relations, in place.
    for (auto& [neighbour, relations] : foreign_keys->items()) {
      Json list = std::move(required(relations, RELATIONS_FIELD, foreign_keys_where.entry(neighbour)));
      relations = std::move(list);
    }
  }

  decode_values(table, METADATA_FIELD, where);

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
          list.push_back(std::move(gap));
        }
      }
      table["bhg"] = std::move(list);
    }
    table.erase(BHG_LIST_FIELD);
  }

  Json& columns = required(table, COLUMNS_FIELD, where);
  const Where columns_where = where.field(COLUMNS_FIELD);
  for (auto& [key, column] : columns.items()) reshape_column(column, columns_where.entry(key));
}

}  // namespace

pipeline::Pipeline extract_legacy_pipeline(const v1::Pipeline& pipeline) {
  Json dict = detail::pipeline_message_dict(pipeline);
  if (!dict.contains(CUTOFF_FIELD)) dict[CUTOFF_FIELD] = nullptr;
  if (!dict.contains(ROW_IDX_COL_FIELD)) dict[ROW_IDX_COL_FIELD] = nullptr;
  const Where top("pipeline");
  decode_values(dict, METADATA_FIELD, top);
  Json& tables = required(required(dict, RELATIONAL_SCHEMA_FIELD, top), TABLES_FIELD, top.field(RELATIONAL_SCHEMA_FIELD));
  const Where schema("relational_schema");
  const Where tables_where = schema.field(TABLES_FIELD);
  for (auto& [key, table] : tables.items()) reshape_table(table, tables_where.entry(key));
  return pipeline::Pipeline::from_dict(dict, [](const Json& data) {
    return std::static_pointer_cast<pipeline::PipelineSchema>(vex::RelationalSchema::from_dict(data));
  });
}

}  // namespace torma::orn::proto_bridge
