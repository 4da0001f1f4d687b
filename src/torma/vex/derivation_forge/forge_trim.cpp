// Window trimming by join complexity: for every one-to-many relationship into a time-indexed
// table, the rows that one prediction point would aggregate within each window are estimated;
// windows whose estimate or whose total join complexity is too large are dropped, and a
// relationship without a window left is dropped. The derivation log tells the user.
#include <algorithm>
#include <limits>

#include "torma/common/constants.h"
#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"
#include "torma/vex/relational_schema/records/join_texts.h"

namespace torma::vex {

using common::Json;
using common::QVTormaSpecial;
using common::Relationships;

namespace {

// A time-indexed collection whose window list is empty is aggregated over all rows before
// the prediction point; the user is told instead of the relationship vanishing.
const common::Template& relationship_without_fdw() {
  static const common::Template event(
      Json("Relationship {dataset_1}[{join_keys_1}], {dataset_2}[{join_keys_2}] has no feature "
           "derivation window: its features are derived from all rows before the prediction point."),
      3);
  return event;
}

double cutoff_count_for(const CutoffCounts& counts, const std::optional<Duration>& rounding) {
  // Without a prediction point only the "default" entry exists: a rounding then has no
  // prediction points of its own to count.
  if (rounding) {
    if (auto it = counts.find(rounding); it != counts.end()) return it->second;
  }
  auto it = counts.find(std::nullopt);
  if (it == counts.end()) throw common::KeyError("'default'");
  return it->second;
}

// The smallest "max_valcount" of the relationship's right keys other than the prediction point.
double group_size_of(const Table& table, const Relationship& relationship) {
  double size = std::numeric_limits<double>::infinity();
  bool any = false;
  for (const auto& key : *relationship.right_keys) {
    if (key == forge::CUTOFF) continue;
    const auto& column = table.columns->at(key);
    size = std::min(size, forge::metadata_number(*column->metadata, "max_valcount", 1));
    any = true;
  }
  if (!any) throw common::ValueError("min() arg is an empty sequence");
  return size;
}

struct TrimWalk {
  Tables& tables;
  const CutoffCounts& num_unique_cutoffs;
  const Json* logging_extras;
  common::QuarnJournal& quarn_journal;
  // The path sets each table was entered with. Trimming is idempotent, and a table entered
  // with a path that holds an earlier entry's path reaches nothing the earlier one did not,
  // so such an entry is skipped: the walk stays bounded on densely related schemas.
  std::map<std::string, std::vector<std::set<std::string>>> entered;

  bool already_covered(const std::string& name, const std::set<std::string>& path_set) {
    auto& sets = entered[name];
    for (const auto& earlier : sets) {
      if (std::includes(path_set.begin(), path_set.end(), earlier.begin(), earlier.end())) return true;
    }
    sets.push_back(path_set);
    return false;
  }

  // Examines one relationship into `table`; false when it is to be dropped.
  bool examine(const Table& cur_table, Table& table, const Relationship& relationship,
               double group_size) {
    const double cutoff_unique_count = cutoff_count_for(num_unique_cutoffs, table.cutoff_rounding);
    const Json fields = {{"dataset_1", cur_table.name},
                         {"dataset_2", table.name},
                         {"join_keys_1", forge::joined(*relationship.left_keys, ", ")},
                         {"join_keys_2", forge::joined(*relationship.right_keys, ", ")}};
    if (!table.fdw_windows || table.fdw_windows->empty()) {
      forge::log_once(quarn_journal, relationship_without_fdw(), fields);
      return true;
    }
    const double date_range_seconds =
        forge::metadata_at(*table.metadata, "date_range_seconds").get<double>();
    const bool multiple = is_gap_list(table.bhg);
    auto gap_at = [&](std::size_t index) -> std::optional<Duration> {
      if (multiple) {
        const auto& gaps = std::get<GapList>(table.bhg);
        if (index >= gaps.size()) throw common::IndexError("list index out of range");
        return gaps[index];
      }
      if (const auto* gap = std::get_if<Duration>(&table.bhg)) return *gap;
      return std::nullopt;
    };
    std::vector<Duration> qualified, disqualified;
    GapList qualified_gaps, disqualified_gaps;
    const auto& windows = *table.fdw_windows;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto& window = windows[i];
      const auto gap = gap_at(i);
      if (DerivationForge::_is_valid_relationship(window.duration_in_seconds(), date_range_seconds,
                                                  group_size, cutoff_unique_count)) {
        qualified.push_back(window);
        qualified_gaps.push_back(gap);
      } else {
        disqualified.push_back(window);
        disqualified_gaps.push_back(gap);
        if (window.is_original()) {
          forge_logger().debug("Dropping feature derivation window " + get_fdw_string(window, gap) +
                                   " from relationship " + cur_table.name + " < " + table.name +
                                   " by keys " + keys_repr(relationship.right_keys) +
                                   " as it was estimated to be complex.",
                               log_extras(logging_extras));
        }
      }
    }
    DerivationForge::_update_dropped_fdw_in_derivation_logs(qualified, disqualified, disqualified_gaps,
                                                            quarn_journal, fields);
    if (qualified.empty()) return false;
    table.fdw_windows = qualified;
    if (multiple) table.bhg = qualified_gaps;
    DerivationForge::_save_dropped_fdw_to_table_metadata(table, disqualified, disqualified_gaps);
    return true;
  }

