#pragma once
// The one frame of kept features of a recipe run: the per-recipe output frames are merged on
// the row-number column (every recipe must give every sampled row once), pruned, sized for the
// full primary table, and the recipe is trimmed to the kept features.
#include <optional>
#include <string>

#include "torma/common/json.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/engine/frame.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// One output frame of a feature recipe, with the name by which errors refer to the recipe.
struct RecipeFrame {
  std::string recipe;
  engine::Frame frame;
};

// A lazy sequence of recipe frames: each call computes the next one, nothing when done.
class RecipeFrameSequence {
 public:
  virtual ~RecipeFrameSequence() = default;
  virtual std::optional<RecipeFrame> next() = 0;
};

class RecipeGatherer {
 public:
  // `summarizer_classname`: the pipeline class name of the value-counts-to-text tool, when the
  // caller knows it; otherwise pruning resolves it through the tool library.
  explicit RecipeGatherer(common::QuarnJournal* quarn_journal,
                          std::optional<std::string> summarizer_classname = std::nullopt);

  // Merges, prunes and sizes the frames; writes "csv_output_bytes_per_row",
  // "total_csv_output_bytes_estimate" and "csv_output_bytes_per_feature_per_row" and trims the
  // recipe to the kept features (in pruning's order). Returns the kept columns in name order.
  // A merged frame without rows gives sizes of 0.
  engine::Frame collect(pipeline::Pipeline& pipeline, RecipeFrameSequence& feature_dataframes,
                        const common::Json* logging_extras) const;

  // The merged frame without the row-number column: the first frame's columns, then each later
  // frame's new columns in name order, rows in the first frame's order. InvalidArgumentError
  // naming the recipe for a frame without the row-number column, with a repeated or missing
  // row number, or with rows the first frame lacks; ValueError when there is no frame.
  static engine::Frame _combine_dataframes(RecipeFrameSequence& feature_dataframes);

 private:
  common::QuarnJournal* _quarn_journal;
  std::optional<std::string> _summarizer_classname;
};

// The CSV size of a column (header and one line per row) times SIZE_ESTIMATION_MULTIPLIER.
double estimate_dataframe_csv_size_in_bytes(const engine::Series& column);

// Feature -> size per row (size / nrows; 0 when there is no row), input text columns of the
// primary table weighted by 1.2.
OrderedMap<double> estimate_feature_csv_size(const OrderedMap<double>& column_size_map, const Table& primary_meta,
                                             std::size_t nrows);

}  // namespace torma::vex
