// The initial plan of a table: row identity, and for a joined table the rows that belong to the
// parent, within the prediction-point time filters, with the latest row of a lookup.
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
using common::QVTormaSpecial;
using common::sql_escape_string;
using pipeline::SQLTable;

std::string esc(std::string_view name) { return sql_escape_string(name); }

// The table's own single gap replaces the passed one. A table with a list of gaps is read
// under the passed gap, except by a lookup, which is composed without one: it keeps the
// smallest gap of the list (an empty element counting as no gap), so that no record from
// inside every declared gap reaches it.
std::optional<Duration> gap_in_force(const TableGap& own, const std::optional<Duration>& passed,
                                     bool is_lookup) {
  if (const auto* list = std::get_if<GapList>(&own)) {
    if (passed || !is_lookup || list->empty()) return passed;
    std::optional<Duration> smallest = list->front();
    for (const auto& gap : *list) {
      if (!gap || gap->is_zero()) return std::nullopt;
      if (gap->duration_in_seconds() < smallest->duration_in_seconds()) smallest = gap;
    }
    return smallest;
  }
  if (const auto* single = std::get_if<Duration>(&own)) return *single;
  return std::nullopt;
}

// A lookup ranks its rows per value of the join's right keys. A table that carries the
// prediction point must be ranked per prediction point too, or a record dated after one
// point reaches it; a table that does not carry it cannot be joined on it.
void refuse_cutoff_key_mismatch(const Join& join, bool cutoff_needed) {
  const auto& right = *join.right_keys;
  const bool keyed = std::find(right.begin(), right.end(), QVTormaSpecial::TORMA_CUTOFF) != right.end();
  if (cutoff_needed && !keyed) {
    throw common::ValueError("Lookup of table " + join.table_name +
                             " needs the prediction point, but its join has no " +
                             std::string(QVTormaSpecial::TORMA_CUTOFF) + " key");
  }
  if (!cutoff_needed && keyed) {
    throw common::ValueError("Lookup of table " + join.table_name + " joins on " +
                             std::string(QVTormaSpecial::TORMA_CUTOFF) +
                             ", but the table does not carry the prediction point");
  }
}

Json conditions_json(const std::vector<JoinCondition>& pairs, const Json& or_group) {
  Json out = Json::array();
  for (const auto& c : pairs) out.push_back(Json::array({c.left, c.right}));
  if (!or_group.is_null()) out.push_back(or_group);
  return out;
}
}  // namespace

