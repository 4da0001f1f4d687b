#include "torma/vex/relational_schema/records/column.h"

#include "torma/common/enums.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/localisation.h"
#include "torma/vex/relational_schema/records/naming.h"
#include "torma/vex/relational_schema/records/record_fields.h"

namespace torma::vex {

namespace {

bool is_primary_table(const std::string& table_name) {
  return table_name == common::QVTormaSpecial::TORMA_PRIMARY_TABLE;
}

// "fdw"/"bhg" of a dict form: a value that tests false (absent, null, empty) means none.
std::optional<Duration> optional_duration(const common::Json& data, const char* key) {
  const auto* value = detail::optional_field(data, key);
  if (!value || !json_truth(*value)) return std::nullopt;
  return Duration::from_dict(*value);
}

}  // namespace

std::shared_ptr<Column> Column::create(ColumnArgs args) {
  std::shared_ptr<Column> column(new Column());
  column->dtype = std::move(args.dtype);
  column->table_name = std::move(args.table_name);
  column->definition = std::move(args.definition);
  column->fdw = std::move(args.fdw);
  column->bhg = std::move(args.bhg);
  column->raw_table_name = std::move(args.raw_table_name);
  // A column read from data keeps the name the data gives it, whatever it looks like: only the
  // names the system builds (tools, joins) are encoded, so only those are decoded.
  const bool read_from_data = column->definition && column->is_original();
  column->name_ = args.from_dict || read_from_data ? args.name : column->_decode(args.name);
  column->safe_name = args.name;

  auto metadata = args.metadata ? std::move(args.metadata) : std::make_shared<common::Json>();
  if (metadata->is_null()) *metadata = common::Json::object();
  if (!metadata->is_object()) throw common::TypeError("column metadata must be a mapping");
  if (!metadata->contains("feature_depth")) (*metadata)["feature_depth"] = 0;
  column->metadata = std::move(metadata);

  if (!column->definition || column->is_original()) {
    column->safe_name = common::hex_encode_column_name(column->name_);
  }
  return column;
}

void Column::set_name(const std::string& value) {
  std::string decoded = _decode(value);
  name_ = std::move(decoded);
  safe_name = value;
}

std::string Column::_decode(const std::string& name) const {
  if (name.empty()) return name;
  std::string text = name;
  if (is_primary_table(table_name) && !is_original()) text = translate(text);
  return decode_pieces(text);
}

const ColumnDefinition& Column::require_definition() const {
  if (!definition) {
    throw AttributeError("column " + common::pyrepr_str(name_) + " has no definition");
  }
  return *definition;
}

bool Column::is_original() const {
  const auto& def = require_definition();
  return !def.classname && !def.join;
}

std::string Column::original_table_name() const {
  if (raw_table_name && !raw_table_name->empty()) return *raw_table_name;
  return table_name;
}

namespace {
bool uses_long_form(const Column& column, const ColumnDefinition& def) {
  if (def.inputs.empty()) throw common::IndexError("list index out of range");
  return def.inputs.front().first == column.table_name && !def.tool &&
         !is_primary_table(column.table_name);
}
}  // namespace

std::string Column::fullname() const {
  if (uses_long_form(*this, require_definition())) {
    return original_table_name() + "[" + name_ + "]";
  }
  return name_;
}

std::string Column::safe_table_name() const {
  return common::hex_encode_table_name(original_table_name());
}

std::string Column::safe_fullname() const {
  if (uses_long_form(*this, require_definition())) {
    return safe_table_name() + "[" + safe_name + "]";
  }
  return safe_name;
}

std::string Column::repr() const { return "Column <" + name_ + ">"; }

common::Json Column::to_dict() const {
  const auto& def = require_definition();
  common::Json data = common::Json::object();
  data["dtype"] = dtype;
  data["table_name"] = table_name;
  data["name"] = name_;
  data["definition"] = def.to_dict();
  data["metadata"] = *metadata;
  data["fdw"] = detail::optional_json(fdw);
  data["bhg"] = detail::optional_json(bhg);
  data["raw_table_name"] = detail::optional_json(raw_table_name);
  return pipeline::ColumnDict::convert(std::move(data));
}

std::shared_ptr<Column> Column::from_dict(const common::Json& data, bool validate_schema) {
  if (validate_schema) pipeline::ColumnDict::check(data);
  ColumnArgs args;
  args.dtype = detail::text(detail::required(data, "dtype"), "dtype");
  args.table_name = detail::text(detail::required(data, "table_name"), "table_name");
  args.name = detail::text(detail::required(data, "name"), "name");
  args.definition = ColumnDefinition::from_dict(detail::required(data, "definition"), false);
  args.metadata = std::make_shared<common::Json>(detail::required(data, "metadata"));
  args.fdw = optional_duration(data, "fdw");
  args.bhg = optional_duration(data, "bhg");
  if (const auto* raw = detail::optional_field(data, "raw_table_name")) {
    args.raw_table_name = detail::optional_text(*raw, "raw_table_name");
  }
  args.from_dict = true;
  return create(std::move(args));
}

std::shared_ptr<Column> Column::clone(CloneMemo& memo) const {
  std::shared_ptr<Column> copy(new Column(*this));
  copy->metadata = memo.get(metadata, [&] { return std::make_shared<common::Json>(*metadata); });
  copy->definition = memo.get(definition, [&] { return definition->clone(memo); });
  return copy;
}

}  // namespace torma::vex
