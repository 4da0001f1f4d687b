#include "torma/pipeline/pipeline/pipeline.h"

#include <algorithm>
#include <utility>

#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/module_loader.h"
#include "torma/common/pyrepr.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/translator.h"

namespace torma::pipeline {
namespace {

using common::Json;

const Json& required(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) throw common::KeyError(common::pyrepr_str(key));
  return *it;
}

std::optional<std::string> optional_text(const Json& data, const char* key) {
  const Json& value = required(data, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw common::TypeError(std::string("pipeline \"") + key + "\" must be a text or null");
  }
  return value.get<std::string>();
}

std::shared_ptr<PipelineSchema> read_with_module(const Json& data) {
  const auto module = common::load_module(kRelationalSchemaModule);
  void* symbol = module->symbol(kSchemaFromDictSymbol);
  if (!symbol) {
    throw common::ImportError(std::string("cannot import name '") + kSchemaFromDictSymbol +
                              "' from '" + kRelationalSchemaModule + "'");
  }
  const auto function = reinterpret_cast<SchemaFromDictFunction>(symbol);
  return std::shared_ptr<PipelineSchema>(function(&data));
}

}  // namespace

Pipeline::Pipeline(std::optional<std::string> target_, std::optional<std::string> cutoff_,
                   std::shared_ptr<PipelineSchema> relational_schema_,
                   std::vector<std::string> output_columns_,
                   std::optional<std::string> primary_table_,
                   std::optional<std::string> row_idx_col_, Json metadata_)
    : target(std::move(target_)),
      cutoff(std::move(cutoff_)),
      relational_schema(std::move(relational_schema_)),
      output_columns(std::move(output_columns_)),
      primary_table(std::move(primary_table_)),
      row_idx_col(std::move(row_idx_col_)),
      metadata(std::move(metadata_)) {
  if (metadata.is_null()) metadata = Json::object();
  if (!metadata.is_object()) throw common::TypeError("pipeline metadata must be a mapping");
}

Json Pipeline::to_dict() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json stored_metadata = metadata;
  // A set has no order of its own: stored forms list it in name order.
  if (auto it = stored_metadata.find(SPECIAL_FEATURES);
      it != stored_metadata.end() && it->is_array()) {
    std::vector<Json> names(it->begin(), it->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    *it = Json(names);
  }
  Json out = Json::object();
  out["target"] = text_or_null(target);
  out["cutoff"] = text_or_null(cutoff);
  out["output_columns"] = output_columns;
  out["primary_table"] = text_or_null(primary_table);
  out["row_idx_col"] = text_or_null(row_idx_col);
  out["metadata"] = std::move(stored_metadata);
  out["relational_schema"] = relational_schema ? relational_schema->to_dict() : Json();
  return out;
}

Pipeline Pipeline::from_dict(const Json& data, const SchemaReader& read_schema) {
  if (!data.is_object()) throw common::TypeError("a pipeline dict form must be a mapping");
  auto target = optional_text(data, "target");
  auto cutoff = optional_text(data, "cutoff");
  const Json& columns = required(data, "output_columns");
  if (!columns.is_array() ||
      !std::all_of(columns.begin(), columns.end(), [](const Json& c) { return c.is_string(); })) {
    throw common::TypeError("pipeline \"output_columns\" must be a list of texts");
  }
  auto primary_table = optional_text(data, "primary_table");
  auto row_idx_col = optional_text(data, "row_idx_col");
  const Json& metadata = required(data, "metadata");
  const Json& schema_dict = required(data, "relational_schema");
  std::shared_ptr<PipelineSchema> schema;
  if (!schema_dict.is_null()) {
    schema = read_schema ? read_schema(schema_dict) : read_with_module(schema_dict);
  }
  return Pipeline(std::move(target), std::move(cutoff), std::move(schema),
                  columns.get<std::vector<std::string>>(), std::move(primary_table),
                  std::move(row_idx_col), metadata);
}

}  // namespace torma::pipeline

