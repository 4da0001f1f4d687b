// The latest value of a column within the window.
#include "torma/pipeline/tools/support.h"

namespace torma::pipeline::tools {
namespace {

using vex::SettingFamily;
using vex::SettingName;

// The last non-NULL value in time order: a rolling aggregate read on each group's last row.
class LatestValueAggregator : public BaseRollingAggregator {
 public:
  static ToolAttributes attributes() {
    auto a = BaseRollingAggregator::attributes();
    a.valid_input_types = types({QVTormaType::SCALAR_VALUE_TYPES});
    a.is_identity = false;
    a.verbose_name = gettext_noop("Latest value");
    a.short_description = gettext_noop("Most recent value within the feature derivation window");
    a.settings = one_switch(SettingName::ENABLE_LATEST_VALUE, gettext_noop("Latest value"),
                            gettext_noop("Enable latest value within the feature derivation window"),
                            SettingFamily::GENERAL);
    return a;
  }
  std::string dtype(const Column&) const override { return str(QVTormaType::LATEST); }
  std::string get_column_name(const Column& column) const override {
    return column_name(column.safe_fullname(), "latest");
  }
  std::string sql(const Columns&, const Names& names) const override { return "last(" + names.at(0) + ", true)"; }
};

}  // namespace
}  // namespace torma::pipeline::tools

extern "C" void torma_register_tools(torma::pipeline::ToolRegistrar& registrar) {
  using namespace torma::pipeline::tools;
  registrar.add<LatestValueAggregator>("LatestValueAggregator");
}
