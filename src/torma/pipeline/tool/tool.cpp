#include "torma/pipeline/tool/tool.h"

#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"
#include "torma/vex/duration/duration.h"

namespace torma::pipeline {

common::Logger& logger() {
  static common::Logger& instance = common::get_logger(TOOL_MODULE);
  return instance;
}

ToolSetting::~ToolSetting() = default;

// ---- ToolClassInfo ----------------------------------------------------------------------

ToolClassInfo::ToolClassInfo(std::string module_path, std::string class_name,
                             ToolAttributes attributes, bool is_aggregator, bool is_transformer)
    : module_path_(std::move(module_path)),
      class_name_(std::move(class_name)),
      attributes_(std::move(attributes)),
      is_aggregator_(is_aggregator),
      is_transformer_(is_transformer) {}

std::string ToolClassInfo::pipeline_class_name() const {
  static const std::string prefix = std::string(TOOLS_PACKAGE) + ".";
  std::string path = module_path_;
  for (auto pos = path.find(prefix); pos != std::string::npos; pos = path.find(prefix, pos)) {
    path.erase(pos, prefix.size());
  }
  return path + "." + class_name_;
}

std::string ToolClassInfo::repr() const {
  return "<class '" + module_path_ + "." + class_name_ + "'>";
}

void ToolClassInfo::bind(Tool& tool, std::shared_ptr<const ToolClassInfo> cls,
                         ArgumentsPtr parameters) {
  tool.class_ = std::move(cls);
  tool.parameters_ = std::move(parameters);
}

ToolInstancePtr ToolClassInfo::create(ArgumentsPtr arguments) const {
  if (!arguments) arguments = std::make_shared<ToolArguments>();
  try {
    attributes_.catalog.check(*arguments);
  } catch (const common::DataError& error) {
    logger().error("Catalog check failed", common::Json{{"class", repr()}});
    throw common::InvalidArgumentError(repr() + ": " + error.message());
  }
  auto tool = instantiate();
  bind(*tool, shared_from_this(), std::move(arguments));
  return tool;
}

ToolInstancePtr ToolClassInfo::create(ToolArguments arguments) const {
  return create(std::make_shared<ToolArguments>(std::move(arguments)));
}

vex::ToolPtr ToolClassInfo::construct(ArgumentsPtr arguments) const {
  return create(std::move(arguments));
}

// ---- Tool -------------------------------------------------------------------------------

std::optional<std::string> Tool::get_verbose_name(const ToolClassInfo& cls) {
  const char* text = cls.attributes().verbose_name;
  if (!text) return std::nullopt;
  return common::gettext(text);
}

std::optional<std::string> Tool::get_short_description(const ToolClassInfo& cls) {
  const char* text = cls.attributes().short_description;
  if (!text) return std::nullopt;
  return common::gettext(text);
}

bool Tool::is_rolling_aggregator() const { return class_->attributes().is_rolling_aggregator; }

bool Tool::is_identity() const { return class_->attributes().is_identity.value_or(false); }

std::string Tool::get_class_name() const { return class_->pipeline_class_name(); }

std::string Tool::repr() const {
  return class_->class_name() + " " + common::pyrepr(parameters_->to_json());
}

vex::ToolPtr Tool::clone_with(ArgumentsPtr parameters) const {
  return class_->copy_with(*this, std::move(parameters));
}

const vex::Duration* Tool::duration_parameter(const std::string& key) const {
  return parameters_->duration(key);
}

std::string Tool::dtype(const Column& column) const { return column.dtype; }

std::string Tool::column_name(const std::string& name, const std::string& operation) const {
  return name + " (" + operation + ")";
}

std::string Tool::get_column_name(const Column& column) const { return column.safe_fullname(); }

std::vector<ColumnPtr> Tool::get_columns(const TableInterface& table,
                                         const std::vector<ColumnPtr>& columns,
                                         const TablesLookup& tables) const {
  const auto& types = class_->attributes().valid_input_types;
  if (!types.empty()) {
    for (const auto& column : columns) {
      if (!types.count(column->dtype)) {
        std::vector<common::Json> accepted(types.begin(), types.end());
        throw common::ValueError("Invalid type: " + column->dtype + " (expected " +
                                 common::pyrepr_set(accepted) + ")");
      }
    }
  }
  return _get_columns(table, columns, tables);
}

std::vector<ColumnPtr> Tool::_get_columns(const TableInterface& table,
                                          const std::vector<ColumnPtr>& columns,
                                          const TablesLookup& tables) const {
  std::vector<ColumnPtr> out;
  for (const auto& column : columns) {
    vex::ColumnArgs args;
    args.dtype = dtype(*column);
    args.table_name = table.table_name();
    args.name = get_column_name(*column);
    args.fdw = column->fdw;
    args.bhg = column->bhg;
    args.definition = std::make_shared<vex::ColumnDefinition>(
        vex::Inputs{{column->table_name, column->name()}}, get_class_name(), parameters_);
    out.push_back(Column::create(std::move(args)));
  }
  return out;
}

// ---- kinds --------------------------------------------------------------------------------

ToolAttributes BaseAggregator::attributes() {
  ToolAttributes a = Tool::attributes();
  a.catalog = Catalog{{Key("fdw_meta"), DurationType() | Null()},
                      {Key("bhg_meta").optional(), DurationType() | Null()}};
  a.is_identity = false;
  return a;
}

bool BaseAggregator::validate(const TableInterface& table, const Column&, const std::string&) {
  return table.has_group_by();
}

std::string BaseAggregator::column_name(const std::string& name,
                                        const std::string& operation) const {
  if (const auto* fdw = duration_parameter("fdw_meta")) {
    std::optional<vex::Duration> bhg;
    if (const auto* gap = duration_parameter("bhg_meta")) bhg = *gap;
    const std::string window = common::hex_encode_fdw_name(vex::get_fdw_string(*fdw, bhg));
    return name + " (" + window + " " + operation + ")";
  }
  return Tool::column_name(name, operation);
}

std::vector<ColumnPtr> BaseAggregator::_get_columns(const TableInterface& table,
                                                    const std::vector<ColumnPtr>& columns,
                                                    const TablesLookup&) const {
  std::vector<ColumnPtr> out;
  for (const auto& column : columns) {
    vex::ColumnArgs args;
    args.dtype = dtype(*column);
    args.table_name = table.table_name();
    args.raw_table_name = table.table_raw_table_name();
    args.name = get_column_name(*column);
    if (const auto* fdw = duration_parameter("fdw_meta")) args.fdw = *fdw;
    if (const auto* bhg = duration_parameter("bhg_meta")) {
      args.bhg = *bhg;
    } else {
      args.bhg = column->bhg;
    }
    args.definition = std::make_shared<vex::ColumnDefinition>(
        vex::Inputs{{column->table_name, column->name()}}, get_class_name(), parameters());
    out.push_back(Column::create(std::move(args)));
  }
  return out;
}

ToolAttributes BaseRollingAggregator::attributes() {
  ToolAttributes a = BaseAggregator::attributes();
  a.is_rolling_aggregator = true;
  a.requires_time_index = true;
  return a;
}

std::vector<ColumnPtr> BaseRollingAggregator::_get_columns(const TableInterface& table,
                                                           const std::vector<ColumnPtr>& columns,
                                                           const TablesLookup& tables) const {
  if (tool_class().attributes().requires_time_index.value_or(false)) {
    if (columns.empty()) throw common::IndexError("list index out of range");
    const auto& time_index = tables.at(columns.front()->table_name).table_time_index();
    if (!time_index || time_index->empty()) return {};
  }
  return BaseAggregator::_get_columns(table, columns, tables);
}

bool BaseTransformer::validate(const TableInterface&, const Column& column, const std::string&) {
  if (column.table_name == common::QVTormaSpecial::TORMA_PRIMARY_TABLE) return false;
  return column.is_original();
}

bool BasePostTransformer::validate(const TableInterface&, const Column& column,
                                   const std::string&) {
  if (column.table_name != common::QVTormaSpecial::TORMA_PRIMARY_TABLE) return false;
  return !column.is_original();
}

}  // namespace torma::pipeline
