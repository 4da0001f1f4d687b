#include "torma/vex/recipe_gatherer/recipe_gatherer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "torma/common/constants.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/phase_times.h"
#include "torma/common/utils.h"
#include "torma/vex/column_culling/column_culling.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::Frame;
using engine::Series;
using engine::Value;

const std::string ROW_NUMBER(common::QVTormaSpecial::TORMA_ROW_NUMBER);

// Row number -> row of the frame; every row number present once.
std::unordered_map<int64_t, std::size_t> index_rows(const RecipeFrame& rf) {
  if (!rf.frame.has_column(ROW_NUMBER)) {
    throw common::InvalidArgumentError(
        fmt::format("The output of {} has no {} column", rf.recipe, ROW_NUMBER));
  }
  const Series& numbers = rf.frame[ROW_NUMBER];
  std::unordered_map<int64_t, std::size_t> index;
  index.reserve(numbers.size());
  for (std::size_t r = 0; r < numbers.size(); ++r) {
    const Value v = numbers.at(r);
    if (v.is_missing()) {
      throw common::InvalidArgumentError(fmt::format("The output of {} has a row without {}", rf.recipe, ROW_NUMBER));
    }
    if (!index.emplace(v.as_int(), r).second) {
      throw common::InvalidArgumentError(
          fmt::format("The output of {} holds {} {} more than once", rf.recipe, ROW_NUMBER, v.as_int()));
    }
  }
  return index;
}

const Json& metadata_entry(const pipeline::Pipeline& pipeline, const char* key) {
  const auto it = pipeline.metadata.find(key);
  if (it == pipeline.metadata.end()) throw common::KeyError(fmt::format("'{}'", key));
  return *it;
}

}  // namespace

RecipeGatherer::RecipeGatherer(common::QuarnJournal* quarn_journal, std::optional<std::string> summarizer_classname)
    : _quarn_journal(quarn_journal), _summarizer_classname(std::move(summarizer_classname)) {}

Frame RecipeGatherer::_combine_dataframes(RecipeFrameSequence& feature_dataframes) {
  std::optional<RecipeFrame> first = feature_dataframes.next();
  if (!first) throw common::ValueError("No recipe output to combine");
  const auto first_index = index_rows(*first);
  // The rows in the order of their numbers, not in the order the engine's joins happened to
  // give them (which changes from run to run). Each recipe's columns are put in that order as
  // they come, and its frame is let go before the next recipe runs: the sample is held once.
  std::vector<int64_t> numbers;
  numbers.reserve(first_index.size());
  for (const auto& entry : first_index) numbers.push_back(entry.first);
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::size_t> order;
  order.reserve(numbers.size());
  for (const int64_t n : numbers) order.push_back(first_index.at(n));
  Frame merged = first->frame.take(order);
  const std::string first_recipe = first->recipe;
  first.reset();
  while (std::optional<RecipeFrame> further = feature_dataframes.next()) {
    const auto index = index_rows(*further);
    if (index.size() != first_index.size()) {
      throw common::InvalidArgumentError(fmt::format("The output of {} has {} rows where {} has {}", further->recipe,
                                                     index.size(), first_recipe, first_index.size()));
    }
    std::vector<std::size_t> rows;
    rows.reserve(numbers.size());
    for (const int64_t n : numbers) {
      const auto it = index.find(n);
      if (it == index.end()) {
        throw common::InvalidArgumentError(
            fmt::format("The output of {} lacks the row of {} {}", further->recipe, ROW_NUMBER, n));
      }
      rows.push_back(it->second);
    }
    std::vector<std::string> new_columns;
    for (const auto& name : further->frame.columns()) {
      if (!merged.has_column(name)) new_columns.push_back(name);
    }
    std::sort(new_columns.begin(), new_columns.end());
    new_columns.erase(std::unique(new_columns.begin(), new_columns.end()), new_columns.end());
    const Frame aligned = further->frame.select(new_columns).take(rows);
    further.reset();
    for (const Series& s : aligned.series()) merged.set_column(s.name(), s);
  }
  merged.drop(ROW_NUMBER);
  return merged;
}

