#include "torma/vex/column_culling/column_culling.h"

#include <algorithm>
#include <cmath>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/pyjson.h"
#include "torma/common/strings.h"
#include "torma/vex/relational_schema/detect/detect_redundant_categoricals.h"

namespace torma::vex {
namespace {

using common::Json;
using common::QuarnEvents;
using engine::DType;
using engine::Frame;
using engine::Series;
using engine::Value;

bool line_has_two_keys(const std::string& text) {
  static const std::string MISSING = "==Missing==";
  std::size_t on_line = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') {
      on_line = 0;
      continue;
    }
    if (text[i] == '"' && text[i + 1] == ':') {
      const bool after_missing = i >= MISSING.size() && text.compare(i - MISSING.size(), MISSING.size(), MISSING) == 0;
      if (!after_missing && ++on_line >= 2) return true;
    }
  }
  return false;
}

// nunique(dropna=False) <= 1, stopping at the second distinct value (missing cells count as
// one value).
bool at_most_one_value(const Series& s) {
  const std::size_t n = s.size();
  if (n < 2) return true;
  const bool first_missing = s.is_missing(0);
  switch (s.dtype()) {
    case DType::FLOAT64: {
      const auto& v = s.float64_values();
      for (std::size_t r = 1; r < n; ++r) {
        const bool missing = std::isnan(v[r]);
        if (missing != first_missing || (!missing && v[r] != v[0])) return false;
      }
      return true;
    }
    case DType::INT64:
    case DType::DATETIME64: {
      const auto& v = s.int64_values();
      for (std::size_t r = 1; r < n; ++r) {
        if (v[r] != v[0]) return false;
      }
      return true;
    }
    case DType::OBJECT: {
      const auto& v = s.object_values();
      for (std::size_t r = 1; r < n; ++r) {
        const bool missing = v[r].is_missing();
        if (missing != first_missing || (!missing && !(v[r] == v[0]))) return false;
      }
      return true;
    }
    default: {
      const Value first = s.at(0);
      for (std::size_t r = 1; r < n; ++r) {
        const bool missing = s.is_missing(r);
        if (missing != first_missing || (!missing && !(s.at(r) == first))) return false;
      }
      return true;
    }
  }
}

}  // namespace

bool has_more_than_one_key(const Series& json_col) {
  if (json_col.dtype() != DType::OBJECT) return false;
  for (const Value& v : json_col.object_values()) {
    if (v.kind() == Value::Kind::STRING && line_has_two_keys(v.as_string())) return true;
  }
  return false;
}

Value sort_keys_json_dict(const Value& json_dict) {
  if (json_dict.is_missing()) return json_dict;
  if (json_dict.kind() != Value::Kind::STRING) return json_dict;
  if (json_dict.as_string().empty()) return json_dict;
  return Value(common::pyjson::dumps(common::pyjson::loads(json_dict.as_string()), {.sort_keys = true}));
}

Frame filter_categorical_features(const Frame& df, const Table* table_meta) {
  std::vector<std::string> kept;
  for (const Series& s : df.series()) {
    if (s.dtype() != DType::OBJECT) continue;
    if (table_meta && table_meta->columns->at(s.name())->dtype == common::QVTormaType::TEXT) continue;
    const auto distinct = static_cast<double>(s.nunique(true));
    std::size_t present = 0;
    for (std::size_t r = 0; r < s.size(); ++r) present += s.is_missing(r) ? 0 : 1;
    // No present value: nothing to compare (the driver has dropped such columns before).
    if (present == 0 || distinct / static_cast<double>(present) >= 0.9) continue;
    kept.push_back(s.name());
  }
  return df.select(kept);
}

