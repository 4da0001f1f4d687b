#pragma once
// The per-category statistics tools. One chain of column types: a categorical column becomes,
// per group of an aggregation table, a map from category to the statistics of a paired
// numeric column (CatStatsAggregator); such maps merge over a further relationship
// (CatStatsMergeMapAggregator); at the primary table a map splits into one record column per
// category (CatStatsToSeparateColumnTransformer), and each record into one column per
// statistic (the CatStatsFlatten*TransformerTransformer classes). The category values travel
// along the chain in the column metadata entry "unique_list".
#include <optional>
#include <string>
#include <vector>

#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline::tools::level_metrics {

// Statistics of a numeric column per category of a categorical one, over the rows of each
// group (and window) of an aggregation table. Switched by "enable_level_metrics" (off by
// default); moderate complexity.
class CatStatsAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes();
  // An input categorical column, an aggregation table, and no window or a window the run was
  // given (the first one decides; an empty window list counts as none).
  static bool validate(const TableInterface& table, const Column& column, const std::string& cutoff);
  // One map column for every (numeric, categorical) pair of the source table, when `columns`'
  // first column is the very record of a paired categorical column; none otherwise.
  std::vector<ColumnPtr> _get_columns(const TableInterface& table, const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
  // "<numeric> (stats by <categorical>)", with the window text when there is one.
  std::string get_column_name(const Column& numeric, const Column& categorical) const;
  std::string dtype(const Column& column) const override;
  // "torma_categorical_stats(<categorical>, <numeric>)".
  std::string sql(const std::vector<ColumnPtr>& columns, const std::vector<std::string>& column_names) const override;
};

// The per-category statistics maps of a group merged into one map of the same form.
class CatStatsMergeMapAggregator : public BaseAggregator {
 public:
  static ToolAttributes attributes();
  static bool validate(const TableInterface& table, const Column& column, const std::string& cutoff);
  // The input's safe name, unchanged.
  std::string get_column_name(const Column& column) const override;
  // One merged column per input, with the input's window, gap and metadata.
  std::vector<ColumnPtr> _get_columns(const TableInterface& table, const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
  std::string dtype(const Column& column) const override;
  // "torma_categorical_stats_merge_map(<map>)".
  std::string sql(const std::vector<ColumnPtr>& columns, const std::vector<std::string>& column_names) const override;
};

// One record column per category listed in the map column's "unique_list".
class CatStatsToSeparateColumnTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes();
  // IndexError for no columns. A map column without "unique_list" (more categories than
  // profiling keeps) gives no columns.
  std::vector<ColumnPtr> _get_columns(const TableInterface& table, const std::vector<ColumnPtr>& columns,
                                      const TablesLookup& tables) const override;
  // The map's safe full name with "=<encoded category>" before its closing parenthesis, the
  // category standing as common::category_name_text makes it among `categories`.
  std::string get_column_name(const Column& column, const std::string& category,
                              const std::vector<std::string>& categories = {}) const;
  std::string dtype(const Column& column) const override;
  // "element_at(<map>, '<category>')", the category as an escaped Spark literal.
  std::string sql(const std::vector<ColumnPtr>& columns, const std::vector<std::string>& column_names) const override;
};

// One statistic of a per-category record; abstract: the concrete classes name the statistic.
class CatStatsToSeparateColByOperationTransformer : public BasePostTransformer {
 public:
  static ToolAttributes attributes();
  static bool validate(const TableInterface& table, const Column& column, const std::string& cutoff);
  // Every "stats " of the safe name becomes "<operation> ".
  std::string get_column_name(const Column& column) const override;
  std::string dtype(const Column& column) const override;
  // "<record>.<operation>".
  std::string sql(const std::vector<ColumnPtr>& columns, const std::vector<std::string>& column_names) const override;
  virtual const char* operation() const = 0;

 protected:
  static std::string short_description_of(const char* operation_name);
  static std::string verbose_name_of(const char* operation_name);
};

template <class Self>
class CatStatsFlatten : public CatStatsToSeparateColByOperationTransformer {
 public:
  static bool validate(const TableInterface&, const Column&, const std::string&) { return true; }
  static std::optional<std::string> get_short_description(const ToolClassInfo&) {
    return short_description_of(Self::OPERATION_NAME);
  }
  static std::optional<std::string> get_verbose_name(const ToolClassInfo&) {
    return verbose_name_of(Self::OPERATION_NAME);
  }
  const char* operation() const override { return Self::OPERATION; }
};

class CatStatsFlattenSumTransformerTransformer : public CatStatsFlatten<CatStatsFlattenSumTransformerTransformer> {
 public:
  static constexpr const char* OPERATION = "sum";
  static constexpr const char* OPERATION_NAME = "Sum";
};
class CatStatsFlattenMaxTransformerTransformer : public CatStatsFlatten<CatStatsFlattenMaxTransformerTransformer> {
 public:
  static constexpr const char* OPERATION = "max";
  static constexpr const char* OPERATION_NAME = "Maximum";
};
class CatStatsFlattenMinTransformerTransformer : public CatStatsFlatten<CatStatsFlattenMinTransformerTransformer> {
 public:
  static constexpr const char* OPERATION = "min";
  static constexpr const char* OPERATION_NAME = "Minimum";
};
class CatStatsFlattenAvgTransformerTransformer : public CatStatsFlatten<CatStatsFlattenAvgTransformerTransformer> {
 public:
  static constexpr const char* OPERATION = "avg";
  static constexpr const char* OPERATION_NAME = "Average";
};

}  // namespace torma::pipeline::tools::level_metrics
