#include "torma/vex/recipe_assembler/recipe_assembler.h"

#include <algorithm>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/utils.h"

namespace torma::vex {
namespace {

using common::Json;

const std::string& primary_key() {
  static const std::string key(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
  return key;
}

}  // namespace

RelationalSchema& schema_of(const pipeline::Pipeline& pipeline) {
  auto* schema = dynamic_cast<RelationalSchema*>(pipeline.relational_schema.get());
  if (!schema) throw common::TypeError("the pipeline does not hold a relational schema");
  return *schema;
}

RecipeAssembler::RecipeAssembler(std::optional<std::string> primary_table, std::optional<std::string> target,
                                 std::optional<std::string> cutoff_date_col,
                                 std::optional<std::string> row_idx_col, SkipColumns skip_columns)
    : _primary_table(std::move(primary_table)),
      _target(std::move(target)),
      _cutoff_date_col(std::move(cutoff_date_col)),
      _row_idx_col(std::move(row_idx_col)),
      _skip_columns(std::move(skip_columns)) {}

std::vector<std::string> RecipeAssembler::get_special_features(const RelationalSchema& relational_schema) {
  std::vector<std::string> out;
  for (const auto& [key, column] : *relational_schema.tables->at(primary_key())->columns) {
    if (column->is_original()) out.push_back(key);
  }
  return out;
}

pipeline::Pipeline RecipeAssembler::build_for_relational_schema(
    const std::shared_ptr<RelationalSchema>& relational_schema,
    const std::optional<std::vector<std::string>>& skip_feature_compute) const {
  if (!relational_schema) throw common::TypeError("build_for_relational_schema needs a schema");
  const Tables& tables = *relational_schema->tables;
  const TablePtr& primary = tables.at(primary_key());

  std::vector<std::string> output_columns;
  for (const auto& [key, column] : *primary->columns) {
    const ColumnPtr source = column->original_column(tables);
    if (common::UnSupportedType::FEATURE_TYPE.contains(column->dtype)) continue;
    if (_skip_columns.count({source->original_table_name(), source->name()})) continue;
    if (skip_feature_compute && !skip_feature_compute->empty() &&
        std::find(skip_feature_compute->begin(), skip_feature_compute->end(), column->name()) !=
            skip_feature_compute->end()) {
      continue;
    }
    output_columns.push_back(column->name());
  }

  pipeline::Pipeline recipe(_target, _cutoff_date_col, relational_schema, output_columns, _primary_table,
                            _row_idx_col, Json::object());
  recipe.metadata[pipeline::Pipeline::SPECIAL_FEATURES] = get_special_features(*relational_schema);
  Json depths = Json::object();
  for (const auto& [key, column] : *primary->columns) {
    const auto it = column->metadata->find("feature_depth");
    if (it == column->metadata->end()) throw common::KeyError("'feature_depth'");
    depths[key] = *it;
  }
  recipe.metadata[pipeline::Pipeline::FEATURE_DEPTHS] = std::move(depths);
  Json fdw_metadatas = Json::object();
  for (const auto& [key, column] : *primary->columns) {
    const std::string without = common::remove_fdw_component(column->safe_name);
    if (!without.empty()) fdw_metadatas[key] = Json{{"safe_name_without_fdw", without}};
  }
  recipe.metadata[pipeline::Pipeline::FDW_METADATAS] = std::move(fdw_metadatas);
  relational_schema->trim(recipe.output_columns, _cutoff_date_col, true);
  return recipe;
}

}  // namespace torma::vex