double estimate_dataframe_csv_size_in_bytes(const Series& column) {
  return static_cast<double>(Frame({column}).csv_size()) * common::SIZE_ESTIMATION_MULTIPLIER;
}

OrderedMap<double> estimate_feature_csv_size(const OrderedMap<double>& column_size_map, const Table& primary_meta,
                                             std::size_t nrows) {
  OrderedMap<double> out;
  for (const auto& [name, size] : column_size_map) {
    const ColumnPtr& col = primary_meta.columns->at(name);
    const double penalty = col->dtype == "text" && col->definition && !col->definition->classname ? 1.2 : 1.0;
    out.insert_or_assign(name, nrows == 0 ? 0.0 : size / static_cast<double>(nrows) * penalty);
  }
  return out;
}

Frame RecipeGatherer::collect(pipeline::Pipeline& pipeline, RecipeFrameSequence& feature_dataframes,
                              const Json* logging_extras) const {
  Frame sdf = _combine_dataframes(feature_dataframes);
  const RelationalSchema& schema = schema_of(pipeline);
  const Table& primary_meta = *schema.tables->at(std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE));
  std::set<std::string> special_features;
  for (const auto& s : metadata_entry(pipeline, pipeline::Pipeline::SPECIAL_FEATURES)) {
    special_features.insert(s.get<std::string>());
  }
  const Json& feature_depths = metadata_entry(pipeline, pipeline::Pipeline::FEATURE_DEPTHS);
  // Culling compares some columns in a form of its own (maps' JSON with sorted keys): it works on
  // a copy, so the sample keeps the texts the pipeline's statements give, as the full dataset
  // does.
  Frame compared = sdf;
  const std::vector<std::string> selected = run_column_culling(
      compared, special_features,
      {.logging_extras = logging_extras, .feature_depths = &feature_depths, .quarn_journal = _quarn_journal,
       .target = pipeline.target, .primary_table_meta = &primary_meta, .tables = schema.tables.get(),
       .summarizer_classname = _summarizer_classname});

  const auto row_count = primary_meta.metadata->find(pipeline::Pipeline::ROW_COUNT);
  if (row_count == primary_meta.metadata->end()) throw common::KeyError("'row_count'");
  OrderedMap<double> column_size_map;
  double csvsize = 0;
  std::optional<common::PhaseTimer> estimating(std::in_place, "recipes: estimating the CSV sizes");
  // Each column's text is counted apart from the others, on the machine's cores: a wide result
  // has thousands. The sizes are added in the columns' order, as one thread would.
  std::vector<const Series*> columns;
  columns.reserve(selected.size());
  for (const auto& name : selected) columns.push_back(&sdf[name]);
  std::vector<double> sizes(columns.size());
  const std::size_t workers = common::parallel_parts(columns.size(), 256);
  common::run_parts(workers, [&](std::size_t w) {
    for (std::size_t i = w; i < columns.size(); i += workers) sizes[i] = estimate_dataframe_csv_size_in_bytes(*columns[i]);
  });
  for (std::size_t i = 0; i < selected.size(); ++i) {
    column_size_map.insert_or_assign(selected[i], sizes[i]);
    csvsize += sizes[i];
  }
  estimating.reset();
  const std::size_t nrows = sdf.num_rows();
  pipeline.metadata[pipeline::Pipeline::CSV_OUTPUT_BYTES_PER_ROW] = nrows == 0 ? 0.0 : csvsize / double(nrows);
  pipeline.metadata[pipeline::Pipeline::TOTAL_CSV_OUTPUT_BYTES_ESTIMATE] =
      pipeline.metadata[pipeline::Pipeline::CSV_OUTPUT_BYTES_PER_ROW].get<double>() * row_count->get<double>();
  Json per_feature = Json::object();
  for (const auto& [name, size] : estimate_feature_csv_size(column_size_map, primary_meta, nrows)) {
    per_feature[name] = size;
  }
  pipeline.metadata[pipeline::Pipeline::CSV_OUTPUT_BYTES_PER_FEATURE_PER_ROW] = std::move(per_feature);
  pipeline.trim(selected);
  std::vector<std::string> by_name = selected;
  std::sort(by_name.begin(), by_name.end());
  return sdf.select(by_name);
}

}  // namespace torma::vex
