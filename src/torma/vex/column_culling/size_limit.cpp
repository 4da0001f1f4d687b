#include "torma/vex/column_culling/size_limit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/pyrepr.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"

namespace torma::vex {
namespace {

using common::Json;
using pipeline::Pipeline;

constexpr std::array<std::string_view, 4> NUMERIC_FUNCTION_PRIORITIES{"avg", "min", "max", "sum"};
constexpr std::array<std::string_view, 4> CATEGORICAL_FUNCTION_PRIORITIES{"counts", "entropy", "most frequent",
                                                                          "num unique"};

double number_at(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) throw common::TypeError("a mapping of feature numbers is expected");
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw common::KeyError(common::pyrepr_str(key));
  if (!it->is_number()) throw common::TypeError("the entry of " + key + " is not a number");
  return it->get<double>();
}

double mb(double bytes) { return bytes / 1024 / 1024; }

}  // namespace

int _determine_feature_operator_priority(const std::string& feature_name) {
  for (const auto* list : {&NUMERIC_FUNCTION_PRIORITIES, &CATEGORICAL_FUNCTION_PRIORITIES}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (feature_name.ends_with(std::string((*list)[i]) + ")")) return static_cast<int>(i);
    }
  }
  return 0;
}

int _determine_fdw_priority(const std::string& col, const ColumnMap& primary_table_columns) {
  const auto& fdw = primary_table_columns.at(col)->fdw;
  return !fdw || fdw->is_original() ? 1 : 2;
}

void reduce_features_to_allowable_size(Pipeline& pipeline, double primary_table_row_count,
                                       double project_size_limit, const Json* feature_importance,
                                       common::QuarnJournal* quarn_journal) {
  const Json no_importance = Json::object();
  const Json& importance =
      feature_importance && feature_importance->is_object() && !feature_importance->empty() ? *feature_importance
                                                                                             : no_importance;
  common::QuarnJournal own_journal;
  common::QuarnJournal& journal = quarn_journal ? *quarn_journal : own_journal;
  for (const char* key : {Pipeline::CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW, Pipeline::FEATURE_DEPTHS,
                          Pipeline::SPECIAL_FEATURES, Pipeline::CSV_OUTPUT_BYTES_PER_ROW}) {
    const auto it = pipeline.metadata.find(key);
    if (it == pipeline.metadata.end() || it->is_null()) {
      throw common::InvalidArgumentError(fmt::format("Pipeline metadata must be populated, missing '{}'", key));
    }
  }
  std::vector<std::string>& features = pipeline.output_columns;
  const Json& feature_sizes = pipeline.metadata[Pipeline::CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW];
  const Json& feature_depths = pipeline.metadata[Pipeline::FEATURE_DEPTHS];
  const Json& special_list = pipeline.metadata[Pipeline::SPECIAL_FEATURES];
  const double size_per_row = pipeline.metadata[Pipeline::CSV_OUTPUT_BYTES_PER_ROW].get<double>();
  if (size_per_row * primary_table_row_count < project_size_limit) return;

  const ColumnMap& primary_cols =
      *schema_of(pipeline).tables->at(std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE))->columns;
  // Every key first: a failed lookup leaves the recipe as it was.
  using Key = std::tuple<int, double, int, double, double, std::string>;
  std::vector<Key> keys;
  keys.reserve(features.size());
  for (const auto& name : features) {
    const double size = number_at(feature_sizes, name);
    const auto it = importance.find(name);
    const double value = it != importance.end() && it->is_number() ? it->get<double>() : 0.0;
    const double per_byte = size > 0 ? value / size : (value > 0 ? std::numeric_limits<double>::infinity() : 0.0);
    keys.emplace_back(_determine_fdw_priority(name, primary_cols), -per_byte,
                      _determine_feature_operator_priority(name), number_at(feature_depths, name), size, name);
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) features[i] = std::get<5>(keys[i]);

  std::vector<std::string> special_features;
  for (const auto& s : special_list) {
    if (s.is_string()) special_features.push_back(s.get<std::string>());
  }
  const std::set<std::string> special_set(special_features.begin(), special_features.end());
  std::vector<std::string> included_features;
  double estimated_project_size = 0;
  for (const auto& name : special_features) {
    if (std::find(features.begin(), features.end(), name) == features.end()) continue;
    included_features.push_back(name);
    estimated_project_size += number_at(feature_sizes, name) * primary_table_row_count;
  }
  auto& logger = common::get_logger("torma.vex.column_culling");
  for (const auto& name : features) {
    if (special_set.count(name)) continue;
    const double col_size = number_at(feature_sizes, name) * primary_table_row_count;
    if (estimated_project_size + col_size > project_size_limit) {
      logger.debug(fmt::format("Dropping feature {} ({:.5f} MB). Current project size is estimated to be {:.5f} MB "
                               "and adding this feature would breach project size limit ({:.5f} MB).",
                               name, mb(col_size), mb(estimated_project_size), mb(project_size_limit)));
      continue;
    }
    included_features.push_back(name);
    estimated_project_size += col_size;
  }
  logger.debug(fmt::format("Constraining project size complete, of the {} original features {} have been included.",
                           features.size(), included_features.size()));
  const std::set<std::string> kept(included_features.begin(), included_features.end());
  std::vector<std::string> dropped;
  for (const auto& name : features) {
    if (!kept.count(name)) dropped.push_back(name);
  }
  std::sort(dropped.begin(), dropped.end());
  for (const auto& name : dropped) {
    journal.log(common::QuarnEvents::FEATURE_REMOVED_DATASET_SIZE,
                {{"feature_name", name}, {"size_mb", mb(number_at(feature_sizes, name) * primary_table_row_count)}});
  }
  if (included_features.size() < features.size()) pipeline.trim(included_features);
}

}  // namespace torma::vex