  void trim(const TablePtr& cur_table, std::vector<std::string> path, bool time_aware) {
    path.push_back(cur_table->name);
    const std::set<std::string> path_set(path.begin(), path.end());
    std::vector<std::string> to_remove;
    for (const auto& t : cur_table->foreign_keys->keys()) {
      if (path_set.count(t)) continue;
      const TablePtr table = tables.at(t);
      // A copy: the recursion below may not change this list, but the kept list replaces it.
      const std::vector<RelationshipPtr> relationships(cur_table->foreign_keys->at(t).begin(),
                                                       cur_table->foreign_keys->at(t).end());
      RelationshipSet kept;
      for (const auto& relationship : relationships) {
        const double n_rows = forge::metadata_at(*table->metadata, "row_count").get<double>();
        const double group_size = group_size_of(*table, *relationship);
        const bool rel_time_aware = time_aware || table->time_index.has_value();
        const bool examined = rel_time_aware && n_rows > 0 &&
                              relationship->rel_type == Relationships::FK_COLLECTION_RELATION &&
                              table->time_index && !table->time_index->empty() &&
                              cutoff_count_for(num_unique_cutoffs, table->cutoff_rounding) > 1;
        if (!examined || examine(*cur_table, *table, *relationship, group_size)) kept.insert(relationship);
        std::set<std::string> child_set(path_set);
        child_set.insert(t);
        if (!already_covered(t + "\x1f" + (rel_time_aware ? "1" : "0"), child_set)) {
          trim(table, path, rel_time_aware);
        }
      }
      if (!kept.empty()) {
        cur_table->foreign_keys->at(t) = kept;
      } else {
        to_remove.push_back(t);
      }
    }
    for (const auto& t : to_remove) cur_table->foreign_keys->erase(t);
  }
};

}  // namespace

void DerivationForge::_trim_complex_relationships(Tables& tables, const TablePtr& cur_table,
                                                  const CutoffCounts& num_unique_cutoffs,
                                                  const Json* logging_extras,
                                                  common::QuarnJournal& quarn_journal,
                                                  const std::vector<std::string>& path,
                                                  bool time_aware) {
  TrimWalk walk{tables, num_unique_cutoffs, logging_extras, quarn_journal, {}};
  walk.trim(cur_table, path, time_aware);
}

bool DerivationForge::_is_valid_relationship(double window_seconds, double date_range_seconds,
                                             double group_size, double cutoff_unique_count) {
  // A table whose rows all share one timestamp has every row in every window.
  double fraction = date_range_seconds > 0 ? window_seconds / date_range_seconds : 1.0;
  if (1 < fraction) fraction = 1;
  const double rows = group_size * fraction;
  const double complexity = cutoff_unique_count * rows;
  return rows < static_cast<double>(common::MAX_AGGREGATED_ROWS_PER_GROUP) &&
         complexity < common::MAX_JOIN_COMPLEXITY;
}

std::vector<std::string> DerivationForge::_get_dropped_fdw_high_complexity(
    const std::vector<Duration>& fdws, const GapList& bhgs) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::min(fdws.size(), bhgs.size()); ++i) {
    if (fdws[i].is_original()) texts.push_back(get_fdw_string(fdws[i], bhgs[i]));
  }
  return texts;
}

void DerivationForge::_save_dropped_fdw_to_table_metadata(Table& table, const std::vector<Duration>& fdws,
                                                          const GapList& bhgs) {
  const auto dropped = _get_dropped_fdw_high_complexity(fdws, bhgs);
  if (dropped.empty()) return;
  // A table is trimmed once for each relationship into it and again before the second pass;
  // each trim sees only the windows the earlier ones left. The windows dropped earlier stay on
  // the list (replacing it would let the assessment count them as used).
  Json& recorded = (*table.metadata)["dropped_original_fdws"];
  if (!recorded.is_array()) recorded = Json::array();
  for (const auto& text : dropped) {
    if (std::find(recorded.begin(), recorded.end(), Json(text)) == recorded.end()) recorded.push_back(text);
  }
}

void DerivationForge::_update_dropped_fdw_in_derivation_logs(
    const std::vector<Duration>& qualified_fdws, const std::vector<Duration>& disqualified_fdws,
    const GapList& disqualified_bhgs, common::QuarnJournal& quarn_journal, const Json& params) {
  const auto originals = std::count_if(disqualified_fdws.begin(), disqualified_fdws.end(),
                                       [](const Duration& d) { return d.is_original(); });
  const bool kept_no_original =
      !qualified_fdws.empty() && std::none_of(qualified_fdws.begin(), qualified_fdws.end(),
                                              [](const Duration& d) { return d.is_original(); });
  const bool should_log_sub_fdw = originals == 1 && kept_no_original;
  auto field = [&](const char* key) -> const Json& { return forge::metadata_at(params, key); };
  for (std::size_t i = 0; i < std::min(disqualified_fdws.size(), disqualified_bhgs.size()); ++i) {
    const auto& window = disqualified_fdws[i];
    if (!window.is_original()) continue;
    const std::string text = get_fdw_string(window, disqualified_bhgs[i]);
    Json fields = {{"dataset_1", field("dataset_1")},
                   {"dataset_2", field("dataset_2")},
                   {"join_keys_1", field("join_keys_1")},
                   {"join_keys_2", field("join_keys_2")}};
    if (should_log_sub_fdw) {
      fields["original_fdw_str"] = text;
      fields["sub_fdw_str"] = get_largest_fdw(qualified_fdws).formatted_string();
      quarn_journal.log(common::QuarnEvents::RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY, fields);
    } else {
      fields["fdw_str"] = text;
      quarn_journal.log(common::QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, fields);
    }
  }
}

}  // namespace torma::vex
