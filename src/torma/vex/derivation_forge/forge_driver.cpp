// The driver of candidate generation: the order of the steps of one run, the schema
// distances, progress reports and the feature-tree log.
#include <deque>

#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/relational_schema/records/join_keys.h"
#include "torma/vex/relational_schema/records/time_naming.h"

namespace torma::vex {

using common::Json;
using common::QVTormaType;
using common::Relationships;

common::Logger& forge_logger() {
  static common::Logger& logger = common::get_logger(DERIVATION_FORGE_MODULE);
  return logger;
}

std::string alias_suffix_of(const Relationship& relationship) {
  return "via {" + forge::quoted_keys(*relationship.left_keys) + "}-{" +
         forge::quoted_keys(*relationship.right_keys) + "}";
}

DerivationForge::DerivationForge(std::optional<std::string> cutoff, Json logging_extras,
                                 common::QuarnJournal* quarn_journal,
                                 std::vector<std::string> feature_complexity,
                                 SkipColumns skip_columns, ProgressReporter* progress,
                                 double progress_start, double progress_end, bool is_rqa,
                                 bool do_pushdown_join_filter,
                                 std::shared_ptr<const QuarnSettings> quarn_settings)
    : _cutoff(cutoff.value_or("")),
      _logging_extras(std::move(logging_extras)),
      _quarn_journal(quarn_journal),
      _feature_complexity(std::move(feature_complexity)),
      _skip_columns(std::move(skip_columns)),
      _progress(progress),
      _progress_start(progress_start),
      _progress_end(progress_end),
      _is_rqa(is_rqa),
      _do_pushdown_join_filter(do_pushdown_join_filter),
      _quarn_settings(std::move(quarn_settings)),
      _armory(forge::make_armory(_feature_complexity, _quarn_settings)) {}

namespace {

CutoffCounts count_prediction_points(const Tables& tables, const Table& primary,
                                     const std::string& cutoff) {
  CutoffCounts counts;
  if (cutoff.empty()) {
    counts[std::nullopt] = 1;
    return counts;
  }
  counts[std::nullopt] =
      forge::metadata_at(*primary.columns->at(cutoff)->metadata, "nunique").get<double>();
  for (const auto& [name, table] : tables) {
    if (!table->cutoff_rounding) continue;
    // Rounding merges prediction points, never splits them: where profiling has not counted
    // the rounded column, the count without rounding bounds it.
    auto rounded = primary.columns->find(rounded_cutoff_column_name(*table->cutoff_rounding));
    counts[table->cutoff_rounding] =
        rounded == primary.columns->end()
            ? counts[std::nullopt]
            : forge::metadata_at(*rounded->second->metadata, "nunique").get<double>();
  }
  return counts;
}

// One-to-many relationships on the non-unique key columns that lookups brought into the
// primary table, towards the table they came from. True when one was added.
bool add_lookup_key_collections(Tables& tables, Table& primary, common::QuarnJournal& journal) {
  std::vector<ColumnPtr> keys;
  for (const auto& [name, column] : *primary.columns) {
    if (column->dtype == QVTormaType::KEY && !is_unique_key(*column)) keys.push_back(column);
  }
  bool added = false;
  for (const auto& t : primary.foreign_keys->keys()) {
    auto& rlist = primary.foreign_keys->at(t);
    std::vector<RelationshipPtr> new_collections;
    for (const auto& r : rlist) {
      if (r->rel_type != Relationships::FK_LOOKUP_RELATION) continue;
      for (const auto& k : keys) {
        const auto& inputs = k->definition->inputs;
        if (inputs.empty()) throw common::IndexError("list index out of range");
        const auto& [source_table, source_column] = inputs.front();
        const auto& source = tables.at(source_table);
        if (source->original_table_name() == t && source->columns->at(source_column)->is_original()) {
          new_collections.push_back(std::make_shared<Relationship>(
              std::vector<std::string>{k->name()}, std::vector<std::string>{source_column},
              std::string(Relationships::FK_COLLECTION_RELATION)));
        }
      }
    }
    for (const auto& new_r : new_collections) {
      if (!rlist.insert(new_r)) continue;
      journal.log(common::QuarnEvents::RELATIONSHIP_ADDED,
                  {{"dataset_1", primary.name},
                   {"dataset_2", t},
                   {"join_keys_1", forge::joined(*new_r->left_keys, ", ")},
                   {"join_keys_2", forge::joined(*new_r->right_keys, ", ")}});
      added = true;
    }
  }
  return added;
}

// Candidate generation takes a declared column whose values are all distinct for a key
// (is_unique_key) and derives nothing from it; the derivation log names each such column of
// the tables read from data, so that none is left out in silence.
void log_columns_taken_for_keys(const Tables& tables, common::QuarnJournal& journal) {
  for (const auto& [name, table] : tables) {
    if (name == forge::PRIMARY || table->group_by || (table->raw_table_name && !table->raw_table_name->empty())) continue;
    for (const auto& [column_name, column] : *table->columns) {
      if (is_unique_key(*column)) forge::log_column_taken_for_key(&journal, *column);
    }
  }
}

}  // namespace

std::pair<RelationalSchema*, bool> DerivationForge::generate_candidates(
    RelationalSchema& relational_schema) {
  Tables& tables = *relational_schema.tables;
  const TablePtr primary = tables.at(forge::PRIMARY);
  if (!_cutoff.empty()) {
    primary->columns->at(_cutoff)->dtype = std::string(QVTormaType::CUTOFF);
    auto column = Column::create(
        {.dtype = std::string(QVTormaType::INTERNAL_CUTOFF),
         .table_name = primary->name,
         .name = forge::CUTOFF,
         .definition = std::make_shared<ColumnDefinition>(Inputs{{primary->name, forge::CUTOFF}})});
    forge::enter_column(tables, primary, column, &_logging_extras);
  }
  const CutoffCounts num_unique_cutoffs = count_prediction_points(tables, *primary, _cutoff);
  Distances distance = _compute_distance_from_primary(tables, primary);
  _trim_complex_relationships(tables, primary, num_unique_cutoffs, &_logging_extras, *_quarn_journal);
  const std::size_t table_count = tables.size();
  const double midpoint = _progress_start + (_progress_end - _progress_start) * 0.5;
  std::map<std::string, std::string> derived_owners;

  auto pass_context = [&](double progress_start, double progress_end) {
    return PassContext{.armory = _armory.get(),
                       .tables = &tables,
                       .distance = &distance,
                       .path = {},
                       .processed_tables = {},
                       .table_count = table_count,
                       .cutoff = _cutoff,
                       .logging_extras = &_logging_extras,
                       .skip_columns = &_skip_columns,
                       .is_rqa = _is_rqa,
                       .progress = _progress,
                       .progress_start = progress_start,
                       .progress_end = progress_end,
                       .derived_owners = &derived_owners};
  };
  PassContext lookups = pass_context(_progress_start, midpoint);
  const auto found = _generate_from_lookups(lookups, primary, nullptr, nullptr, std::nullopt);
  if (found) {
    for (const auto& [from_table, to_table] : found->second) {
      tables.at(from_table)->foreign_keys->erase(to_table);
      tables.at(to_table)->foreign_keys->erase(from_table);
    }
  }
  bool additional_lookup_joins_generated = false;
  if (!_do_pushdown_join_filter) {
    additional_lookup_joins_generated = add_lookup_key_collections(tables, *primary, *_quarn_journal);
  }
  _trim_complex_relationships(tables, primary, num_unique_cutoffs, &_logging_extras, *_quarn_journal);
  distance = _compute_distance_from_primary(tables, primary);

  PassContext aggregation = pass_context(midpoint, _progress_end);
  _generate(aggregation, primary, nullptr, std::nullopt, {}, nullptr);
  _mark_cutoff_needed(tables, primary);
  _apply_post_processing(tables, &_logging_extras, _quarn_settings.get());
  log_columns_taken_for_keys(tables, *_quarn_journal);
  forge_logger().debug("Output collection:\n" + relational_schema.get_relationships(),
                       log_extras(&_logging_extras));
  return {&relational_schema, additional_lookup_joins_generated};
}

Distances DerivationForge::_compute_distance_from_primary(const Tables& tables,
                                                          const TablePtr& primary_table) {
  Distances distance;
  distance[primary_table->name] = 0;
  std::deque<TablePtr> queue{primary_table};
  while (!queue.empty()) {
    const TablePtr table = queue.front();
    queue.pop_front();
    const int d = distance.at(table->name);
    for (const auto& [neighbour, relationships] : *table->foreign_keys) {
      if (distance.contains(neighbour)) continue;
      distance[neighbour] = d + 1;
      queue.push_back(tables.at(neighbour));
    }
  }
  return distance;
}

void DerivationForge::_update_progress(const Table& cur_table,
                                       const std::set<std::string>& processed_tables,
                                       ProgressReporter* progress, double progress_end,
                                       double progress_start, std::size_t table_count) {
  if (!progress) return;
  if (table_count == 0) throw common::ZeroDivisionError("float division by zero");
  const double percent = progress_start + static_cast<double>(processed_tables.size()) /
                                              static_cast<double>(table_count) *
                                              (progress_end - progress_start);
  progress->set_progress(common::ProgressState::CANDIDATE_GENERATION, percent,
                         "Generated " + std::to_string(cur_table.columns->size()) +
                             " candidates from table: " + cur_table.name);
}

void DerivationForge::_log_features_tree(const Json* logging_extras, const FeatureNode& table_node) {
  for (const auto& line : table_node.render()) forge_logger().debug(line, log_extras(logging_extras));
}

}  // namespace torma::vex
