#include "torma/vex/column_culling/windows.h"

#include <set>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/strings.h"
#include "torma/common/utils.h"

namespace torma::vex {
namespace {

const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);

bool is_record_count(const std::string& dtype) {
  return dtype == common::QVTormaType::RECORD_COUNTS || dtype == common::QVTormaType::RECORD_COUNTS_SUM;
}

const InputPair& first_input(const Column& col) {
  if (!col.definition || col.definition->inputs.empty()) {
    throw common::IndexError("list index out of range");
  }
  return col.definition->inputs.front();
}

}  // namespace

std::string _get_lineage_key(const Column& col, const ColumnMap& primary_cols, const Tables& tables) {
  std::set<const Column*> met;
  const Column* current = &col;
  while (true) {
    const auto& [input_table, input_column] = first_input(*current);
    if (input_table != PRIMARY) return common::join_texts(current->lineage(tables), "|");
    const Column* next = primary_cols.at(input_column).get();
    if (!met.insert(current).second || next == current) {
      return "\x1f" + current->name();
    }
    current = next;
  }
}

std::vector<std::string> detect_too_small_fdw_features(const engine::Frame& df, const Table* primary_table_meta,
                                                       const Tables* tables, double min_row_count,
                                                       double quantile_level) {
  std::vector<std::string> out;
  if (!primary_table_meta || !tables) return out;
  const ColumnMap& primary_cols = *primary_table_meta->columns;
  std::set<std::string> small_keys;
  for (const auto& [name, col] : primary_cols) {
    if (!col->fdw || col->fdw->is_original() || !df.has_column(name) || !is_record_count(col->dtype)) continue;
    // NaN (no value) is not below the minimum.
    if (df[name].quantile(quantile_level) < min_row_count) {
      small_keys.insert(_get_lineage_key(*col, primary_cols, *tables));
    }
  }
  if (small_keys.empty()) return out;
  for (const auto& [name, col] : primary_cols) {
    if (col->is_original()) continue;
    if (small_keys.count(_get_lineage_key(*col, primary_cols, *tables))) out.push_back(name);
  }
  return out;
}

bool _has_add_latest_suffix(const Column& col) {
  if (!col.definition) return false;
  const ArgumentValue* value = col.definition->arguments->find("add_latest_suffix");
  if (!value) return false;
  const auto* json = std::get_if<common::Json>(value);
  return json && json->is_boolean() && json->get<bool>();
}

bool has_time_aware_lookup_input(const Column& col, const Tables& tables) {
  if (_has_add_latest_suffix(col)) return true;
  for (const auto& [t, c] : col.original_input_columns(tables)) {
    if (_has_add_latest_suffix(*tables.at(t)->columns->at(c))) return true;
  }
  return false;
}

OrderedMap<std::string> detect_redundant_latest_features(const Table* primary_table_meta, const Tables* tables) {
  OrderedMap<std::string> out;
  if (!primary_table_meta || !tables) return out;
  const ColumnMap& primary_cols = *primary_table_meta->columns;
  OrderedMap<std::string> lookups;  // safe name -> column name
  for (const auto& [name, col] : primary_cols) {
    if (has_time_aware_lookup_input(*col, *tables)) lookups.insert_or_assign(col->safe_name, name);
  }
  for (const auto& [name, col] : primary_cols) {
    if (col->dtype != common::QVTormaType::LATEST) continue;
    const std::string without = common::remove_fdw_component(col->safe_name, true);
    if (const auto it = lookups.find(without); it != lookups.end()) out.insert_or_assign(name, it->second);
  }
  return out;
}

}  // namespace torma::vex
