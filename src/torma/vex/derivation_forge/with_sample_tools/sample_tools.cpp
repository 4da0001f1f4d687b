// A test-only tool module: a post transformer whose output type is its input type, so its
// outputs are again inputs it takes.
#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline::tools::testonly_forge {

class RepeatingPostTransformer : public BasePostTransformer {
 public:
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_name, "again");
  }
  std::string sql(const std::vector<ColumnPtr>&, const std::vector<std::string>& names) const override {
    return "ABS(" + names.at(0) + ")";
  }
};

}  // namespace torma::pipeline::tools::testonly_forge

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  registrar.add<torma::pipeline::tools::testonly_forge::RepeatingPostTransformer>("RepeatingPostTransformer");
}
