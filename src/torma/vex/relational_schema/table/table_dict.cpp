// The dict form of Table: written with a fixed key order, read back into a new record.
#include "torma/common/exceptions.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/record_fields.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

namespace {
using common::Json;

std::optional<Duration> recreate_duration(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return Duration::from_dict(value);
}

Json texts_json(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return nullptr;
  Json out = Json::array();
  for (const auto& t : *texts) out.push_back(t);
  return out;
}

std::optional<std::vector<std::string>> texts_from(const Json& value, const char* field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw common::TypeError(std::string(field) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(detail::text(item, field));
  return out;
}

std::optional<GroupBy> group_by_from(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw common::TypeError("group_by must be a list of pairs");
  GroupBy out;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2) {
      throw common::ValueError("a group_by entry must be a [table, column] pair");
    }
    out.emplace_back(detail::text(pair[0], "group_by"), detail::text(pair[1], "group_by"));
  }
  return out;
}

const Json* optional_entry(const Json& data, const char* key) {
  const Json* value = detail::optional_field(data, key);
  return value && !value->is_null() ? value : nullptr;
}
}  // namespace

Json Table::to_dict() const {
  Json windows = nullptr;
  if (fdw_windows && !fdw_windows->empty()) {
    windows = Json::array();
    for (const auto& w : *fdw_windows) windows.push_back(w.to_dict());
  }
  Json gap = nullptr;
  if (const auto* list = std::get_if<GapList>(&bhg)) {
    gap = Json::array();
    for (const auto& g : *list) gap.push_back(detail::optional_json(g));
  } else if (const auto* single = std::get_if<Duration>(&bhg)) {
    gap = single->to_dict();
  }

  Json data = Json::object();
  data["name"] = name;
  if (group_by) {
    Json pairs = Json::array();
    for (const auto& [table, key] : *group_by) pairs.push_back(Json::array({table, key}));
    data["group_by"] = std::move(pairs);
  } else {
    data["group_by"] = nullptr;
  }
  Json column_forms = Json::object();
  for (const auto& [key, column] : *columns) column_forms[key] = column->to_dict();
  data["columns"] = std::move(column_forms);
  Json relationship_forms = Json::object();
  for (const auto& [other, relationships] : *foreign_keys) {
    Json list = Json::array();
    for (const auto& r : relationships) list.push_back(r->to_dict());
    relationship_forms[other] = std::move(list);
  }
  data["foreign_keys"] = std::move(relationship_forms);
  data["time_index"] = texts_json(time_index);
  data["metadata"] = *metadata;
  data["fdw_windows"] = std::move(windows);
  data["bhg"] = std::move(gap);
  data["cutoff_rounding"] = detail::optional_json(cutoff_rounding);
  data["raw_table_name"] = detail::optional_json(raw_table_name);
  data["join_by"] = texts_json(join_by);
  data["is_user_defined_table"] = detail::optional_json(is_user_defined_table);
  return pipeline::TableDict::convert(std::move(data));
}

TablePtr Table::from_dict(const Json& data, bool validate_schema) {
  // The table's check covers the column and relationship forms read below.
  if (validate_schema) pipeline::TableDict::check(data);

  std::optional<std::vector<Duration>> windows;
  if (const Json* value = optional_entry(data, "fdw_windows")) {
    if (!value->is_array()) throw common::TypeError("fdw_windows must be a list");
    windows.emplace();
    for (const auto& element : *value) windows->push_back(Duration::from_dict(element));
  }

  TableGap gap = std::monostate{};
  if (const Json* value = optional_entry(data, "bhg")) {
    if (value->is_array()) {
      GapList list;
      for (const auto& element : *value) list.push_back(recreate_duration(element));
      gap = std::move(list);
    } else {
      gap = Duration::from_dict(*value);
    }
  }

  TableArgs args;
  args.name = detail::text(detail::required(data, "name"), "name");
  args.group_by = group_by_from(detail::required(data, "group_by"));

  const Json& column_forms = detail::required(data, "columns");
  if (!column_forms.is_object()) throw common::TypeError("columns must be a mapping");
  args.columns = std::make_shared<ColumnMap>();
  for (const auto& [key, value] : column_forms.items()) {
    args.columns->insert_or_assign(key, Column::from_dict(value, false));
  }

  const Json& relationship_forms = detail::required(data, "foreign_keys");
  if (!relationship_forms.is_object()) throw common::TypeError("foreign_keys must be a mapping");
  args.foreign_keys = std::make_shared<ForeignKeys>();
  for (const auto& [other, list] : relationship_forms.items()) {
    if (!list.is_array()) throw common::TypeError("foreign_keys entries must be lists");
    RelationshipSet set;
    for (const auto& item : list) set.insert(Relationship::from_dict(item, false));
    args.foreign_keys->insert_or_assign(other, std::move(set));
  }

  args.time_index = texts_from(detail::required(data, "time_index"), "time_index");
  const Json& metadata = detail::required(data, "metadata");
  if (!metadata.is_object()) throw common::TypeError("metadata must be a mapping");
  args.metadata = std::make_shared<Json>(metadata);
  args.fdw_windows = std::move(windows);
  args.bhg = std::move(gap);
  if (const Json* value = optional_entry(data, "cutoff_rounding")) {
    args.cutoff_rounding = Duration::from_dict(*value);
  }
  if (const Json* value = optional_entry(data, "raw_table_name")) {
    args.raw_table_name = detail::text(*value, "raw_table_name");
  }
  if (const Json* value = optional_entry(data, "join_by")) args.join_by = texts_from(*value, "join_by");
  args.is_user_defined_table = std::nullopt;
  if (const Json* value = optional_entry(data, "is_user_defined_table")) {
    if (!value->is_boolean()) throw common::TypeError("is_user_defined_table must be a flag");
    args.is_user_defined_table = value->get<bool>();
  }
  return std::make_shared<Table>(std::move(args));
}

}  // namespace torma::vex
