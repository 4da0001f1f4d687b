#pragma once
// DerivationForge: proposes the candidate derived features of one pipeline-generation run.
//
// generate_candidates walks the relational schema outward from the primary table and changes
// it in place: it trims windows whose joins would be too large, maps lookup tables into the
// tables that reach them (moving their collections up to the primary table), aggregates
// collections per window and gap in aggregation tables, lets transformers derive further
// columns, marks where the prediction point is still needed and adds the averages, deviations
// and count averages of the primary table. Nothing is caught or rolled back: on an error the
// schema stays as far as it had been changed, and the caller discards it.
//
// Every operation but the constructor and generate_candidates is static: it receives all it
// needs as arguments and reads no instance state. Within one pass the visits share one
// PassState (path, processed tables, derived-table owners), changed in place.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/pipeline/tool/tool.h"
#include "torma/vex/armory/armory.h"
#include "torma/vex/derivation_forge/feature_tree.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/search_knobs/search_knobs.h"

namespace torma::vex {

inline constexpr const char* DERIVATION_FORGE_MODULE = "torma.vex.derivation_forge";

// The module's logger, "torma.vex.derivation_forge".
common::Logger& forge_logger();

// (table name, column name) pairs that derivation leaves alone.
using SkipColumns = std::set<std::pair<std::string, std::string>>;
// Table name to its number of hops from the primary table.
using Distances = OrderedMap<int>;
// Prediction-point rounding (none: no rounding, the "default" entry) to the number of
// distinct prediction points under it.
using CutoffCounts = std::unordered_map<std::optional<Duration>, double>;
// Neighbour table name to collection relationships, in insertion order.
using Collections = OrderedMap<std::vector<RelationshipPtr>>;
// (lookup table name, neighbour table name) links whose collections moved up.
using PendingRemovals = std::set<std::pair<std::string, std::string>>;
// One hop of the aggregation chain: [left key columns of the parent's copy, right key
// columns of the current table].
using KeyColumnsPair = std::pair<std::vector<ColumnPtr>, std::vector<ColumnPtr>>;
using AggRels = std::vector<KeyColumnsPair>;
// The "right" and "left" key columns of one aggregation.
struct KeyCols {
  std::vector<ColumnPtr> right;
  std::vector<ColumnPtr> left;
};
// Window and gap of an aggregation table: none, one gap, or a gap per window.
using ToolClassList = std::vector<pipeline::ToolClassInfoPtr>;

// What every visit of one pass shares: the run's inputs and the state changed in place.
struct PassContext {
  const Armory* armory = nullptr;
  Tables* tables = nullptr;
  const Distances* distance = nullptr;
  std::vector<std::string> path;
  std::set<std::string> processed_tables;
  std::size_t table_count = 0;
  std::string cutoff;  // empty: no prediction point
  const common::Json* logging_extras = nullptr;
  const SkipColumns* skip_columns = nullptr;
  bool is_rqa = false;
  ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_end = 100;
  // Aggregation tables registered in this run: name to what it was built for (source copy,
  // parent, keys, window and gap), so that a name taken for something else is made unique.
  std::map<std::string, std::string>* derived_owners = nullptr;
  // Lookup visits already made, by copy and the set of tables on the path: a copy reached
  // again along a parallel relationship has the same subtree and only maps into its new
  // parent, so chains of parallel lookups do not multiply the work.
  struct LookupVisit {
    Collections collections;  // before re-keying for a parent
    PendingRemovals pending;
    std::set<std::string> new_left_keys;
  };
  std::map<std::string, LookupVisit> lookup_visits;
};

class DerivationForge {
 public:
  DerivationForge(std::optional<std::string> cutoff, common::Json logging_extras,
                  common::QuarnJournal* quarn_journal, std::vector<std::string> feature_complexity,
                  SkipColumns skip_columns, ProgressReporter* progress = nullptr,
                  double progress_start = 0, double progress_end = 100, bool is_rqa = false,
                  bool do_pushdown_join_filter = false,
                  std::shared_ptr<const QuarnSettings> quarn_settings = nullptr);

  // The schema passed in, changed in place, and whether collection joins were added on key
  // columns that lookups brought into the primary table.
  std::pair<RelationalSchema*, bool> generate_candidates(RelationalSchema& relational_schema);

  // ---- Distances, progress, feature tree ------------------------------------------------

  static Distances _compute_distance_from_primary(const Tables& tables, const TablePtr& primary_table);
  static void _update_progress(const Table& cur_table, const std::set<std::string>& processed_tables,
                               ProgressReporter* progress, double progress_end, double progress_start,
                               std::size_t table_count);
  static void _log_features_tree(const common::Json* logging_extras, const FeatureNode& table_node);

  // ---- Window trimming by join complexity ------------------------------------------------

  static void _trim_complex_relationships(Tables& tables, const TablePtr& cur_table,
                                          const CutoffCounts& num_unique_cutoffs,
                                          const common::Json* logging_extras,
                                          common::QuarnJournal& quarn_journal,
                                          const std::vector<std::string>& path = {},
                                          bool time_aware = false);
  static bool _is_valid_relationship(double window_seconds, double date_range_seconds,
                                     double group_size, double cutoff_unique_count);
  static void _save_dropped_fdw_to_table_metadata(Table& table, const std::vector<Duration>& fdws,
                                                  const GapList& bhgs);
  static std::vector<std::string> _get_dropped_fdw_high_complexity(const std::vector<Duration>& fdws,
                                                                   const GapList& bhgs);
  static void _update_dropped_fdw_in_derivation_logs(const std::vector<Duration>& qualified_fdws,
                                                     const std::vector<Duration>& disqualified_fdws,
                                                     const GapList& disqualified_bhgs,
                                                     common::QuarnJournal& quarn_journal,
                                                     const common::Json& params);

