#pragma once
// Profiling of one table: a bounded sample of its data is typed column by column, date
// columns get their median and finest time unit, redundant categorical columns are marked and
// per-category statistics pairs are found; the result is the table's new record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/dataframe.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

// The arguments of create_table after the frame, its row count and the table name.
struct TableProfileArgs {
  std::optional<GroupBy> group_by = std::nullopt;
  // The table's profiling metadata ({"columns", "typeConvert", "var_types"}); null or empty
  // for none.
  common::Json table_metadata = nullptr;
  std::shared_ptr<ForeignKeys> foreign_keys = nullptr;  // kept by the new table
  std::optional<std::vector<std::string>> time_index = std::nullopt;
  std::optional<std::vector<Duration>> fdw_windows = std::nullopt;
  TableGap bhg = std::monostate{};
  std::optional<Duration> cutoff_rounding = std::nullopt;
  common::Json* logging_extras = nullptr;
  std::optional<double> time_index_size = std::nullopt;  // stored as "date_range_seconds"
  ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_step = 1;
  bool search_additional_fdws = false;
  std::optional<bool> is_pushdown_possible = std::nullopt;  // stored as "pushdown_flag"
  bool is_rqa = false;
  bool is_user_defined_table = false;
  // The per-category statistics pair budget; none: no pairs are looked for.
  std::optional<int> max_catstats_composition_allowed = std::nullopt;
};

// Profiles the table `df` (of `row_count` rows) on a sample of at most
// DATATYPE_DETECTION_SAMPLE_SIZE rows and returns its new record. Progress, when given, is
// reported once per column ("Detecting column type: <table>.<column>"), stepping from
// progress_start by progress_step. Errors of the detectors reach the caller unchanged.
TablePtr create_table(const engine::DataFrame& df, std::int64_t row_count,
                      const std::string& table_name, const TableProfileArgs& args = {});

}  // namespace torma::vex
