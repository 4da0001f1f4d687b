#pragma once
// What candidate generation asks of its neighbours, each in one place: entering a column into
// a table, the tool classes the catalogue offers, the tools built by name, and metadata reads
// that fail with a KeyError naming the entry.
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/derivation_forge/derivation_forge.h"

namespace torma::vex::forge {

inline const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
inline const std::string CUTOFF(common::QVTormaSpecial::TORMA_CUTOFF);

// Enters `column` into `table`, settling clashes of names with the columns already there.
void enter_column(Tables& tables, const TablePtr& table, const ColumnPtr& column,
                  const common::Json* logging_extras);

ToolClassList offered_transformers(const Armory& armory, const std::string& dtype);
ToolClassList offered_aggregators(const Armory& armory, const std::string& dtype);

// The tool class of a pipeline class name ("counts.RecordCountAggregator").
pipeline::ToolClassInfoPtr named_tool_class(const std::string& pipeline_class_name);
// That class constructed from the arguments (catalog check included).
pipeline::ToolInstancePtr build_tool(const std::string& pipeline_class_name, ToolArguments arguments);

// The entry of a metadata object; KeyError naming it when absent.
const common::Json& metadata_at(const common::Json& metadata, const std::string& key);
// The entry as a number; `fallback` when absent (or null).
double metadata_number(const common::Json& metadata, const std::string& key, double fallback);
// "feature_depth", 0 when absent.
long long feature_depth(const Column& column);
void set_feature_depth(Column& column, long long depth);

// The text items joined by `separator`.
std::string joined(const std::vector<std::string>& items, std::string_view separator);
// Each key between double quotes, joined by ",".
std::string quoted_keys(const std::vector<std::string>& keys);
// The list with TORMA_CUTOFF appended when it is missing.
std::vector<std::string> with_cutoff_key(const std::vector<std::string>& keys);

// Logs `event` with `fields` into the derivation log unless it already holds that event with
// the same values (the journal compares them as it shows them).
void log_once(common::QuarnJournal& journal, const common::Template& event, const common::Json& fields);
// Tells the derivation log, once per column, that a declared column read from data gives no
// feature because its values are all distinct, so that it is taken for a key. Nothing for a
// declared key or a derived column, or without a journal.
void log_column_taken_for_key(common::QuarnJournal* journal, const Column& column);

}  // namespace torma::vex::forge

namespace torma::vex::forge {

// The run's settings, or every setting at its default when the run has none.
std::shared_ptr<const QuarnSettings> effective_settings(
    const std::shared_ptr<const QuarnSettings>& quarn_settings);
std::unique_ptr<Armory> make_armory(const std::vector<std::string>& feature_complexity,
                                    const std::shared_ptr<const QuarnSettings>& quarn_settings);
// ENABLE_NUMERIC_AVERAGE as the run's settings give it; without settings, its default.
bool numeric_average_enabled(const QuarnSettings* quarn_settings);

}  // namespace torma::vex::forge
