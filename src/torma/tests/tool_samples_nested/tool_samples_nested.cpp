// A tool class in a module named below another tool module.
#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline::tools::testonly_samples::nested {

class NestedTool : public Tool {
 public:
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return names.at(0);
  }
};

}  // namespace torma::pipeline::tools::testonly_samples::nested

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  registrar.add<torma::pipeline::tools::testonly_samples::nested::NestedTool>("NestedTool");
}
