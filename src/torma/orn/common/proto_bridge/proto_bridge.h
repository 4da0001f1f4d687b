#pragma once
// Converters between the jobs' protocol-buffer messages and the forms the engine takes.
//
// The extractors turn a job's `SourceConfig` into plain values (JSON values with insertion
// order), the window converters carry windows, gaps and roundings across in both directions,
// and the pipeline writer and reader store a pipeline as a `Pipeline` message and rebuild it.
// Every converter is stateless, returns new objects and leaves its arguments unchanged. None
// catches an error; an error about message content names the field it comes from.
//
// Message maps have no order: results built from them list their entries in key order, so
// that runs are reproducible.
//
// Signs: in messages, windows and gaps are negative (they lie before the prediction point),
// as users write them; an in-memory `Duration` keeps the magnitude. The converters write the
// sign and take it off again. Roundings are positive in both.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv_protobuf/torma_orn/v1/column_culling.pb.h"
#include "qv_protobuf/torma_orn/v1/common.pb.h"
#include "qv_protobuf/torma_orn/v1/input_config.pb.h"
#include "qv_protobuf/torma_orn/v1/output.pb.h"
#include "qv_protobuf/torma_orn/v1/pipeline.pb.h"
#include "qv_protobuf/torma_orn/v1/source_config.pb.h"
#include "torma/common/json.h"
#include "torma/pipeline/pipeline/pipeline.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"

namespace torma::orn::proto_bridge {

namespace v1 = qv_protobuf::torma_orn::v1;
using common::Json;

// Table name to message, in the order of the in-memory mapping it was built from.
template <class Message>
using NamedMessages = std::vector<std::pair<std::string, Message>>;

// ---- Source configuration -------------------------------------------------------------------
// JSON texts are read with the Python-compatible reader (NaN and Infinity accepted); a text
// that does not decode raises ValueError "<field>: <reader's message>".

// {table: {"source_type", "snapshot_policy", "time_index": [column, format] or null}} for
// every secondary source except the primary table (by `primary_table_name` or by the name
// QVTormaSpecial::TORMA_PRIMARY_TABLE).
Json get_secondary_source_metadata(const v1::SourceConfig& source_config);
// {table: {"type", "config": {option: decoded value}, "feature_list": [...]}}.
Json extract_legacy_config(const v1::SourceConfig& source_config);
// A copy to store beside a job's results: every data-source option whose name holds a secret
// (password, token, sfPassword, credentials, private keys, ...) reads "***", and every other
// option, the warehouse write configuration and the mapped exploration sources pass the
// credentials rule (user parts of URLs, query values). No job reads a secret back from such a
// copy: each takes its credentials from its own configuration.
v1::SourceConfig without_secrets(const v1::SourceConfig& source_config);
// {table: decoded eda_config}, or, when that text is empty,
// {table: {"output_data": decoded, "input_data_sources": {...}}}.
Json extract_legacy_eda(const v1::SourceConfig& source_config);
// The decoded push-down write configuration when it is true as a condition, else null.
Json extract_legacy_push_down_write_config(const v1::SourceConfig& source_config);
// {"time_index": {table: [column, format]}} (only when the message has time-index entries;
// entries with an empty format are left out), then {"foreign_keys": {table: decoded}}. A time
// index whose own format differs from its column's typeConvert entry raises
// InvalidTimeIndexFormat naming the table, the column and both formats.
Json extract_legacy_relationships(const v1::SourceConfig& source_config);
// [[table_identifier, feature], ...] in message order.
Json extract_legacy_non_feature_list(const v1::SourceConfig& source_config);

// ---- Windows and roundings ------------------------------------------------------------------
// {table: {kind: null (no windows) or [[duration, unit] or null (absent window), ...]}}, with
// the signed durations of the message; `fdw_definitions_from_json` reads it.
Json extract_legacy_fdw_definitions(const v1::SourceConfig& source_config);
// {table: [duration, unit]}; `cutoff_rounding_from_json` reads it.
Json extract_legacy_cutoff_rounding(const v1::SourceConfig& source_config);
// From the roundings as schema creation left them: every value must be a Duration
// (TypeError naming the table otherwise).
NamedMessages<v1::Duration> cutoff_rounding_to_proto(const vex::CutoffRounding& cutoff_rounding);
// From the windows as schema creation left them: "FDWs" and "BHG" each become a list (a single
// gap a one-entry list, an absent gap the marker -1 ""); a kind that is missing gets no entry.
// Every window must be a Duration (TypeError naming the table and kind otherwise).
NamedMessages<v1::FDWDefinition> fdw_definitions_to_proto(
    const vex::FdwDefinitions& fdw_definitions);

// ---- Pipelines ------------------------------------------------------------------------------
// The stored form of a pipeline. Built from the pipeline's dict form; column SQL-safe names
// come from the schema's columns. Raises ValueError or TypeError naming the record and field
// for a value a message cannot hold (a null name, a time index without its format, a metadata
// value the JSON writer refuses); nothing is returned then.
v1::Pipeline legacy_pipeline_to_proto(const pipeline::Pipeline& legacy_pipeline);
// The same from the pipeline's dict form as `to_dict` gave it, for a caller that has it already
// (over thousands of features the form takes long to build).
v1::Pipeline legacy_pipeline_to_proto(const pipeline::Pipeline& legacy_pipeline, const common::Json& form);
// The in-memory pipeline of a stored message, through `Pipeline::from_dict`. KeyError for a
// message without a schema or a column without a definition, ValueError naming the field for
// a metadata or argument text that does not decode.
pipeline::Pipeline extract_legacy_pipeline(const v1::Pipeline& pipeline);

// ---- Reading and writing messages -----------------------------------------------------------
// Reads a message from a file's bytes: the protocol-buffer text form when the name ends in
// ".txtpb", ".textproto", ".pbtxt" or ".txt", the binary form when it ends in ".pb", ".bin" or
// ".binpb"; otherwise the text form when the bytes are printable UTF-8 text (falling back to the
// binary form when they do not read as text) and the binary form else. ValueError naming `name` and, for the text form, the line and column of the fault.
void parse_message(google::protobuf::Message& message, std::string_view bytes,
                   std::string_view name);
// A job's configuration, as parse_message reads it; ValueError "The configuration <name> is
// empty: ..." when it sets nothing (an empty file, or comments alone).
v1::TormaORNInputConfig parse_input_config(std::string_view bytes, std::string_view name);
// The binary form with map entries in key order: equal messages give equal bytes.
std::string serialize_deterministic(const google::protobuf::Message& message);
// The protocol-buffer text form, for configurations kept by hand.
std::string to_text_form(const google::protobuf::Message& message);

namespace detail {
// The text, or `fallback` for null and for the empty text; TypeError for a non-text value.
std::string default_string(const Json& value, std::string_view fallback = "");
// Replaces every empty text held directly by an object, at any depth, with null; arrays are
// not entered.
void empty_to_none_in_dict(Json& input_dict);
// The message as a dict: field names as declared, every scalar and repeated field present
// (defaults included), maps as objects in key order, a sub-message only when set.
Json message_to_dict(const google::protobuf::Message& message);
// A pipeline message as message_to_dict gives it, with empty_to_none_in_dict applied and
// without the generation (which belongs to the stored object, not to the pipeline).
Json pipeline_message_dict(const v1::Pipeline& message);
}  // namespace detail

}  // namespace torma::orn::proto_bridge
