#pragma once
// The stored recipe of derived features: the relational schema it was built from, its target,
// prediction-point and row-index columns, its output columns and its metadata, with a dict
// form that stored pipelines are written in and read back from.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/json.h"

namespace torma::pipeline {

// What a pipeline needs of the relational schema it holds. The table model implements it; the
// pipeline reaches the schema only through it, so that the two modules do not link each other.
class PipelineSchema {
 public:
  virtual ~PipelineSchema() = default;
  // The schema's dict form: {"tables": {table name: table dict}}.
  virtual common::Json to_dict() const = 0;
};

// Builds a schema from its dict form.
using SchemaReader = std::function<std::shared_ptr<PipelineSchema>(const common::Json& data)>;

// The exported C function through which the table-model module reads a schema's dict form
// for `Pipeline::from_dict`: `torma_relational_schema_from_dict` of module
// "torma.vex.relational_schema". It returns a new schema owned by the caller, or throws.
using SchemaFromDictFunction = PipelineSchema* (*)(const common::Json* data);
inline constexpr const char* kRelationalSchemaModule = "torma.vex.relational_schema";
inline constexpr const char* kSchemaFromDictSymbol = "torma_relational_schema_from_dict";

class Pipeline {
 public:
  // The metadata keys that later steps write and read.
  static constexpr const char* SPECIAL_FEATURES = "special_features";
  static constexpr const char* FEATURE_DEPTHS = "feature_depths";
  static constexpr const char* FDW_METADATAS = "fdw_metadatas";
  static constexpr const char* ROW_COUNT = "row_count";
  static constexpr const char* CSV_OUTPUT_BYTES_PER_ROW = "csv_output_bytes_per_row";
  static constexpr const char* TOTAL_CSV_OUTPUT_BYTES_ESTIMATE = "total_csv_output_bytes_estimate";
  static constexpr const char* CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW =
      "csv_output_bytes_per_feature_per_row";
  static constexpr const char* ADDITIONAL_LOOKUP_JOINS_GENERATED =
      "additional_lookup_joins_generated";

  // `metadata` must be a mapping (TypeError otherwise); "special_features", a set, is held as
  // a list of distinct names.
  Pipeline(std::optional<std::string> target, std::optional<std::string> cutoff,
           std::shared_ptr<PipelineSchema> relational_schema,
           std::vector<std::string> output_columns, std::optional<std::string> primary_table,
           std::optional<std::string> row_idx_col, common::Json metadata = common::Json::object());

  std::optional<std::string> target;
  std::optional<std::string> cutoff;
  std::shared_ptr<PipelineSchema> relational_schema;
  std::vector<std::string> output_columns;
  std::optional<std::string> primary_table;
  std::optional<std::string> row_idx_col;
  common::Json metadata;

  // {"target", "cutoff", "output_columns", "primary_table", "row_idx_col", "metadata",
  // "relational_schema"}, in this order; absent names are null, the schema is its dict form
  // (null when the pipeline has none), and "special_features" is written in name order.
  common::Json to_dict() const;

  // Rebuilds a pipeline from its dict form. Every key above is required (KeyError naming the
  // first one missing); the names may be null; the schema is read by `read_schema`, or, when
  // none is given, by the table-model module loaded by name. TypeError for a value of the
  // wrong kind.
  static Pipeline from_dict(const common::Json& data, const SchemaReader& read_schema = nullptr);
};

}  // namespace torma::pipeline
