#pragma once
// RelationalSchema: every table of one derivation run, held under its name with the primary
// table under QVTormaSpecial::TORMA_PRIMARY_TABLE; its dict form, its creation from a SQL
// context and a relationship document, its trimming to selected features and the text tree of
// its relationships.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "torma/common/json.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/duration/duration.h"
#include "torma/vex/relational_schema/schema/schema_progress.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::engine {
class DataFrame;
class SQLContext;
}  // namespace torma::engine

namespace torma::vex {

// ---- Window definitions and roundings -------------------------------------------------------
// Schema creation converts the caller's windows, gaps and roundings into Durations in place, so
// that the caller can hand the converted mappings on. A value is therefore either as given (a
// [quantity, unit] pair or a Duration dict form) or already a Duration.
using WindowValue = std::variant<common::Json, Duration>;
// A list of gaps in which an element may be absent.
using GapValues = std::vector<std::optional<WindowValue>>;
// "BHG": missing, one gap, or a list of gaps.
using GapEntry = std::variant<std::monostate, WindowValue, GapValues>;

struct TableWindows {
  std::optional<std::vector<WindowValue>> FDWs;  // required by schema creation
  GapEntry BHG;

  // From {"FDWs": [...], "BHG": ...}: an array of arrays and nulls only (an empty one too) is
  // a gap list; any other present value is one gap. Missing keys stay missing; "FDWs" null is
  // no windows. TypeError naming `table` (when given) for an entry or window list of another kind.
  static TableWindows from_json(const common::Json& entry, std::string_view table = {});

  // The windows, each converted (a value still as given is converted here without storing).
  std::vector<Duration> windows() const;
  // The gap as a table carries it: none, one Duration or a list.
  TableGap gap() const;
};
using FdwDefinitions = OrderedMap<TableWindows>;
using CutoffRounding = OrderedMap<WindowValue>;

// From the JSON forms {table: {"FDWs", "BHG"}} and {table: [quantity, unit]}; TypeError for a
// value that is not a mapping.
FdwDefinitions fdw_definitions_from_json(const common::Json& data);
CutoffRounding cutoff_rounding_from_json(const common::Json& data);

// The Duration of a converted (or convertible) value.
Duration window_duration(const WindowValue& value);

// ---- Relationship map ---------------------------------------------------------------------
// Table name to its neighbours, each neighbour with the relationships leading there. The inner
// mappings become the tables' foreign keys, shared.
using AllKeys = OrderedMap<std::shared_ptr<ForeignKeys>>;

// What the walk from the primary table finds: the reachable tables (the primary table first,
// then the others in order of first reach) and, per reached table, the kind by which it is
// reached: a lookup when any relationship examined toward it is a lookup, else a collection.
struct Reachability {
  std::vector<std::string> reachable_tables;
  OrderedMap<std::string> rel_type_dict;
};
// The relationship toward a neighbour is examined from every table that some path from the
// primary table reaches without passing through that neighbour. Runs in time polynomial in
// the number of tables and relationships, whatever the number of paths.
Reachability find_reachable_tables(const AllKeys& all_keys);

// The per-category statistics pair budget of each collection table when level metrics are on
// and `collection_tables` tables are reached as collections: the smaller of
// MAX_NUM_CATEGORY_COMPOSITION and the project budget shared among them; none without any.
std::optional<int> catstats_budget(long long collection_tables);

// The derivation-log event for a relationship kind (one-to-one for a lookup, one-to-many for a
// collection, the mixed event for any other kind), logged with the two table names.
void log_detected_relationship(common::QuarnJournal& quarn_journal, const std::string& dataset_1,
                               const std::string& dataset_2, std::string_view relationship_type);

// ---- Creation arguments ---------------------------------------------------------------------
struct SchemaCreateArgs {
  FdwDefinitions* fdw_definitions = nullptr;  // converted in place
  CutoffRounding* cutoff_rounding = nullptr;  // converted in place
  common::Json* logging_extras = nullptr;     // extra fields of every log record
  // Table name to the table's profiling metadata ({"columns", "typeConvert", "var_types"}).
  const common::Json* eda_metadata = nullptr;
  common::QuarnJournal* quarn_journal = nullptr;  // null: a journal of the call's own
  ProgressReporter* progress = nullptr;
  double progress_start = 0;
  double progress_end = 100;
  bool search_additional_fdws = false;
  // Table name to the frame of the table before push-down filtering.
  const std::map<std::string, engine::DataFrame>* original_tables = nullptr;
  bool is_rqa = false;
  // A list of [table name, column name] pairs that profiling counts as skipped.
  const common::Json* skip_columns = nullptr;
  const EffectiveSettings* quarn_settings = nullptr;
};

// ---- The schema -----------------------------------------------------------------------------
// The most table lines the relationship tree text holds.
inline constexpr std::size_t RELATIONSHIP_TREE_MAX_LINES = 10000;

// Adds the row-number column TORMA_ROW_NUMBER (an original integer column) to the primary
// table's record when it has none, so that the statements of its features carry it first.
void add_row_number_column(Table& primary);

class RelationalSchema : public pipeline::PipelineSchema {
 public:
  // Keeps the given mapping itself (null: a new empty mapping).
  explicit RelationalSchema(std::shared_ptr<Tables> tables = nullptr);

