// The joins step: the tables that the derived columns read from are LEFT-joined onto the
// table's rows, then the table's output columns are selected.
#include <algorithm>
#include "torma/common/enums.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/records/join_keys.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_sql_helpers.h"
#include "torma/vex/relational_schema/records/time_naming.h"

namespace torma::vex {

namespace {
using common::Json;
using common::ProgressState;
using common::QVTormaSpecial;
using common::sql_escape_string;
using pipeline::SQLTable;

// Joins in the order first met, each with the columns that use it.
struct JoinGroup {
  JoinPtr join;
  std::vector<ColumnPtr> columns;
  std::string rel_type;
};

void add_to(std::vector<JoinGroup>& groups, const JoinPtr& join, const ColumnPtr& column,
            const char* rel_type) {
  for (auto& g : groups) {
    if (*g.join == *join) {
      g.columns.push_back(column);
      return;
    }
  }
  groups.push_back({join, {column}, rel_type});
}

bool is_aggregation(const Table& table) { return table.group_by && !table.group_by->empty(); }

// The gap under which a collection is read: the aggregation table's own gap; of a list, its
// only element.
std::optional<Duration> single_gap(const Table& table) {
  if (const auto* single = std::get_if<Duration>(&table.bhg)) return *single;
  if (const auto* list = std::get_if<GapList>(&table.bhg)) {
    if (list->size() > 1) {
      throw common::ValueError("Unexpected number (" + std::to_string(list->size()) +
                               ") of BHG definitions for table " + table.name);
    }
    if (!list->empty()) return list->front();
  }
  return std::nullopt;
}
}  // namespace

SQLTable Table::_perform_joins(const Tables& tables, const SQLTable& original_table_df,
                               const MaterializeArgs& args) const {
  const std::optional<std::vector<std::string>>& selected_features = args.selected_features;
  const std::optional<std::string>& cutoff = args.cutoff;
  const bool lookups_only = args.lookups_only;
  const Table* join_from_table_meta = args.join_from_table_meta;
  const bool verbose = args.verbose;
  Json* logging_extras = args.logging_extras;
  const std::optional<Duration>& join_fdw = args.join_fdw;
  std::vector<JoinGroup> lookups;
  std::vector<JoinGroup> collections;
  for (const auto& [key, column] : *columns) {
    if (!column->definition || !column->definition->join) continue;
    const JoinPtr& join = column->definition->join;
    const Table& joined = *tables.at(join->table_name);
    if (is_aggregation(joined)) {
      if (lookups_only) continue;
      add_to(collections, join, column, "collection");
    } else {
      if (!lookups_only && is_primary()) continue;
      add_to(lookups, join, column, "lookup");
    }
  }
  std::vector<JoinGroup> joins = lookups;
  for (auto& group : collections) {
    const Table& joined = *tables.at(group.join->table_name);
    const bool other_window = join_fdw && !is_primary() && joined.fdw_windows &&
                              !joined.fdw_windows->empty() &&
                              !(*join_fdw == joined.fdw_windows->front());
    if (!other_window) joins.push_back(group);
  }

  SQLTable base = original_table_df;
  const std::string cutoff_name(QVTormaSpecial::TORMA_CUTOFF);
  if (original_table_df.has_column(cutoff_name)) {
    bool cutoff_needed = columns->contains(cutoff_name);
    for (std::size_t i = 0; !cutoff_needed && i < joins.size(); ++i) {
      for (const auto& key : *joins[i].join->left_keys) {
        if (key == cutoff_name) cutoff_needed = true;
      }
    }
    if (!cutoff_needed) {
      std::vector<std::string> items;
      for (const auto& c : original_table_df.columns()) {
        if (c != cutoff_name) items.push_back(sql_escape_string(name) + "." + sql_escape_string(c));
      }
      base = original_table_df.select(items).distinct().alias(name);
    }
  }

  std::vector<std::string> descriptions;
  for (const auto& group : joins) {
    const JoinPtr& join = group.join;
    const Table& joined = *tables.at(join->table_name);
    if (verbose) {
      update_logging_extras(logging_extras, ProgressState::FEATURE_EXTRACTION);
      logger().debug("Joining features from : " + join->table_name, log_extras(logging_extras));
    }
    std::optional<Duration> new_join_fdw;
    std::optional<Duration> new_join_bhg;
    if (joined.fdw_windows && !joined.fdw_windows->empty() && group.rel_type == "collection") {
      if (joined.fdw_windows->size() != 1) {
        throw common::ValueError("Unexpected number (" + std::to_string(joined.fdw_windows->size()) +
                                 ") of FDW defintions for table " + joined.name);
      }
      new_join_fdw = joined.fdw_windows->front();
      new_join_bhg = single_gap(joined);
    }
    SQLTable joined_plan = joined.materialize(tables, MaterializeArgs{
                                                          .join_from_table_meta = this,
                                                          .join_from_df = original_table_df,
                                                          .join = join,
                                                          .join_fdw = new_join_fdw,
                                                          .join_bhg = new_join_bhg,
                                                          .cutoff = cutoff,
                                                          .is_lookup = true,
                                                          .lookups_only = lookups_only,
                                                          .alias = join->alias,
                                                          .verbose = verbose,
                                                          .logging_extras = logging_extras,
                                                      });
    std::vector<JoinCondition> pairs;
    const auto& left_keys = *join->left_keys;
    const auto& right_keys = *join->right_keys;
    for (std::size_t i = 0; i < std::min(left_keys.size(), right_keys.size()); ++i) {
      pairs.push_back({left_keys[i], right_keys[i]});
    }
    cast_primary_table_keys(pairs, *this, [](const Column& column, const std::string& original) {
      return get_type_casted_column_expr(column, original);
    });
    Json conditions = Json::array();
    for (const auto& c : pairs) conditions.push_back(Json::array({c.left, c.right}));
    base = base.join(joined_plan, conditions, "left");

    const auto [bhg_suffix, fdw_suffix] = get_bhg_fdw_suffixes(new_join_bhg, new_join_fdw);
    descriptions.push_back("- Left join \"" + joined.name + "\" table" + bhg_suffix + fdw_suffix +
                           " to \"" + name + "\" table.");
    if (verbose) {
      logger().debug("Joined: " + name + " <- " + join->table_name, log_extras(logging_extras));
      update_logging_extras(logging_extras, ProgressState::FEATURE_EXTRACTION);
      logger().debug("Joined features from : " + join->table_name, log_extras(logging_extras));
    }
  }

  std::vector<std::string> output = _get_columns(
      tables, logging_extras,
      GetColumnsOptions{
          .selected_features = join_from_table_meta ? std::nullopt : selected_features,
          .existing_columns = original_table_df.columns(),
          .ignore_aggregates = lookups_only,
          .verbose = verbose,
          .join_fdw = join_fdw,
      });
  if (is_primary()) {
    // The rounded prediction points are no columns of the table, yet the collection joins
    // that follow the lookups read them from this plan. After those joins nothing reads them,
    // and the table's result holds only the columns it describes.
    if (lookups_only) {
      const std::string rounded_prefix = cutoff_name + "_";
      for (const auto& c : original_table_df.columns()) {
        const std::string item = sql_escape_string(name) + "." + sql_escape_string(c);
        if (c.rfind(rounded_prefix, 0) == 0 && std::find(output.begin(), output.end(), item) == output.end()) {
          output.push_back(item);
        }
      }
    }
  } else {
    output.push_back(sql_escape_string(name) + "." +
                     sql_escape_string(QVTormaSpecial::TORMA_ROW_ID));
    output.push_back(sql_escape_string(name) + "." +
                     sql_escape_string(QVTormaSpecial::TORMA_ROW_HASH));
  }
  SQLTable result = base.select(output);
  if (!descriptions.empty()) result = result.describe(join_texts(descriptions, "\n"));
  return result;
}

}  // namespace torma::vex