SQLTable Table::_prepare_initial_table(const SQLTable& original_table_df,
                                       const MaterializeArgs& args) const {
  const Table* join_from_table_meta = args.join_from_table_meta;
  const std::optional<SQLTable>& join_from_df = args.join_from_df;
  const JoinPtr& join = args.join;
  const std::optional<Duration>& join_fdw = args.join_fdw;
  const std::optional<Duration>& join_bhg = args.join_bhg;
  const std::optional<std::string>& cutoff = args.cutoff;
  const bool is_lookup = args.is_lookup;
  const bool verbose = args.verbose;
  Json* logging_extras = args.logging_extras;
  const std::optional<Duration> gap = gap_in_force(bhg, join_bhg, is_lookup);
  const std::optional<Duration>& window = join_fdw;
  const bool has_cutoff = cutoff && !cutoff->empty();
  const Json& extras = log_extras(logging_extras);

  // Row identity. The hash covers the source columns in sorted order; a table without source
  // columns hashes nothing, so every row gets the same constant.
  std::vector<std::string> sorted = original_table_df.columns();
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> escaped;
  for (const auto& c : sorted) escaped.push_back(esc(c));
  const std::string row_id = std::string(QVTormaSpecial::TORMA_ROW_ID);
  const std::string row_hash = std::string(QVTormaSpecial::TORMA_ROW_HASH);
  const std::string hash_expr = escaped.empty()
                                    ? "0 AS `" + row_hash + "`"
                                    : "hash(" + join_texts(escaped, ", ") + ") AS `" + row_hash + "`";
  SQLTable plan =
      original_table_df
          .select({"*", "monotonically_increasing_id() AS `" + row_id + "`", hash_expr})
          .alias(name)
          .describe("- Add Row ID and Row Hash to \"" + original_table_name() +
                    "\" table to generate reproducible results.\n"
                    "  Row ID is consistent with row orders for a single-file input source.\n"
                    "  Row Hash provides best-effort consistency for multi-file or database input "
                    "sources.");

  std::vector<std::string> descriptions;
  if (join_from_table_meta) {
    if (!join_from_df || !join) {
      throw common::ValueError("A joined table needs the parent's plan and the join");
    }
    const Table& parent = *join_from_table_meta;
    const std::string via =
        parent.is_primary() ? "" : " via filtered \"" + parent.original_table_name() + "\" table";
    descriptions.push_back("- Inner join \"" + name + "\" table to the primary table" + via +
                           ".\n  This will keep only records in \"" + name +
                           "\" table that can be associated to the primary table.");

    std::vector<JoinCondition> pairs;
    const auto& left_keys = *join->left_keys;
    const auto& right_keys = *join->right_keys;
    for (std::size_t i = 0; i < std::min(left_keys.size(), right_keys.size()); ++i) {
      if (right_keys[i] != QVTormaSpecial::TORMA_CUTOFF) pairs.push_back({left_keys[i], right_keys[i]});
    }

    const std::string parent_name = join_from_df->name();
    const bool use_rounded_cutoff = parent.is_primary() && cutoff_rounding && has_cutoff;
    std::string cutoff_col;
    if (use_rounded_cutoff) {
      cutoff_col = esc(parent_name) + "." + esc(rounded_cutoff_column_name(*cutoff_rounding));
      descriptions.push_back("- Use prediction point rounded to the most recent " +
                             format_duration_string(cutoff_rounding->duration(),
                                                    cutoff_rounding->time_unit()) +
                             ".");
    } else {
      cutoff_col = esc(parent_name) + "." + esc(QVTormaSpecial::TORMA_CUTOFF);
    }

    std::vector<std::string> left_subset;
    for (const auto& key : left_keys) left_subset.push_back(esc(parent_name) + "." + esc(key));
    std::vector<std::string> selection{esc(name) + ".*"};
    const auto in_left = [&](const std::string& text) {
      return std::find(left_subset.begin(), left_subset.end(), text) != left_subset.end();
    };
    const auto needed = metadata->find("cutoff_needed");
    const bool cutoff_needed = needed != metadata->end() && json_truth(*needed);
    if (is_lookup && has_cutoff) refuse_cutoff_key_mismatch(*join, cutoff_needed);
    if (has_cutoff && cutoff_needed) {
      selection.push_back(esc(QVTormaSpecial::TORMA_CUTOFF));
      if (!in_left(cutoff_col)) left_subset.push_back(esc(cutoff_col));
    } else if (in_left(cutoff_col)) {
      left_subset.erase(std::find(left_subset.begin(), left_subset.end(), esc(cutoff_col)));
    }
    if (use_rounded_cutoff) {
      left_subset.push_back(cutoff_col + " AS " + esc(QVTormaSpecial::TORMA_CUTOFF));
    }

    SQLTable parent_keys = join_from_df->select(left_subset).distinct().alias(parent.name);

    std::optional<std::vector<std::string>> filters;
    const bool time_available = time_index && !time_index->empty() &&
                                plan.has_column(time_index->front());
    Json or_group = nullptr;
    if (time_available && has_cutoff) {
      if (verbose) {
        if (gap) {
          logger().debug("Applying BHG (" + gap->formatted_string() + ") to " + name, extras);
        }
        if (window) {
          logger().debug("Applying fdw_window (" + window->formatted_string() + ") to " + name,
                         extras);
        }
      }
      if (is_lookup) {
        descriptions.push_back(
            "- Get the most recent record at the prediction point before the Blind History Gap "
            "(BHG).");
      } else if (window) {
        // Rows are paired with prediction points through equal time buckets (the point's
        // bucket or the one before it), each as wide as the longest calendar span of gap and
        // window together; the exact range predicates follow the join. Without a window there
        // is no span to bucket by, and the keys alone pair the rows.
        descriptions.push_back(
            "- Get records within the feature derivation window at the prediction point.");
        const std::string width = bucket_width(gap, *window);
        const std::string cutoff_bucket =
            "WINDOW(" + esc(QVTormaSpecial::TORMA_CUTOFF) + ", \"" + width + "\").start";
        parent_keys = parent_keys
                          .select({"*", cutoff_bucket + " AS " + esc(QVTormaSpecial::TORMA_WINDOW),
                                   cutoff_bucket + " - INTERVAL " + width + " AS " +
                                       esc(QVTormaSpecial::TORMA_WINDOW_MINUS)})
                          .alias(parent_keys.name());
        plan = plan.select({"*", "WINDOW(" + esc(time_index->front()) + ", \"" + width +
                                     "\").start AS " + esc(QVTormaSpecial::TORMA_WINDOW)})
                   .alias(name);
        const std::string w(QVTormaSpecial::TORMA_WINDOW);
        const std::string wm(QVTormaSpecial::TORMA_WINDOW_MINUS);
        or_group = Json{{"or", Json::array({Json::array({w, w}), Json::array({wm, w})})}};
      }

      const std::string ts_col = esc(name) + "." + esc(time_index->front());
      filters.emplace();
      std::string gap_text;
      std::string window_text;
      std::string end_interval;
      if (gap) {
        gap_text = format_duration_string(gap->duration(), gap->time_unit());
        end_interval = "INTERVAL " + get_time_interval_expr(gap->duration(), gap->time_unit());
        filters->push_back(ts_col + " < (" + cutoff_col + " - " + end_interval + ")");
      } else {
        filters->push_back(ts_col + " < " + cutoff_col);
      }
      if (window && !is_lookup) {
        window_text = format_duration_string(window->duration(), window->time_unit());
        const std::string window_interval =
            get_time_interval_expr(window->duration(), window->time_unit());
        const std::string start_interval =
            gap ? "(" + end_interval + " + INTERVAL " + window_interval + ")"
                : "INTERVAL " + window_interval;
        filters->push_back(ts_col + " >= (" + cutoff_col + " - " + start_interval + ")");
      }
      if (!window_text.empty() && gap_text.empty()) {
        descriptions.push_back("- Include only rows within the " + window_text +
                               " Feature Derivation Window (FDW) before prediction point.");
      } else if (window_text.empty() && !gap_text.empty()) {
        descriptions.push_back("- Exclude rows within the " + gap_text +
                               " Blind History Gap (BHG) before prediction point.");
      } else if (!window_text.empty()) {
        descriptions.push_back("- Exclude rows within the " + gap_text +
                               " Blind History Gap (BHG) before prediction point and include only "
                               "rows within the " +
                               window_text + " Feature Derivation Window (FDW) prior to that.");
      }
    }

    const std::vector<JoinCondition> uncast_pairs = pairs;
    cast_primary_table_keys(pairs, parent, [](const Column& column, const std::string& original) {
      return get_type_casted_column_expr(column, original);
    });
    // The joined rows are already distinct when every parent key column is either equal to a
    // column of this table through an uncast key or the prediction point that is kept: each
    // row of this table carries its own row id, so two results differ in the row or in the
    // prediction point. Dropping the DISTINCT then changes nothing but lets the engine leave
    // out the row identity columns nobody reads.
    bool rows_distinct = pairs == uncast_pairs;
    if (rows_distinct) {
      std::vector<std::string> determined;
      for (const auto& pair : pairs) determined.push_back(esc(parent_name) + "." + esc(pair.left));
      if (has_cutoff && cutoff_needed) {
        determined.push_back(use_rounded_cutoff ? cutoff_col + " AS " + esc(QVTormaSpecial::TORMA_CUTOFF)
                                                : cutoff_col);
        if (!use_rounded_cutoff) determined.push_back(esc(cutoff_col));
      }
      for (const auto& column : left_subset) {
        if (std::find(determined.begin(), determined.end(), column) == determined.end()) rows_distinct = false;
      }
    }
    plan = parent_keys.join(plan, conditions_json(pairs, or_group), "inner").select(selection);
    if (filters) plan = plan.filter(*filters);
    if (!rows_distinct) plan = plan.distinct();

    if (is_lookup) {
      std::vector<std::string> order_by_keys{row_hash, row_id};
      if (time_available) order_by_keys.insert(order_by_keys.begin(), time_index->front());
      std::vector<std::string> partition;
      for (const auto& key : right_keys) partition.push_back(esc(key));
      std::vector<std::string> order;
      for (const auto& key : order_by_keys) order.push_back(esc(key) + " DESC");
      const std::string rank = "RANK() OVER (PARTITION BY " + join_texts(partition, ", ") +
                               " ORDER BY " + join_texts(order, ", ") + ") AS `" +
                               std::string(QVTormaSpecial::TORMA_RANK) + "`";
      plan = plan.select({"*", rank})
                 .select({"*"})
                 .filter({std::string(QVTormaSpecial::TORMA_RANK) + " = 1"});
    }
  }

  const auto [bhg_suffix, fdw_suffix] = get_bhg_fdw_suffixes(gap, window);
  std::string cache_name = "filtered " + name + bhg_suffix + fdw_suffix;
  if (join_from_table_meta) cache_name += context_cache_mark(plan);
  return plan
      .tag("Create filtered \"" + original_table_name() + "\" table" + bhg_suffix + fdw_suffix)
      .cache_as(cache_name)
      .describe(join_texts(descriptions, "\n"));
}

}  // namespace torma::vex
