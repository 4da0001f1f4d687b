#pragma once
// Relationship detection from data: whether a table's join keys make a lookup (every key
// combination once), a collection (some repeat) or a mixed relationship (the windows do not let
// the data decide), with the table frames and row counts cached per detector. And the check,
// run when a stored pipeline produced a wrong number of rows, that its lookups still hold on the
// data of a later run.
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/duration/duration.h"

namespace torma::common {

// Window definitions with their windows as Durations: table name to {"FDWs": windows}.
using FdwDefinitions = std::map<std::string, std::map<std::string, std::vector<vex::Duration>>>;
// Table name to the length of time its time index spans, in seconds.
using TimeIndexSizes = std::map<std::string, double>;

// The span in seconds of each table's time index: latest minus earliest value of the time-index
// column, read as timestamps (a text column with the entry's date format, percent directives as
// the relationship document gives them). `time_index`: table name to [column, format or null].
// A table without any value spans 0.
TimeIndexSizes determine_time_index_sizes(const engine::SQLContext& sql_context,
                                          const Json& time_index);

class RelationshipDetector {
 public:
  // `time_index`: table name to time-index entry (only the names are looked at).
  RelationshipDetector(engine::SQLContext sqlContext, Json time_index,
                       FdwDefinitions fdw_definitions);

  // The table's frame and row count, read and counted once per detector (or as a caller stored
  // them in `sampled_tables`); the first read logs "Table <name>: <count> rows" at debug level.
  std::pair<engine::DataFrame, std::int64_t> get_df_with_counts(
      const std::string& table_name, const Json& logging_extras);

  // FK_LOOKUP_RELATION for the key type "one", FK_COLLECTION_RELATION for "many",
  // FK_LOOKUP_COLLECTION_RELATION otherwise.
  std::string_view get_relationship(const std::string& table, const std::vector<std::string>& key,
                                    const TimeIndexSizes& time_index_sizes,
                                    const Json& logging_extras = nullptr);

  // "one", "many" or "one_or_many", computed once per table and key sequence.
  std::string _update_key_type(const std::string& table_name,
                               const std::vector<std::string>& keys,
                               const TimeIndexSizes& time_index_sizes,
                               const Json& logging_extras);

  // Table name to (frame, row count); callers may store pairs of their own.
  std::map<std::string, std::pair<engine::DataFrame, std::int64_t>> sampled_tables;

 private:
  engine::SQLContext _sqlContext;
  Json _time_index;
  FdwDefinitions _fdw_definitions;
  // Keyed by the table name and the key sequence themselves, so that no two different
  // questions share an entry.
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> _key_type;
};

// Checks that every lookup stored in the pipeline's dict form is not a collection on the tables
// now registered in `sqlContext` (the primary table under the pipeline's "primary_table", every
// other table under its name). Raises PredictionTimeRelationshipError at the first lookup whose
// keys now repeat. Each table is walked once, however many paths lead to it.
void validate_prediction_time_relationships(const engine::SQLContext& sqlContext,
                                            const Json& pipeline);

// The same for a pipeline record (anything with to_dict()).
template <class PipelineRecord>
  requires requires(const PipelineRecord& p) {
    { p.to_dict() } -> std::convertible_to<Json>;
  }
void validate_prediction_time_relationships(const engine::SQLContext& sqlContext,
                                            const PipelineRecord& pipeline) {
  validate_prediction_time_relationships(sqlContext, Json(pipeline.to_dict()));
}

}  // namespace torma::common
