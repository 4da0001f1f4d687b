#include "torma/pipeline/pipeline/pipeline.h"

#include <algorithm>
#include <utility>

#include "torma/common/error.h"
#include "torma/common/module_loader.h"
#include "torma/common/pyrepr.h"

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
