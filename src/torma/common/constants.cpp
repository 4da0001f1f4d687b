#include "torma/common/constants.h"

namespace torma::common {

static_assert(ROW_COUNT_QUANTILE_LEVEL > 0 && ROW_COUNT_QUANTILE_LEVEL < 1);
static_assert(ColumnCullingSamplingParameters::SAMPLING_FRACTION > 0 &&
              ColumnCullingSamplingParameters::SAMPLING_FRACTION <= 1);
static_assert(ColumnCullingSamplingParameters::ABSOLUTE_MIN <=
              ColumnCullingSamplingParameters::ABSOLUTE_MAX);

}  // namespace torma::common