std::vector<std::string> run_column_culling(Frame& sdf, const std::set<std::string>& special_features,
                                            const ColumnCullingArgs& args) {
  common::QuarnJournal own_journal;
  common::QuarnJournal& journal = args.quarn_journal ? *args.quarn_journal : own_journal;
  std::set<std::string> remove_features;
  OrderedMap<std::string> retained_features;

  const std::vector<std::string> too_small_fdws =
      detect_too_small_fdw_features(sdf, args.primary_table_meta, args.tables);
  remove_features.insert(too_small_fdws.begin(), too_small_fdws.end());

  const OrderedMap<std::string> redundant_latest = detect_redundant_latest_features(args.primary_table_meta, args.tables);
  for (const auto& [name, kept] : redundant_latest) remove_features.insert(name);

  std::vector<std::string> sum_categorical_features, categorical_count_features;
  if (args.primary_table_meta) {
    std::tie(sum_categorical_features, categorical_count_features) =
        args.summarizer_classname
            ? args.primary_table_meta->get_summarized_categorical_columns(*args.summarizer_classname)
            : args.primary_table_meta->get_summarized_categorical_columns();
  }

  std::vector<std::string> single_key_counts;
  for (const auto& name : categorical_count_features) {
    if (!has_more_than_one_key(sdf[name])) single_key_counts.push_back(name);
  }
  remove_features.insert(single_key_counts.begin(), single_key_counts.end());

  for (const auto& name : sum_categorical_features) {
    if (std::find(single_key_counts.begin(), single_key_counts.end(), name) != single_key_counts.end()) continue;
    const Series& old = sdf[name];
    std::vector<Value> cells;
    cells.reserve(old.size());
    for (std::size_t r = 0; r < old.size(); ++r) cells.push_back(sort_keys_json_dict(old.at(r)));
    sdf.set_column(name, Series::object(name, std::move(cells)));
  }

  std::vector<std::string> few_values_columns;
  const std::string dummy(common::QVTormaSpecial::TORMA_DUMMY);
  for (const Series& s : sdf.series()) {
    if (s.name().find(dummy) == std::string::npos && at_most_one_value(s)) few_values_columns.push_back(s.name());
  }
  remove_features.insert(few_values_columns.begin(), few_values_columns.end());

  auto remaining = [&] {
    std::vector<std::string> out;
    for (const auto& name : sdf.columns()) {
      if (!remove_features.count(name)) out.push_back(name);
    }
    return out;
  };

  const DuplicateFeatures duplicates =
      detect_duplicated_columns(sdf, remaining(), special_features, args.feature_depths, args.target);
  const std::vector<std::string> duplicated_columns = duplicates.get_duplicated_columns();
  remove_features.insert(duplicated_columns.begin(), duplicated_columns.end());
  for (const auto& [name, kept] : duplicates.get_retained_features()) retained_features.insert_or_assign(name, kept);

  // Only object columns can take part: the others are not copied for the filter.
  std::vector<std::string> object_columns;
  for (const auto& name : remaining()) {
    if (sdf[name].dtype() == DType::OBJECT) object_columns.push_back(name);
  }
  const RedundantCategoricals redundant = detect_redundant_categorical_features(
      filter_categorical_features(sdf.select(object_columns), args.primary_table_meta), special_features);
  remove_features.insert(redundant.redundant.begin(), redundant.redundant.end());
  for (const auto& [name, kept] : redundant.retained) retained_features.insert_or_assign(name, kept);

  for (const auto& name : special_features) remove_features.erase(name);

  const std::vector<std::string> removed_sorted(remove_features.begin(), remove_features.end());
  common::get_logger("torma.vex.column_culling")
      .debug("The following " + std::to_string(removed_sorted.size()) +
                 " features were detected as duplicates or single valued:\n" +
                 common::join_texts(removed_sorted, ", "),
             args.logging_extras && args.logging_extras->is_object() ? *args.logging_extras : Json());

  for (const auto& name : too_small_fdws) {
    journal.log(QuarnEvents::FEATURE_REMOVED_TOO_SMALL_FDW, {{"feature_name", name}});
  }
  for (const auto& [name, kept] : redundant_latest) {
    journal.log(QuarnEvents::FEATURE_REMOVED_LATEST_DUPLICATE, {{"feature_name", name}, {"feature_retained", kept}});
  }
  auto log_duplicate = [&](const std::string& name) {
    if (special_features.count(name)) return;
    const auto it = retained_features.find(name);
    journal.log(QuarnEvents::FEATURE_REMOVED_DUPLICATE,
                {{"feature_name", name},
                 {"feature_retained", it == retained_features.end() ? std::string("another feature") : it->second}});
  };
  for (const auto& name : duplicated_columns) log_duplicate(name);
  for (const auto& name : redundant.redundant) log_duplicate(name);
  for (const auto& name : single_key_counts) {
    if (!special_features.count(name)) {
      journal.log(QuarnEvents::FEATURE_REMOVED_SINGLE_KEY_VALUE_COUNTS, {{"feature_name", name}});
    }
  }
  for (const auto& name : few_values_columns) {
    if (!special_features.count(name)) journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, {{"feature_name", name}});
  }
  return remaining();
}

}  // namespace torma::vex