  std::shared_ptr<Tables> tables;  // never null

  // Stores the table under its name, first renaming it to <name>_1, <name>_2, ... (always from
  // the original name) while the name is taken. The caller's record is renamed; its columns
  // keep their table name.
  void add_table(const TablePtr& table);

  // "RelationalSchema [a, b]": the keys sorted by code point.
  std::string repr() const;

  // {"tables": {key: table dict form}} in the schema's order, through RelationalSchemaDict.
  common::Json to_dict() const override;
  // With validate_schema, RelationalSchemaDict.check(data) first, which checks every table's
  // form at every depth: the tables are then read without checking them again. KeyError
  // without "tables".
  static std::shared_ptr<RelationalSchema> from_dict(const common::Json& data,
                                                     bool validate_schema = true);

  // Removes the key from every table's metadata.
  void trim_metadata(const std::string& field);

  // Trims the schema to features of its primary table (see trim_tables); the caller's list is
  // not changed. Afterwards `tables` is the trimmed mapping.
  void trim(const std::vector<std::string>& selected_features,
            const std::optional<std::string>& cutoff = std::nullopt,
            bool keep_time_index = false) override;

  // The statements of the primary table's `features`, from a trimmed deep copy of the tables
  // (time indexes kept), so only the tables those features need are computed. When the primary
  // table has a TORMA_ROW_NUMBER column, it comes first in the result whatever the selection.
  // `numbered`: the copy's primary table gets the column when it has none.
  std::vector<std::string> generate_sql(const std::vector<std::string>& features,
                                        const std::optional<std::string>& cutoff,
                                        common::Json* logging_extras, bool numbered = false) const override;

  // The tree of relationships from the primary table, one line per path that repeats no
  // table: indentation (two blanks per level, starting with two), "*" for the primary table
  // or the relationship entries ("<"/">"/"><", "[left keys]-[right keys]", joined by ","), a
  // blank, the table name and " (<column count>)". A table already on the path is not
  // followed; a table reached along several paths is printed, with its subtree, under each.
  // After RELATIONSHIP_TREE_MAX_LINES lines the text ends with the line
  // "  ... (output limited to <n> lines)" instead, so densely related schemas stay bounded.
  std::string get_relationships() const;

  // Builds the schema of every table reachable from the primary table of `sqlContext`, each
  // profiled with create_table. `relationships`: {"foreign_keys": {t1: {t2: [{"left_keys",
  // "right_keys", "type"?}]}}, "time_index"?: {t: [column, format]}}.
  static std::shared_ptr<RelationalSchema> create(const engine::SQLContext& sqlContext,
                                                  const common::Json& relationships,
                                                  const SchemaCreateArgs& args = {});
};
using RelationalSchemaPtr = std::shared_ptr<RelationalSchema>;

// Cuts `tables` down to what the selected features of the table `table_name` need: their input
// columns (through other tables too), join keys, group-by keys, time-index columns (with a
// cutoff, or all of them with keep_time_index) and the cutoff columns of the primary table.
// Returns a new mapping of the tables that stay, in the order of `tables`; each of them gets a
// new `columns` mapping and, when it has foreign keys, a new `foreign_keys` mapping without the
// tables that do not stay. Every lookup happens before any table is changed, so a failed trim
// (KeyError) changes nothing.
Tables trim_tables(const Tables& tables, const std::vector<std::string>& selected_features,
                   const std::string& table_name, const std::optional<std::string>& cutoff,
                   bool keep_time_index = false);

}  // namespace torma::vex

extern "C" {
// The schema reader of stored pipelines: a new schema owned by the caller (see pipeline.h).
torma::pipeline::PipelineSchema* torma_relational_schema_from_dict(const torma::common::Json* data);
}
