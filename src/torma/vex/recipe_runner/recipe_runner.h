#pragma once
// Evaluation of candidate features on a sample: every feature recipe's SQL runs, one recipe at
// a time, on the filtered and subsampled primary table; the outputs are merged, pruned and
// sized into the main recipe, and class weights are added when the sample was rebalanced.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/common/progress_reporter.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/recipe_gatherer/recipe_gatherer.h"
#include "torma/vex/recipe_runner/primary_sample.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// Writes what a run computes: each recipe's engine frame (and then offers its rows), and the
// final feature frame.
class CsvHandler {
 public:
  virtual ~CsvHandler() = default;
  virtual void write_csv(const engine::DataFrame& frame) = 0;
  virtual void write_csv(const engine::Frame& frame) = 0;
  // The rows of the engine frame last written.
  virtual engine::Frame pandas_df() const = 0;
};

struct RecipeRunnerArgs {
  const engine::SQLContext* sqlContext = nullptr;  // required
  std::string primary_table;
  std::optional<std::string> cutoff_date_col = std::nullopt;
  std::optional<std::string> partition_column = std::nullopt;
  std::optional<common::Json> feature_selection_rows = std::nullopt;
  std::optional<common::Json> exclude_rows = std::nullopt;
  std::optional<CutoffInstant> exclude_rows_after = std::nullopt;
  common::QuarnJournal* quarn_journal = nullptr;
  std::optional<std::string> target = std::nullopt;
  CsvHandler* csv_handler = nullptr;
  std::optional<std::string> cutoff_format = std::nullopt;
  std::int64_t num_features = 0;
  std::set<std::string> existing_tables;  // tables that no clean-up drops
  // Ours: the sampling bounds, and the summarizer's class name for pruning (see RecipeGatherer).
  SamplingLimits limits = {};
  std::optional<std::string> summarizer_classname = std::nullopt;
};

class RecipeRunner {
 public:
  explicit RecipeRunner(RecipeRunnerArgs args);

  // Runs every feature recipe on the sample and returns the kept features (name order), with
  // TORMA_WEIGHT after class-aware sampling. The primary table carries TORMA_ROW_NUMBER
  // throughout the run (its record gains the column and its view is numbered when it lacks
  // it; the view is restored afterwards), so each recipe's SQL returns it first. After each
  // recipe the tables it registered (and no other) are uncached and dropped, unless named in
  // `existing_tables`. An empty recipe list gives an empty frame and changes nothing.
  engine::Frame execute(pipeline::Pipeline& pipeline, const std::vector<pipeline::Pipeline>& feature_pipelines,
                        common::ProgressReporter* progress, double progress_start, double progress_end,
                        common::Json* logging_extras) const;

  // One recipe's frame in its progress band: SQL up to 80 % of the band, the conversion after.
  // The primary table's own numeric columns are rounded; list and map cells become JSON text.
  engine::Frame _execute_pipeline(const pipeline::Pipeline& pipeline, const Table& primary_table_meta,
                                  common::ProgressReporter* progress, double progress_start, double progress_end,
                                  common::Json* logging_extras) const;

 private:
  RecipeRunnerArgs a_;
};

// The progress bands of `n` recipes over [start, end): equal integer widths, the remainder
// left at the end.
std::vector<std::pair<double, double>> recipe_progress_bands(std::size_t n, double start, double end);

}  // namespace torma::vex
