#include "torma/vex/relational_schema/records/column_definition.h"

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/record_fields.h"

namespace torma::vex {

namespace {

constexpr const char* WINDOW_ARGUMENTS[] = {"fdw_meta", "bhg_meta"};

ArgumentsPtr copy_arguments(const ArgumentsPtr& arguments) {
  return std::make_shared<ToolArguments>(*arguments);
}

}  // namespace

ColumnDefinition::ColumnDefinition(Inputs inputs_, std::optional<std::string> classname_,
                                   ArgumentsPtr arguments_, JoinPtr join_)
    : inputs(std::move(inputs_)),
      classname(std::move(classname_)),
      arguments(arguments_ ? std::move(arguments_) : std::make_shared<ToolArguments>()),
      join(std::move(join_)) {
  if (classname) {
    auto tool_class = import_tool_class(*classname);
    tool = tool_class->construct(copy_arguments(arguments));
  }
}

ToolClassPtr ColumnDefinition::import_tool_class(const std::string& classname_input) {
  return tool_resolver().import_tool_class(classname_input);
}

common::Json inputs_to_json(const Inputs& inputs) {
  common::Json out = common::Json::array();
  for (const auto& [table, column] : inputs) out.push_back(common::Json::array({table, column}));
  return out;
}

Inputs inputs_from_json(const common::Json& value) {
  if (!value.is_array()) throw common::TypeError("\"inputs\" must be a list of pairs");
  Inputs inputs;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw common::TypeError("\"inputs\" must be a list of (table, column) pairs, not " +
                              common::pyrepr(value));
    }
    inputs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return inputs;
}

common::Json ColumnDefinition::to_dict() const {
  common::Json data = common::Json::object();
  data["inputs"] = inputs_to_json(inputs);
  data["classname"] = detail::optional_json(classname);
  data["arguments"] = arguments->to_json();
  data["join"] = join ? join->to_dict() : common::Json(nullptr);
  return pipeline::ColumnDefinitionDict::convert(std::move(data));
}

std::shared_ptr<ColumnDefinition> ColumnDefinition::from_dict(const common::Json& data,
                                                              bool validate_schema) {
  if (validate_schema) pipeline::ColumnDefinitionDict::check(data);
  auto arguments =
      std::make_shared<ToolArguments>(ToolArguments::from_json(detail::required(data, "arguments")));
  for (const char* key : WINDOW_ARGUMENTS) {
    if (const auto* value = arguments->find(key); value && is_truthy(*value)) {
      const common::Json form = std::get<common::Json>(*value);
      arguments->set(key, Duration::from_dict(form));
    }
  }
  auto inputs = inputs_from_json(detail::required(data, "inputs"));
  auto classname = detail::optional_text(detail::required(data, "classname"), "classname");
  const auto& join_form = detail::required(data, "join");
  JoinPtr join = join_form.is_null() ? nullptr : Join::from_dict(join_form, false);
  return std::make_shared<ColumnDefinition>(std::move(inputs), std::move(classname),
                                            std::move(arguments), std::move(join));
}

std::shared_ptr<ColumnDefinition> ColumnDefinition::clone(CloneMemo& memo) const {
  auto copy = std::make_shared<ColumnDefinition>(*this);
  copy->arguments = memo.get(arguments, [&] { return copy_arguments(arguments); });
  copy->join = memo.get(join, [&] { return join->clone(memo); });
  copy->tool = memo.get(tool, [&] {
    auto parameters = memo.get(tool->parameters(), [&] { return copy_arguments(tool->parameters()); });
    return tool->clone_with(parameters);
  });
  return copy;
}

}  // namespace torma::vex
