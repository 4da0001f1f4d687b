// The materialisation driver: composes the complete plan of one table.
#include "torma/common/enums.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/table/table.h"
#include "torma/vex/relational_schema/table/table_sql_helpers.h"
#include "torma/vex/relational_schema/records/time_naming.h"

namespace torma::vex {

namespace {
using common::ProgressState;
using common::QVTormaSpecial;
using common::sql_escape_string;
using pipeline::SQLTable;
}  // namespace

SQLTable Table::materialize(const Tables& tables, const MaterializeArgs& args) const {
  const bool has_cutoff = args.cutoff && !args.cutoff->empty();
  const std::string cutoff_name(QVTormaSpecial::TORMA_CUTOFF);
  if (args.verbose) {
    update_logging_extras(args.logging_extras, ProgressState::FEATURE_EXTRACTION);
    logger().debug("Extracting features from: " + name, log_extras(args.logging_extras));
  }

  std::optional<SQLTable> plan;
  if (group_by && !group_by->empty()) {
    plan = _perform_group_by(tables, args);
  } else {
    const Table& source = *tables.at(original_table_name());
    std::vector<std::string> source_columns;
    for (const auto& [key, column] : *source.columns) {
      if (column->is_original() && column->name() != cutoff_name) source_columns.push_back(key);
    }
    const SQLTable source_plan(source.name, source_columns);
    plan = prepare_dataset(source, source_plan);
    if (!(*plan == source_plan)) {
      plan = plan->describe("- Apply type casting on applicable columns in \"" + name + "\" table");
    }

    bool joined_path = false;
    if (args.join_from_table_meta) {
      if (!args.join) throw common::ValueError("A joined table needs the join it is reached by");
      joined_path = true;
      for (const auto& key : *args.join->right_keys) {
        if (key != cutoff_name && !columns->contains(key)) joined_path = false;
      }
    }

    if (joined_path) {
      plan = _prepare_initial_table(*plan, args);
    } else {
      if (is_primary() && has_cutoff) {
        const ColumnPtr& cutoff_column = columns->at(*args.cutoff);
        const std::string cast =
            get_type_casted_column_expr(*cutoff_column, sql_escape_string(*args.cutoff),
                                        sql_escape_string(cutoff_name))
                .first;
        plan = plan->select({"*", cast}).alias(name);

        std::vector<Duration> roundings;
        for (const auto& [key, column] : *columns) {
          if (!column->definition || !column->definition->join) continue;
          const Table& joined = *tables.at(column->definition->join->table_name);
          if (!joined.cutoff_rounding) continue;
          bool seen = false;
          for (const auto& r : roundings) seen = seen || r == *joined.cutoff_rounding;
          if (!seen) roundings.push_back(*joined.cutoff_rounding);
        }
        std::vector<std::string> rounded{"*"};
        for (const auto& r : roundings) {
          rounded.push_back(get_rounded_timestamp_expr(cutoff_name, r.duration_in_seconds(),
                                                       rounded_cutoff_column_name(r)));
        }
        if (rounded.size() > 1) plan = plan->select(rounded).alias(name);
        plan = plan->alias(name)
                   .tag("Create \"" + original_table_name() + "\" table with prediction point")
                   .describe(
                       "- Create internal prediction point in the primary table.\n"
                       "- Apply conversion to timestamp and round off if necessary");
      }
      // The lookups of this table are joined first, before any window applies.
      MaterializeArgs lookups = args;
      lookups.selected_features = std::nullopt;
      lookups.join_fdw = std::nullopt;
      lookups.join_bhg = std::nullopt;
      lookups.is_lookup = true;
      lookups.lookups_only = true;
      plan = _perform_joins(tables, *plan, lookups);
      if (has_cutoff && !plan->has_column(cutoff_name)) {
        plan = _prepare_initial_table(*plan, lookups);
      }
    }

    plan = plan->alias(name);
    if (is_primary()) {
      plan = plan->tag("Create \"" + original_table_name() +
                       "\" table with engineered features from lookup tables")
                 .cache_as("featurized " + name + " (lookup only)");
    }
    plan = _perform_joins(tables, *plan, args);
  }

  if (args.verbose) {
    update_logging_extras(args.logging_extras, ProgressState::FEATURE_EXTRACTION);
    logger().debug("Extracted features from : " + name, log_extras(args.logging_extras));
  }

  auto [bhg_suffix, fdw_suffix] = get_bhg_fdw_suffixes(args.join_bhg, args.join_fdw);
  if (!fdw_suffix.empty() && name.find(fdw_suffix) != std::string::npos) fdw_suffix.clear();
  const std::string& alias = args.alias && !args.alias->empty() ? *args.alias : name;
  SQLTable finished = plan->alias(alias);
  // One table reached in several join contexts gives plans of different content: their cache
  // names must differ too.
  std::string cache_name = "featurized " + name + bhg_suffix + fdw_suffix;
  if (args.join_from_table_meta) cache_name += context_cache_mark(finished);
  return finished.tag("Create \"" + name + "\" table with engineered features" + bhg_suffix + fdw_suffix)
      .cache_as(cache_name)
      .describe("- Apply transformations on columns.");
}

}  // namespace torma::vex
