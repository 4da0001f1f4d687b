// Tool classes of each kind, for tests of tool construction, naming and the registry.
#include "torma/common/enums.h"
#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline::tools::testonly_samples {

// An aggregator with the aggregator kind's own catalog.
class SampleSumAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseAggregator::attributes();
    a.valid_input_types = {std::string(common::QVTormaType::NUMERIC)};
    a.verbose_name = "Sum";
    a.short_description = "  Sum of the values  ";
    return a;
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "sum");
  }
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return "SUM(" + names.at(0) + ")";
  }
};

class SampleRollingAggregator : public BaseRollingAggregator {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return "LAST(" + names.at(0) + ")";
  }
};

// The same rolling aggregator without the need of a time index.
class SampleUntimedRollingAggregator : public SampleRollingAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = SampleRollingAggregator::attributes();
    a.requires_time_index = false;
    return a;
  }
};

// A transformer whose catalog takes a number, an optional choice with a default and a list.
class SampleScaleTransformer : public BaseTransformer {
 public:
  static ToolAttributes attributes() {
    auto a = BaseTransformer::attributes();
    a.catalog = Catalog{{Key("factor"), Float()},
                        {Key("mode").optional().with_default(common::Json("linear")),
                         Enum({"linear", "log"})},
                        {Key("labels").optional(), List(String())}};
    a.valid_input_types = {std::string(common::QVTormaType::NUMERIC),
                           std::string(common::QVTormaType::INTEGER)};
    a.complexity = std::string(common::FeatureComplexity::MODERATE);
    return a;
  }
  static ToolArguments get_parameters(const TableInterface&, const Column&, const std::string&) {
    return ToolArguments{{"factor", common::Json(2.0)}};
  }
  std::string dtype(const Column&) const override {
    return std::string(common::QVTormaType::NUMERIC);
  }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "scaled");
  }
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return names.at(0) + " * 2";
  }
};

class SamplePostTransformer : public BasePostTransformer {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return "ABS(" + names.at(0) + ")";
  }
};

// A tool of neither family.
class SampleExtraTool : public Tool {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return names.at(0);
  }
};

}  // namespace torma::pipeline::tools::testonly_samples

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools::testonly_samples;
  registrar.add<SampleSumAggregator>("SampleSumAggregator");
  registrar.add<SampleRollingAggregator>("SampleRollingAggregator");
  registrar.add<SampleUntimedRollingAggregator>("SampleUntimedRollingAggregator");
  registrar.add<SampleScaleTransformer>("SampleScaleTransformer");
  registrar.add<SamplePostTransformer>("SamplePostTransformer");
  registrar.add<SampleExtraTool>("SampleExtraTool");
}
