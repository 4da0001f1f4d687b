#pragma once
// Turns a relational schema whose primary table holds every candidate feature into a recipe
// (Pipeline): the usable primary columns become its output columns, its metadata records the
// special features, depths and window-free names that pruning reads, and the schema is
// trimmed in place to what the output columns need.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::vex {

// (source table name, column name) pairs excluded from feature derivation.
using SkipColumns = std::set<std::pair<std::string, std::string>>;

// The relational schema a pipeline holds; TypeError when it holds none or another kind.
RelationalSchema& schema_of(const pipeline::Pipeline& pipeline);

class RecipeAssembler {
 public:
  RecipeAssembler(std::optional<std::string> primary_table, std::optional<std::string> target,
                  std::optional<std::string> cutoff_date_col, std::optional<std::string> row_idx_col,
                  SkipColumns skip_columns);

  // The recipe of the schema's primary table. A column is left out of the output columns when
  // its type is unsupported, when the source column of its single-input chain is a skipped
  // pair, or when `skip_feature_compute` names it. The schema (shared with the recipe) is
  // trimmed to the output columns, keeping the prediction point and time indexes.
  pipeline::Pipeline build_for_relational_schema(
      const std::shared_ptr<RelationalSchema>& relational_schema,
      const std::optional<std::vector<std::string>>& skip_feature_compute = std::nullopt) const;

  // The display names of the primary table's original columns, in column order.
  static std::vector<std::string> get_special_features(const RelationalSchema& relational_schema);

 private:
  std::optional<std::string> _primary_table;
  std::optional<std::string> _target;
  std::optional<std::string> _cutoff_date_col;
  std::optional<std::string> _row_idx_col;
  SkipColumns _skip_columns;
};

}  // namespace torma::vex