namespace torma::pipeline {

std::vector<std::string> Pipeline::generate_sql(
    const std::optional<std::vector<std::string>>& selected_features, common::Json* logging_extras) const {
  std::vector<std::string> features =
      selected_features && !selected_features->empty() ? *selected_features : output_columns;
  if (features.empty()) throw common::ValueError("The pipeline has no feature to generate SQL for");
  const std::set<std::string> outputs(output_columns.begin(), output_columns.end());
  for (const auto& f : features) {
    if (!outputs.count(f)) throw common::KeyError(common::pyrepr_str(f));
  }
  if (!relational_schema) throw common::TypeError("the pipeline has no relational schema");
  return relational_schema->generate_sql(features, cutoff, logging_extras);
}

engine::DataFrame Pipeline::execute(const engine::SQLContext& sqlContext, const std::vector<std::string>& sqls,
                                    common::ProgressReporter* progress, double progress_start,
                                    double progress_end, const common::Json* logging_extras) {
  if (sqls.empty()) throw common::ValueError("No SQL statement to execute");
  auto& logger = common::get_logger("torma.pipeline.pipeline");
  const Json extras = logging_extras && logging_extras->is_object() ? *logging_extras : Json::object();
  const std::size_t n = sqls.size();
  std::optional<engine::DataFrame> result;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& statement = sqls[i];
    logger.debug(statement, extras);
    if (i + 1 < n) {
      const engine::SparkStatement kind = engine::classify_spark_statement(statement);
      if (kind.kind != engine::SparkStatement::Kind::CacheTable || kind.query.empty()) {
        throw common::ValueError("Every statement but the last must be CACHE TABLE <name> AS <query>");
      }
      // A later run (another pipeline with the same table names) replaces the earlier tables.
      if (sqlContext.table_exists(kind.table)) {
        if (sqlContext.is_cached(kind.table)) sqlContext.uncache_table(kind.table);
        sqlContext.drop_temp_view(kind.table);
      }
      sqlContext.sql(statement);
    } else {
      result = sqlContext.sql(statement);
    }
    if (progress) {
      progress->set_progress(common::ProgressState::FEATURE_EXTRACTION,
                             progress_start + (progress_end - progress_start) * double(i + 1) / double(n), "");
    }
  }
  return *result;
}

void Pipeline::trim(const std::vector<std::string>& features, bool skip_size_estimation_update) {
  const std::set<std::string> outputs(output_columns.begin(), output_columns.end());
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& f : features) {
    if (!outputs.count(f)) throw common::KeyError(common::pyrepr_str(f));
    if (seen.insert(f).second) kept.push_back(f);
  }
  if (relational_schema) relational_schema->trim(kept, cutoff, true);
  std::vector<std::string> dropped;
  for (const auto& f : output_columns) {
    if (!seen.count(f)) dropped.push_back(f);
  }
  output_columns = std::move(kept);
  if (skip_size_estimation_update) return;
  auto per_feature = metadata.find(CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW);
  if (per_feature == metadata.end() || !per_feature->is_object()) return;
  auto per_row = metadata.find(CSV_OUTPUT_BYTES_PER_ROW);
  double removed = 0;
  for (const auto& f : dropped) {
    auto entry = per_feature->find(f);
    if (entry == per_feature->end()) continue;
    if (entry->is_number()) removed += entry->get<double>();
    per_feature->erase(entry);
  }
  if (removed == 0 || per_row == metadata.end() || !per_row->is_number()) return;
  const double old_per_row = per_row->get<double>();
  const double new_per_row = std::max(0.0, old_per_row - removed);
  *per_row = new_per_row;
  auto total = metadata.find(TOTAL_CSV_OUTPUT_BYTES_ESTIMATE);
  if (total == metadata.end() || !total->is_number()) return;
  if (auto rows = metadata.find(ROW_COUNT); rows != metadata.end() && rows->is_number()) {
    *total = new_per_row * rows->get<double>();
  } else if (old_per_row > 0) {
    *total = total->get<double>() * (new_per_row / old_per_row);
  }
}

}  // namespace torma::pipeline
