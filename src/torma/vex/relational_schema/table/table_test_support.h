#pragma once
// Small schema builders for the tests of the table record and its plans: columns of each kind,
// a stand-in tool whose SQL is a fixed template over its inputs, and a progress object that
// records what it is told.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/enums.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex::table_testing {

inline const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
inline const std::string CUTOFF(common::QVTormaSpecial::TORMA_CUTOFF);

class TemplateToolClass final : public ToolClass {
 public:
  const std::string& class_name() const override { return name_; }
  const std::string& module_path() const override { return module_; }
  ToolPtr construct(ArgumentsPtr) const override { return nullptr; }

 private:
  std::string name_ = "TemplateTool";
  std::string module_ = "torma.pipeline.tools.testonly";
};

// sql(): the template with "{}" replaced by the input expressions joined by ", ".
class TemplateTool final : public ToolInstance {
 public:
  TemplateTool(std::string templ, bool rolling, bool identity)
      : templ_(std::move(templ)), rolling_(rolling), identity_(identity) {}
  const ToolClass& tool_class() const override {
    static const TemplateToolClass cls;
    return cls;
  }
  const ArgumentsPtr& parameters() const override { return parameters_; }
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    std::string out = templ_;
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, join_texts(names, ", "));
    return out;
  }
  bool is_rolling_aggregator() const override { return rolling_; }
  bool is_identity() const override { return identity_; }
  std::string get_class_name() const override { return "testonly.TemplateTool"; }
  std::string repr() const override { return "TemplateTool " + templ_; }
  std::shared_ptr<ToolInstance> clone_with(ArgumentsPtr) const override {
    return std::make_shared<TemplateTool>(*this);
  }

 private:
  std::string templ_;
  bool rolling_;
  bool identity_;
  ArgumentsPtr parameters_ = std::make_shared<ToolArguments>();
};

inline ColumnPtr original(const std::string& table, const std::string& name,
                          const std::string& dtype = "numeric", common::Json metadata = common::Json::object()) {
  return Column::create({.dtype = dtype,
                         .table_name = table,
                         .name = name,
                         .definition = std::make_shared<ColumnDefinition>(Inputs{{table, name}}),
                         .metadata = std::make_shared<common::Json>(std::move(metadata)),
                         .from_dict = true});
}

struct ToolShape {
  std::string templ;
  bool rolling = false;
  bool identity = false;
  std::string classname = "testonly.TemplateTool";
};

// A column computed by a tool (no join unless given).
inline ColumnPtr derived(const std::string& table, const std::string& name, Inputs inputs, ToolShape tool,
                         const std::string& dtype = "numeric", common::Json metadata = common::Json::object(),
                         JoinPtr join = nullptr, std::optional<Duration> fdw = std::nullopt) {
  auto definition = std::make_shared<ColumnDefinition>(std::move(inputs), std::nullopt, nullptr, std::move(join));
  definition->classname = tool.classname;
  definition->tool = std::make_shared<TemplateTool>(tool.templ, tool.rolling, tool.identity);
  return Column::create({.dtype = dtype,
                         .table_name = table,
                         .name = name,
                         .definition = std::move(definition),
                         .metadata = std::make_shared<common::Json>(std::move(metadata)),
                         .fdw = std::move(fdw),
                         .from_dict = true});
}

// A column copied through a join from its first input.
inline ColumnPtr copied(const std::string& table, const std::string& name, Inputs inputs, JoinPtr join,
                        const std::string& dtype = "numeric", common::Json metadata = common::Json::object(),
                        std::optional<Duration> fdw = std::nullopt) {
  return Column::create({.dtype = dtype,
                         .table_name = table,
                         .name = name,
                         .definition = std::make_shared<ColumnDefinition>(std::move(inputs), std::nullopt,
                                                                          nullptr, std::move(join)),
                         .metadata = std::make_shared<common::Json>(std::move(metadata)),
                         .fdw = std::move(fdw),
                         .from_dict = true});
}

inline JoinPtr join_on(const std::string& table, std::vector<std::string> left, std::vector<std::string> right,
                       std::optional<std::string> alias = std::nullopt) {
  return std::make_shared<Join>(table, std::move(left), std::move(right), std::string("left"), std::move(alias));
}

inline TablePtr table(TableArgs args, const std::vector<ColumnPtr>& cols) {
  auto t = std::make_shared<Table>(std::move(args));
  for (const auto& c : cols) t->columns->insert_or_assign(c->name(), c);
  return t;
}

inline void add(Tables& tables, const TablePtr& t) { tables.insert_or_assign(t->name, t); }

inline Duration days(std::int64_t n) { return Duration::create({n, "DAY"}); }

// Keeps every progress report, in order.
class RecordingProgress final : public ProgressReporter {
 public:
  struct Report {
    std::string state;
    double percent;
    std::string message;
  };
  void set_progress(std::string_view state, double percent, const std::string& message) override {
    reports.push_back({std::string(state), percent, message});
  }
  std::vector<Report> reports;
};

}  // namespace torma::vex::table_testing
