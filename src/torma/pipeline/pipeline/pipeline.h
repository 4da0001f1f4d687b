#pragma once
// The stored recipe of derived features: the relational schema it was built from, its target,
// prediction-point and row-index columns, its output columns and its metadata, with a dict
// form that stored pipelines are written in and read back from, its SQL, its execution on a
// SQL context and its trimming to fewer features.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"

namespace torma::engine {
class SQLContext;
}  // namespace torma::engine

namespace torma::pipeline {

// What a pipeline needs of the relational schema it holds. The table model implements it; the
// pipeline reaches the schema only through it, so that the two modules do not link each other.
class PipelineSchema {
 public:
  virtual ~PipelineSchema() = default;
  // The schema's dict form: {"tables": {table name: table dict}}.
  virtual common::Json to_dict() const = 0;
  // The statements that compute `features` of the primary table (display names) for every
  // primary row: CACHE TABLE statements of the tables they need, then the query, whose
  // columns are the features under their display names. The schema is left unchanged.
  // TypeError from a schema that cannot generate SQL.
  // (Defined here, like the whole class, so the table model needs no link to this module.)
  // `numbered`: the primary table's TORMA_ROW_NUMBER comes first in the result, also when the
  // schema holds no such column (the run's primary table then carries it).
  virtual std::vector<std::string> generate_sql(const std::vector<std::string>& /*features*/,
                                                const std::optional<std::string>& /*cutoff*/,
                                                common::Json* /*logging_extras*/, bool /*numbered*/) const {
    throw common::TypeError("this schema cannot generate SQL");
  }
  // Cuts the schema down to what `features` of the primary table need.
  virtual void trim(const std::vector<std::string>& /*features*/,
                    const std::optional<std::string>& /*cutoff*/ = std::nullopt,
                    bool /*keep_time_index*/ = false) {
    throw common::TypeError("this schema cannot be trimmed");
  }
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

  // The statements of `selected_features` (the output columns when none or empty): the schema
  // is trimmed on a copy, so a recipe computes only the tables its features need. A primary
  // table carrying TORMA_ROW_NUMBER gives it as the first column of the result. KeyError
  // for a selected name that is not an output column; ValueError when there is no feature.
  std::vector<std::string> generate_sql(
      const std::optional<std::vector<std::string>>& selected_features = std::nullopt,
      common::Json* logging_extras = nullptr) const;
  // generate_sql's statements with TORMA_ROW_NUMBER of the primary table as the result's first
  // column, whether or not the schema has it: for a run over a primary table whose rows are
  // numbered in their input order (see execute_in_input_order).
  std::vector<std::string> generate_numbered_sql(
      const std::optional<std::vector<std::string>>& selected_features = std::nullopt) const;

  // Runs the statements of generate_numbered_sql over the registered tables and gives the
  // result (lazy) in the input order of the primary table QV_PRIMARY_TABLE, without the row
  // numbers: the engine's joins give their rows in an order that changes from run to run and
  // with the number of threads. While the statements run, QV_PRIMARY_TABLE is a view of its rows
  // numbered in the order of its scan (the order in which it was read or stored); afterwards it
  // is what it was. The statements run inside `guard` when one is given, so a caller can wrap
  // the execution, and only it, in its own error handling.
  engine::DataFrame execute_in_input_order(
      const engine::SQLContext& sqlContext, common::ProgressReporter* progress, double progress_start,
      double progress_end,
      const std::function<engine::DataFrame(const std::function<engine::DataFrame()>&)>& guard = nullptr) const;
  // execute_in_input_order's rows computed within the run into a frame, for a result of few
  // rows read once: the last statement is bound once and its rows held once
  // (SQLContext::collect_sql), and they are put in the input order here. The statements run
  // inside `guard` when one is given.
  engine::Frame collect_in_input_order(
      const engine::SQLContext& sqlContext, common::ProgressReporter* progress, double progress_start,
      double progress_end,
      const std::function<engine::Frame(const std::function<engine::Frame()>&)>& guard = nullptr) const;

  // Runs statements of generate_sql in `sqlContext` and returns the last one's frame (lazy).
  // Every statement but the last must be "CACHE TABLE <name> AS <query>"; a view of that name
  // from an earlier run is dropped. A table that the later statements read more than once is
  // cached under its name; one read once is folded into its reader as a WITH entry (one read
  // by no statement, or whose query or reader opens with WITH, is registered as a view), so
  // DuckDB plans the chain as one query. The rows are those of caching every table. After
  // statement i of n, progress reports start + (end - start) * (i + 1) / n. ValueError for an
  // empty list. With `result_into_table` the last statement runs through
  // SQLContext::sql_into_table instead of sql().
  static engine::DataFrame execute(const engine::SQLContext& sqlContext,
                                   const std::vector<std::string>& sqls,
                                   common::ProgressReporter* progress, double progress_start = 0,
                                   double progress_end = 100,
                                   const common::Json* logging_extras = nullptr,
                                   bool result_into_table = false);

  // Keeps exactly `features` of the output columns, in the given order (repeats dropped, the
  // first kept), and trims the schema to them (prediction point and time indexes kept).
  // KeyError, before any change, for a name that is not an output column. Unless skipped,
  // the size estimates drop the entries of removed features: "csv_output_bytes_per_row" less
  // their per-row sizes (never below 0), "total_csv_output_bytes_estimate" the new per-row
  // size times "row_count" (or the old total scaled when there is no row count).
  void trim(const std::vector<std::string>& features, bool skip_size_estimation_update = false);

 private:
  // execute()'s run, with the last statement's text (its folded tables as WITH entries) handed
  // to `run_last` in its turn.
  static void run_statements(const engine::SQLContext& sqlContext, const std::vector<std::string>& sqls,
                             common::ProgressReporter* progress, double progress_start, double progress_end,
                             const common::Json* logging_extras,
                             const std::function<void(const std::string&)>& run_last);
};

}  // namespace torma::pipeline
