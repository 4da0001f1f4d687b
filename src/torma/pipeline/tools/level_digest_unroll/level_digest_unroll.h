#pragma once
// Unrolls a low-cardinality value-count map (category -> count) of the primary table into one
// column per category, holding the category's count and 0 where a row's map lacks it.
#include <string>
#include <vector>

#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline::tools::level_digest_unroll {

class LevelDigestUnrollTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes();
  // `columns` holds exactly one column (AssertionFailure otherwise); one column per category
  // when it is a low-cardinality summarized categorical, none otherwise.
  std::vector<ColumnPtr> _get_columns(const TableInterface& table, const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
  // The input's safe name with every "value counts)" replaced by "count of <encoded category>)",
  // the category standing as common::category_name_text makes it among `categories`.
  std::string get_column_name(const Column& column, const std::string& category,
                              const std::vector<std::string>& categories = {}) const;
  std::string dtype(const Column& column) const override;
  // "coalesce(element_at(<map>, '<category>'), 0)", the category as an escaped Spark literal.
  std::string sql(const std::vector<ColumnPtr>& columns, const std::vector<std::string>& column_names) const override;
};

}  // namespace torma::pipeline::tools::level_digest_unroll