  // ---- Prediction point ------------------------------------------------------------------

  static void _handle_cutoff(const TablePtr& cur_table, const std::string& cutoff,
                             const common::Json* logging_extras, Tables& tables);
  static bool _mark_cutoff_needed(Tables& tables, const TablePtr& cur_table);

  // ---- The passes ------------------------------------------------------------------------

  static std::optional<std::pair<Collections, PendingRemovals>> _generate_from_lookups(
      PassContext& ctx, const TablePtr& cur_table, const RelationshipPtr& relationship,
      const TablePtr& parent_table, const std::optional<std::string>& alias_suffix);
  static void _generate(PassContext& ctx, const TablePtr& cur_table,
                        const RelationshipPtr& relationship,
                        const std::optional<std::string>& alias_suffix, AggRels agg_rels,
                        const TablePtr& parent_table);

  // ---- Tool selection --------------------------------------------------------------------

  static std::vector<pipeline::ToolInstancePtr> get_transformers(const Armory& armory,
                                                                 const Table& table,
                                                                 const Column& column,
                                                                 const std::string& cutoff);
  // `extra`: "fdw_meta" and "bhg_meta"; every tool gets its own copy.
  static std::vector<pipeline::ToolInstancePtr> get_aggregators(
      const Armory& armory, const Table& table, const Column& column, const std::string& cutoff,
      const std::vector<ColumnPtr>& group_by_columns, const common::Json* logging_extras,
      const ToolArguments& extra);
  static bool is_valid_for_value_counts(const Column& column,
                                        const std::vector<ColumnPtr>& group_by_columns);

  // ---- Features ----------------------------------------------------------------------------

  static void _create_agg_features(const Armory& armory, Tables& tables, const TablePtr& table,
                                   const ColumnPtr& column, bool explicit_name,
                                   const std::optional<Duration>& fdw_meta,
                                   const std::optional<Duration>& bhg_meta,
                                   const std::string& cutoff, const common::Json* logging_extras);
  static void _add_aggregators(const std::vector<pipeline::ToolInstancePtr>& aggregators,
                               const ColumnPtr& column, Tables& tables, const TablePtr& table,
                               bool explicit_name, const common::Json* logging_extras);
  static ColumnPtr rename_column_with_fdw(const ColumnPtr& column);

  // Null when the column is refused; else the columns the lookup tool returned.
  static std::optional<std::vector<ColumnPtr>> _create_map_features(
      const ColumnPtr& column, const std::vector<std::string>& left_keys,
      const std::vector<std::string>& right_keys, const TablePtr& dest_table, Tables& tables,
      const std::optional<std::string>& alias_suffix, const common::Json* logging_extras,
      const std::string& cutoff, bool force = false, bool add_latest_suffix = false);

  static TablePtr _generate_temp_table(Tables& tables, const TablePtr& cur_table,
                                       const RelationshipPtr& relationship);
  static void _generate_temp_agg_table(const TablePtr& cur_table, const TablePtr& original_table,
                                       Tables& tables, const std::optional<Duration>& fdw_window,
                                       const std::optional<Duration>& bhg, const KeyCols& key_cols,
                                       const std::string& cutoff, const Armory& armory,
                                       const std::optional<std::string>& alias_suffix,
                                       const SkipColumns& skip_columns, bool is_rqa,
                                       const common::Json* logging_extras,
                                       std::map<std::string, std::string>* derived_owners = nullptr);

  static void _create_transformed_features(const Armory& armory, Tables& tables,
                                           const TablePtr& table, const ColumnPtr& column,
                                           const std::string& cutoff,
                                           const common::Json* logging_extras,
                                           const std::set<std::string>& used_transformers = {});
  static std::unique_ptr<FeatureNode> _apply_transformers_recursively(
      const Armory& armory, Tables& tables, const TablePtr& table,
      const std::vector<ColumnPtr>& col_values, const std::string& cutoff,
      const common::Json* logging_extras, const SkipColumns& skip_columns);

  static void _apply_post_processing(Tables& tables, const common::Json* logging_extras,
                                     const QuarnSettings* quarn_settings);

  // ---- Instance state (set once by the constructor) --------------------------------------
  std::string _cutoff;
  common::Json _logging_extras;
  common::QuarnJournal* _quarn_journal;
  std::vector<std::string> _feature_complexity;
  SkipColumns _skip_columns;
  ProgressReporter* _progress;
  double _progress_start;
  double _progress_end;
  bool _is_rqa;
  bool _do_pushdown_join_filter;
  std::shared_ptr<const QuarnSettings> _quarn_settings;
  std::unique_ptr<Armory> _armory;
};

// The alias suffix of one relationship: via {"a","b"}-{"c"}.
std::string alias_suffix_of(const Relationship& relationship);

}  // namespace torma::vex
