// Post-processing on the primary table: partial aggregates carried separately are combined
// into averages, standard deviations and count averages.
//
// Columns are paired by structured keys (the lineage as a list of table names, the original
// inputs as pairs), never by joined texts, so separators inside user names cannot make two
// keys equal, and a count pairs with a shorter one only where the shorter lineage is a run of
// whole table names inside the longer one.
#include <algorithm>

#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;
using common::QVTormaType;

namespace {

using RecordCountKey = std::vector<std::string>;
using StatsKey = std::pair<RecordCountKey, std::vector<InputPair>>;

// A map in insertion order where a later entry under an equal key replaces the earlier one in
// its place.
template <class Key>
class KeyedColumns {
 public:
  void put(const Key& key, const ColumnPtr& column) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = column;
        return;
      }
    }
    entries_.emplace_back(key, column);
  }
  ColumnPtr find(const Key& key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) return entry.second;
    }
    return nullptr;
  }
  const std::vector<std::pair<Key, ColumnPtr>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Key, ColumnPtr>> entries_;
};

// Whether `shorter` is a run of whole elements of `longer`, and strictly shorter.
bool is_inner_path(const RecordCountKey& shorter, const RecordCountKey& longer) {
  if (shorter.size() >= longer.size()) return false;
  return std::search(longer.begin(), longer.end(), shorter.begin(), shorter.end()) != longer.end();
}

// Removes every " (...count)" part: a blank, a parenthesis, text without "(" that ends in
// "count", and the closing parenthesis.
std::string without_count_parts(const std::string& name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == ' ' && i + 1 < name.size() && name[i + 1] == '(') {
      const std::size_t body = i + 2;
      std::size_t limit = name.find('(', body);
      if (limit == std::string::npos) limit = name.size();
      // The longest body wins: the last "count)" before the next "(".
      const std::string_view region(name.data() + body, limit - body);
      const auto at = region.rfind("count)");
      if (at != std::string_view::npos) {
        i = body + at + 6;
        continue;
      }
    }
    out.push_back(name[i]);
    ++i;
  }
  return out;
}

long long max_depth(std::initializer_list<const Column*> columns) {
  long long depth = 0;
  for (const auto* c : columns) depth = std::max(depth, forge::feature_depth(*c));
  return depth;
}

void add_all(Tables& tables, const TablePtr& primary, const std::vector<ColumnPtr>& columns,
             long long depth, const Json* logging_extras) {
  for (const auto& c : columns) {
    forge::set_feature_depth(*c, depth);
    forge::enter_column(tables, primary, c, logging_extras);
  }
}

}  // namespace

void DerivationForge::_apply_post_processing(Tables& tables, const Json* logging_extras,
                                             const QuarnSettings* quarn_settings) {
  const TablePtr primary = tables.at(forge::PRIMARY);
  const bool numeric_average = forge::numeric_average_enabled(quarn_settings);
  auto record_count_key = [&](const Column& c) { return c.lineage(tables); };
  auto stats_key = [&](const Column& c) {
    return StatsKey{c.lineage(tables), c.original_input_columns(tables, true)};
  };

  std::vector<ColumnPtr> sum_columns;
  KeyedColumns<StatsKey> sum_squares_columns, missing_rec_cnt_columns;
  KeyedColumns<RecordCountKey> rec_cnt_columns;
  for (const auto& [name, column] : *primary->columns) {
    const std::string& dtype = column->dtype;
    if (dtype == QVTormaType::NUMERIC_SUM) {
      if (column->name().find(common::QVTormaSpecial::TORMA_DUMMY) == std::string::npos) {
        sum_columns.push_back(column);
      }
    } else if (dtype == QVTormaType::SUM_OF_SQUARES) {
      sum_squares_columns.put(stats_key(*column), column);
    } else if (dtype == QVTormaType::RECORD_COUNTS || dtype == QVTormaType::RECORD_COUNTS_SUM) {
      rec_cnt_columns.put(record_count_key(*column), column);
    } else if (dtype == QVTormaType::MISSING_RECORD_COUNTS) {
      missing_rec_cnt_columns.put(stats_key(*column), column);
    }
  }

  const MappingTables<Tables> lookup(tables);
  for (const auto& sum : sum_columns) {
    const ColumnPtr rec_cnt = rec_cnt_columns.find(record_count_key(*sum));
    if (!rec_cnt) continue;
    const StatsKey key = stats_key(*sum);
    // Without its missing count (the tool switched off) a sum has no average and no deviation.
    const ColumnPtr missing = missing_rec_cnt_columns.find(key);
    if (!missing) continue;
    const long long depth = max_depth({sum.get(), rec_cnt.get(), missing.get()});
    if (numeric_average) {
      const auto tool = forge::build_tool("statistics.NumericAverageTransformer", {});
      add_all(tables, primary, tool->get_columns(*primary, {sum, rec_cnt, missing}, lookup), depth,
              logging_extras);
    }
    if (const ColumnPtr squares = sum_squares_columns.find(key)) {
      const auto tool = forge::build_tool("statistics.NumericStandardDevTransformer3", {});
      add_all(tables, primary, tool->get_columns(*primary, {squares, sum, rec_cnt, missing}, lookup),
              depth, logging_extras);
    }
  }

  for (const auto& [k1, c1] : rec_cnt_columns.entries()) {
    for (const auto& [k2, c2] : rec_cnt_columns.entries()) {
      if (c1 == c2 || !is_inner_path(k2, k1)) continue;
      ToolArguments arguments{{"table_name", Json(without_count_parts(c2->safe_name))}};
      const auto tool = forge::build_tool("counts.CountAverageTransformer", std::move(arguments));
      const long long depth = max_depth({c1.get(), c2.get()});
      for (const auto& c : tool->get_columns(*primary, {c1, c2}, lookup)) {
        forge::set_feature_depth(*c, depth);
        forge_logger().debug(c1->name() + " / " + c2->name() + " -> " + c->name(),
                             log_extras(logging_extras));
        forge::enter_column(tables, primary, c, logging_extras);
      }
    }
  }
}

}  // namespace torma::vex
