#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/input_auditor/input_auditor.h"
#include "torma/common/link_finder/link_finder.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/utils.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/records/join_texts.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_profile.h"

namespace torma::vex {

using common::Json;
using common::QVTormaSpecial;
using common::Relationships;

namespace {

const Json& required_key(const Json& data, const std::string& key) {
  if (!data.is_object() || !data.contains(key)) throw common::KeyError("'" + key + "'");
  return data.at(key);
}

std::vector<std::string> key_names(const Json& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.get<std::string>());
  return out;
}

// A gap value counts as given when it is present and, as given, not empty.
bool gap_given(const WindowValue& value) {
  if (const auto* raw = std::get_if<Json>(&value)) return json_truth(*raw);
  return true;
}

void convert_windows(FdwDefinitions& definitions) {
  for (auto& [table, entry] : definitions) {
    if (!entry.FDWs) throw common::KeyError("'FDWs'");
    std::vector<WindowValue> converted;
    for (const auto& w : *entry.FDWs) converted.emplace_back(window_duration(w));
    entry.FDWs = std::move(converted);
    if (auto* list = std::get_if<GapValues>(&entry.BHG)) {
      if (list->empty()) continue;
      GapValues gaps;
      for (const auto& g : *list) {
        if (g) {
          gaps.emplace_back(WindowValue{window_duration(*g)});
        } else {
          gaps.emplace_back(std::nullopt);
        }
      }
      entry.BHG = std::move(gaps);
    } else if (auto* one = std::get_if<WindowValue>(&entry.BHG); one && gap_given(*one)) {
      entry.BHG = WindowValue{window_duration(*one)};
    }
  }
}

// Tables are named as they stand; a name in backticks would be quoted twice in generated SQL.
void check_table_names(const Json& time_index, const Json& foreign_keys) {
  const auto check = [](const std::string& name) {
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`') {
      throw common::InvalidTableName("Table name " + name +
                                     " is written in backticks: give the name without them");
    }
  };
  for (const auto& [table, entry] : time_index.items()) check(table);
  for (const auto& [left, rights] : foreign_keys.items()) {
    check(left);
    if (rights.is_object()) {
      for (const auto& [right, specs] : rights.items()) check(right);
    }
  }
}

// Every feature is computed for rows of the primary table: without rows there is nothing to
// learn from.
void check_primary_table_has_rows(const engine::SQLContext& sqlContext) {
  const std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  if (!sqlContext.table_exists(common::sql_escape_string(primary))) return;
  if (sqlContext.table(common::sql_escape_string(primary)).limit(1).count() == 0) {
    throw common::ValueError("Table " + primary + " (the primary table) has no rows");
  }
}

}  // namespace

// ---- Journal --------------------------------------------------------------------------------

void log_detected_relationship(common::QuarnJournal& quarn_journal, const std::string& dataset_1,
                               const std::string& dataset_2, std::string_view relationship_type) {
  using common::QuarnEvents;
  using common::Relationships;
  const common::Template* event = &QuarnEvents::DETECTED_RELATIONSHIP_MIXED;
  if (relationship_type == Relationships::FK_LOOKUP_RELATION) {
    event = &QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_ONE;
  } else if (relationship_type == Relationships::FK_COLLECTION_RELATION) {
    event = &QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_MANY;
  }
  quarn_journal.log(*event, Json{{"dataset_1", dataset_1}, {"dataset_2", dataset_2}});
}

std::optional<int> catstats_budget(long long collection_tables) {
  if (collection_tables <= 0) return std::nullopt;
  const double share = static_cast<double>(MAX_NUM_CATEGORY_COMPOSITION_PER_PROJECT) /
                       static_cast<double>(collection_tables);
  return std::min(MAX_NUM_CATEGORY_COMPOSITION, static_cast<int>(std::trunc(share)));
}

std::shared_ptr<RelationalSchema> RelationalSchema::create(const engine::SQLContext& sqlContext,
                                                           const Json& relationships,
                                                           const SchemaCreateArgs& args) {
  const std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  const std::string lookup(Relationships::FK_LOOKUP_RELATION);
  const std::string collection(Relationships::FK_COLLECTION_RELATION);
  const Json& logging_extras = log_extras(args.logging_extras);

  // ---- Inputs and windows ----
  common::QuarnJournal own_journal;
  common::QuarnJournal& quarn_journal = args.quarn_journal ? *args.quarn_journal : own_journal;

  pipeline::RelationshipsDict::check(relationships);
  const Json& foreign_keys = required_key(relationships, "foreign_keys");
  // The time index as the user wrote it (percent directives), for the format check that echoes
  // it, and with datetime patterns, the one form that every later step reads and stores.
  Json document_time_index = Json::object();
  if (auto it = relationships.find("time_index"); it != relationships.end() && !it->is_null()) {
    document_time_index = *it;
  }
  check_table_names(document_time_index, foreign_keys);
  common::InputAuditor validator(sqlContext);
  validator._check_table_exist(document_time_index, Relationships::TIME_INDEX);
  check_primary_table_has_rows(sqlContext);
  const Json time_index = common::time_index_with_patterns(document_time_index);
  std::optional<common::TimeIndexSizes> time_index_sizes;
  if (!time_index.empty()) {
    time_index_sizes = common::determine_time_index_sizes(sqlContext, time_index);
  }
  if (args.fdw_definitions && !args.fdw_definitions->empty()) {
    convert_windows(*args.fdw_definitions);
  }
  if (args.cutoff_rounding && !args.cutoff_rounding->empty()) {
    for (auto& [table, value] : *args.cutoff_rounding) value = window_duration(value);
  }

  AllKeys all_keys;
  common::FdwDefinitions detector_windows;
  if (args.fdw_definitions) {
    for (const auto& [table, entry] : *args.fdw_definitions) {
      detector_windows[table]["FDWs"] = entry.windows();
    }
  }
  common::RelationshipDetector relationship_detector(sqlContext, time_index, detector_windows);

  const bool time_aware_lookup_enabled =
      args.quarn_settings &&
      json_truth(args.quarn_settings->get_effective_setting_value("enable_latest_without_window"));

  double progress_start = args.progress_start;
  double progress_step = 0;
  if (!foreign_keys.empty()) {
    progress_step = 0.1 * (args.progress_end - args.progress_start) /
                    static_cast<double>(foreign_keys.size());
  }
  validator.validate_time_index_format(document_time_index);

  // ---- Relationships ----
  const common::TimeIndexSizes no_sizes;
  const common::TimeIndexSizes& sizes = time_index_sizes ? *time_index_sizes : no_sizes;

  std::function<void(const std::string&, const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&, const std::string&, bool)>
      generate_relationships;
  generate_relationships = [&](const std::string& table1, const std::string& table2,
                               const std::vector<std::string>& left_keys,
                               const std::vector<std::string>& right_keys,
                               const std::string& rel_type, bool ambiguous) {
    if (rel_type == Relationships::FK_LOOKUP_COLLECTION_RELATION) {
      std::vector<std::string> kinds{collection};
      if (!args.is_rqa && time_aware_lookup_enabled) kinds = {lookup, collection};
      for (const auto& kind : kinds) {
        generate_relationships(table1, table2, left_keys, right_keys, kind, true);
      }
      return;
    }
    auto& neighbours = all_keys[table1];
    if (!neighbours) neighbours = std::make_shared<ForeignKeys>();
    RelationshipSet& rels = (*neighbours)[table2];
    if (table1 == table2 && rel_type == lookup) return;
    rels.insert(std::make_shared<Relationship>(left_keys, right_keys, rel_type, ambiguous));
  };

  for (const auto& [t1, targets] : foreign_keys.items()) {
    for (const auto& [t2, records] : targets.items()) {
      for (const auto& record : records) {
        const auto left_keys = key_names(required_key(record, "left_keys"));
        const auto right_keys = key_names(required_key(record, "right_keys"));
        std::string kind;
        if (auto it = record.find("type"); it != record.end() && !it->is_null()) {
          kind = it->get<std::string>();
          validator.validate_relationships(t2, t1, right_keys, left_keys, kind);
        } else {
          kind = std::string(
              relationship_detector.get_relationship(t2, right_keys, sizes, logging_extras));
        }
        log_detected_relationship(quarn_journal, t1, t2, kind);
        generate_relationships(t1, t2, left_keys, right_keys, kind, false);
        // The reverse direction takes the kind the data shows for the source table's keys.
        const std::string reverse_kind(
            relationship_detector.get_relationship(t1, left_keys, sizes, logging_extras));
        generate_relationships(t2, t1, right_keys, left_keys, reverse_kind, false);
      }
    }
    progress_start += progress_step;
    if (args.progress) {
      args.progress->set_progress(common::ProgressState::RELATIONSHIP_ANALYSIS, progress_start,
                                  "Analysing relationships: " + t1);
    }
  }

  // ---- Reachable tables ----
  const Reachability reach = find_reachable_tables(all_keys);
  const std::vector<std::string>& reachable_tables = reach.reachable_tables;
  {
    std::vector<std::string> excluded;
    for (const auto& [table, neighbours] : all_keys) {
      if (std::find(reachable_tables.begin(), reachable_tables.end(), table) ==
          reachable_tables.end()) {
        excluded.push_back(table);
      }
    }
    if (!excluded.empty()) {
      logger().warning("Excluded tables not connected to primary table: " + join_texts(excluded, ","),
                       logging_extras);
    }
  }

  // Push-down of the time filter: a table reached as a lookup is read whole again from the
  // caller's frame; any other table of original_tables keeps its filtered view. A table with
  // no recorded kind (the primary table without a relationship to itself) is no lookup.
  std::map<std::string, bool> pushdown_metadata;
  for (const auto& table : reachable_tables) {
    const bool held = args.original_tables && args.original_tables->count(table) != 0;
    if (!held) {
      pushdown_metadata[table] = false;
      continue;
    }
    auto kind = reach.rel_type_dict.find(table);
    if (kind != reach.rel_type_dict.end() && kind->second == lookup) {
      pushdown_metadata[table] = false;
      const std::string view = common::sql_escape_string(table);
      sqlContext.create_or_replace_temp_view(view, args.original_tables->at(table));
      sqlContext.cache_table(view);
      engine::DataFrame restored = sqlContext.table(view);
      const std::int64_t count = restored.count();
      relationship_detector.sampled_tables.insert_or_assign(table,
                                                            std::make_pair(restored, count));
    } else {
      pushdown_metadata[table] = true;
      logger().debug("Pushdown enabled for table: " + table);
    }
  }

  std::size_t num_columns = 0;
  for (const auto& table : reachable_tables) {
    num_columns += sqlContext.table(common::sql_escape_string(table)).columns().size();
  }

  std::optional<int> max_catstats_composition_allowed;
  const bool level_metrics =
      args.quarn_settings &&
      json_truth(args.quarn_settings->get_effective_setting_value("enable_level_metrics"));
  if (level_metrics) {
    long long n = 0;
    for (const auto& [table, kind] : reach.rel_type_dict) {
      if (common::is_collection_relationship(kind)) ++n;
    }
    max_catstats_composition_allowed = catstats_budget(n);
  }

  bool search_additional_fdws = args.search_additional_fdws;
  if (args.fdw_definitions && !args.fdw_definitions->empty() && !args.is_rqa) {
    for (const auto& [table, entry] : *args.fdw_definitions) {
      if (entry.FDWs && entry.FDWs->size() > 1) {
        search_additional_fdws = false;
        break;
      }
    }
  }

  // With no column at all there is nothing to report progress for.
  progress_step = num_columns > 0
                      ? (args.progress_end - progress_start) / static_cast<double>(num_columns)
                      : 0.0;
  std::map<std::string, std::set<std::string>> skip_columns_by_table;
  if (args.skip_columns && !args.skip_columns->is_null()) {
    if (!args.skip_columns->is_array()) {
      throw common::ValueError("skip_columns must be a list of (table, column) pairs");
    }
    for (const auto& pair : *args.skip_columns) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        throw common::ValueError("skip_columns entry is not a (table, column) pair: " +
                                 pair.dump());
      }
      skip_columns_by_table[pair[0].get<std::string>()].insert(pair[1].get<std::string>());
    }
  }

  // ---- Profiling ----
  auto tables = std::make_shared<Tables>();
  for (const auto& table : reachable_tables) {
    const auto [df, row_count] = relationship_detector.get_df_with_counts(table, logging_extras);
    validator.validate_column_names();

    TableProfileArgs profile;
    if (args.eda_metadata && json_truth(*args.eda_metadata)) {
      profile.table_metadata = common::get_table_metadata(*args.eda_metadata, table);
    }
    if (auto it = all_keys.find(table); it != all_keys.end()) profile.foreign_keys = it->second;
    if (auto it = time_index.find(table); it != time_index.end() && it->is_array()) {
      std::vector<std::string> entry;
      for (const auto& v : *it) entry.push_back(v.is_string() ? v.get<std::string>() : "");
      profile.time_index = std::move(entry);
    }
    if (time_index_sizes && !time_index_sizes->empty()) {
      if (auto it = time_index_sizes->find(table); it != time_index_sizes->end()) {
        profile.time_index_size = it->second;
      }
    }
    if (args.fdw_definitions) {
      if (auto it = args.fdw_definitions->find(table); it != args.fdw_definitions->end()) {
        if (it->second.FDWs) profile.fdw_windows = it->second.windows();
        profile.bhg = it->second.gap();
      }
    }
    if (args.cutoff_rounding && !args.cutoff_rounding->empty()) {
      if (auto it = args.cutoff_rounding->find(table); it != args.cutoff_rounding->end()) {
        profile.cutoff_rounding = window_duration(it->second);
      }
    }
    profile.progress = args.progress;
    profile.progress_start = progress_start;
    profile.progress_step = progress_step;
    profile.logging_extras = args.logging_extras;
    profile.search_additional_fdws = search_additional_fdws;
    profile.is_pushdown_possible = pushdown_metadata.at(table);
    profile.is_rqa = args.is_rqa;
    profile.is_user_defined_table = true;
    if (auto kind = reach.rel_type_dict.find(table);
        kind != reach.rel_type_dict.end() && common::is_collection_relationship(kind->second)) {
      profile.max_catstats_composition_allowed = max_catstats_composition_allowed;
    }

    TablePtr created = create_table(df, row_count, table, profile);
    tables->insert_or_assign(table, created);

    const std::size_t frame_columns = df.columns().size();
    long long num_features = static_cast<long long>(frame_columns);
    if (auto it = skip_columns_by_table.find(table); it != skip_columns_by_table.end()) {
      num_features -= static_cast<long long>(it->second.size());
    }
    if (created->is_primary()) num_features -= 1;
    quarn_journal.log(common::QuarnEvents::NUM_FEATURES_PROCESSED,
                      Json{{"dataset_name", table}, {"num_features", num_features}});
    progress_start += progress_step * static_cast<double>(frame_columns);
  }
  return std::make_shared<RelationalSchema>(std::move(tables));
}

}  // namespace torma::vex
