// The plan of an aggregation table: the child's rows grouped by the keys, with the rolling
// aggregates taken from the last row of every group.
#include "torma/common/enums.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {

namespace {
using common::Json;
using common::ProgressState;
using common::QVTormaSpecial;
using common::sql_escape_string;
using pipeline::SQLTable;
}  // namespace

SQLTable Table::_perform_group_by(const Tables& tables, const MaterializeArgs& args) const {
  if (!group_by || group_by->empty()) {
    throw common::ValueError("Table " + name + " has no group-by keys to aggregate over");
  }
  const Table& child = *tables.at(group_by->front().first);
  if (args.verbose) {
    update_logging_extras(args.logging_extras, ProgressState::FEATURE_EXTRACTION);
    logger().debug("Aggregating features from : " + child.name, log_extras(args.logging_extras));
  }

  std::vector<std::string> keys;
  for (const auto& [table, key] : *group_by) keys.push_back(sql_escape_string(key));
  const std::string child_ref = sql_escape_string(child.name);

  SQLTable child_plan = child.materialize(tables, MaterializeArgs{
                                                      .join_from_table_meta = args.join_from_table_meta,
                                                      .join_from_df = args.join_from_df,
                                                      .join = args.join,
                                                      .join_fdw = args.join_fdw,
                                                      .join_bhg = args.join_bhg,
                                                      .cutoff = args.cutoff,
                                                      .is_lookup = false,
                                                      .verbose = args.verbose,
                                                      .logging_extras = args.logging_extras,
                                                  });
  std::vector<std::string> distribution = keys;
  distribution.emplace_back(QVTormaSpecial::TORMA_ROW_ID);
  SQLTable source = child_plan.distributeBy(distribution).alias(child.name);

  std::vector<std::string> aggregates = _get_columns(tables, args.logging_extras);
  for (const auto& key : keys) aggregates.push_back(child_ref + "." + key);
  SQLTable result = source.groupBy(keys).select(aggregates);

  std::vector<std::string> rolling = _get_columns(tables, args.logging_extras, {.rolling = true});
  if (!rolling.empty()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      rolling.push_back(child_ref + "." + keys[i] + " AS __key_prefix_" + std::to_string(i));
    }
    std::vector<std::string> order_columns;
    if (child.time_index && !child.time_index->empty()) order_columns.push_back(child.time_index->front());
    order_columns.emplace_back(QVTormaSpecial::TORMA_ROW_HASH);
    order_columns.emplace_back(QVTormaSpecial::TORMA_ROW_ID);
    std::vector<std::string> order_terms;
    for (const auto& c : order_columns) order_terms.push_back(sql_escape_string(c) + " ASC");
    const std::string window =
        "PARTITION BY " + join_texts(keys, ", ") + " ORDER BY " + join_texts(order_terms, ", ");
    rolling.push_back("lead(" + std::string(QVTormaSpecial::TORMA_ROW_ID) +
                      ", 1) OVER asc_order AS `" + std::string(QVTormaSpecial::TORMA_RANK) + "`");
    SQLTable windowed = source.select(rolling, Json{{"asc_order", window}});
    SQLTable last_rows = windowed.select({"*"}).filter(
        {"`" + std::string(QVTormaSpecial::TORMA_RANK) + "` IS NULL"});
    Json conditions = Json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      conditions.push_back(Json::array({keys[i], "__key_prefix_" + std::to_string(i)}));
    }
    result = result.join(last_rows, conditions, "left").alias(child.name);
  }

  if (args.verbose) {
    update_logging_extras(args.logging_extras, ProgressState::FEATURE_EXTRACTION);
    logger().debug("Aggregated features from : " + child.name, log_extras(args.logging_extras));
  }
  return result.describe("- Aggregate columns over group keys: " + join_texts(keys, ", "));
}

}  // namespace torma::vex
