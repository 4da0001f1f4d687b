#include "torma/vex/column_culling/duplicates.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "torma/common/error.h"

namespace torma::vex {
namespace {

using engine::Frame;
using engine::Series;

}  // namespace

void DuplicateFeatures::register_duplicate(const std::string& keep, const std::string& discard) {
  _duplicates.insert_or_assign(discard, keep);
}

OrderedMap<std::string> DuplicateFeatures::get_retained_features() const {
  std::map<std::string, std::string> resolved;  // finished resolutions
  std::set<std::string> visited;
  OrderedMap<std::string> out;
  for (const auto& [discarded, first_keep] : _duplicates) {
    // Walk the chain, then store the end for every name met (each is finished by then).
    std::vector<std::string> path;
    std::string name = discarded;
    std::string end;
    while (true) {
      if (auto it = resolved.find(name); it != resolved.end()) {
        end = it->second;
        break;
      }
      if (!visited.insert(name).second) throw common::ValueError("Cycle detected: " + name);
      path.push_back(name);
      auto next = _duplicates.find(name);
      if (next == _duplicates.end()) {
        end = name;
        break;
      }
      name = next->second;
    }
    for (const auto& p : path) resolved.emplace(p, end);
    out.insert_or_assign(discarded, end);
  }
  return out;
}

std::vector<std::vector<std::string>> find_duplicate_feature_groups(const Frame& df) {
  std::map<std::pair<uint64_t, uint64_t>, std::size_t> index;
  std::vector<std::vector<std::string>> groups;
  for (const Series& s : df.series()) {
    auto [it, inserted] = index.try_emplace(s.content_digest(), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(s.name());
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

namespace {

// A column as the comparison sees it: float64 as it is, anything else converted (to float64,
// or to text when that fails). Float columns, the bulk of a feature frame, are not copied.
struct Normalised {
  const Series* original;
  std::optional<Series> converted;
  const Series& get() const { return converted ? *converted : *original; }
};

Normalised normalise(const Series& s) {
  if (s.dtype() == engine::DType::FLOAT64) return {&s, std::nullopt};
  return {&s, s.as_float64_or_text()};
}

}  // namespace

DuplicateFeatures detect_duplicated_columns(const Frame& df, const std::set<std::string>& keep_columns,
                                            const common::Json* feature_depths,
                                            const std::optional<std::string>& target) {
  return detect_duplicated_columns(df, df.columns(), keep_columns, feature_depths, target);
}

DuplicateFeatures detect_duplicated_columns(const Frame& df, const std::vector<std::string>& columns,
                                            const std::set<std::string>& keep_columns,
                                            const common::Json* feature_depths,
                                            const std::optional<std::string>& target) {
  std::vector<Normalised> normalised;
  normalised.reserve(columns.size());
  for (const auto& name : columns) normalised.push_back(normalise(df[name]));
  // Groups of equal digests over the normalised columns, in order of first appearance.
  std::vector<std::vector<std::string>> groups;
  {
    std::map<std::pair<uint64_t, uint64_t>, std::size_t> index;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto [it, inserted] = index.try_emplace(normalised[i].get().content_digest(), groups.size());
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(columns[i]);
    }
    std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  }

  auto depth_of = [&](const std::string& name) -> std::optional<long long> {
    if (!feature_depths || !feature_depths->is_object()) return std::nullopt;
    const auto it = feature_depths->find(name);
    if (it == feature_depths->end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw common::TypeError("the depth of " + name + " is not a number");
    return it->get<long long>();
  };
  const auto target_at = target ? std::find(columns.begin(), columns.end(), *target) : columns.end();
  const bool target_present = target_at != columns.end();

  DuplicateFeatures record;
  for (const auto& group : groups) {
    std::vector<std::string> required;
    for (const auto& name : group) {
      if (keep_columns.count(name) || (target_present && name == *target)) required.push_back(name);
    }
    std::string stays;
    std::vector<std::string> discarded;
    if (!required.empty()) {
      // The target stays whatever its name; among columns to keep, the first by name.
      stays = target_present && std::find(required.begin(), required.end(), *target) != required.end()
                  ? *target
                  : *std::min_element(required.begin(), required.end());
      for (const auto& name : group) {
        if (std::find(required.begin(), required.end(), name) == required.end()) discarded.push_back(name);
      }
    } else {
      std::vector<std::tuple<std::optional<long long>, std::string>> keyed;
      for (const auto& name : group) keyed.emplace_back(depth_of(name), name);
      const bool some = std::any_of(keyed.begin(), keyed.end(), [](const auto& k) { return std::get<0>(k).has_value(); });
      const bool all = std::all_of(keyed.begin(), keyed.end(), [](const auto& k) { return std::get<0>(k).has_value(); });
      if (some && !all) {
        throw common::TypeError("'<' not supported between instances of 'NoneType' and 'int'");
      }
      std::stable_sort(keyed.begin(), keyed.end());
      stays = std::get<1>(keyed.front());
      for (std::size_t i = 1; i < keyed.size(); ++i) discarded.push_back(std::get<1>(keyed[i]));
    }
    for (const auto& name : discarded) record.register_duplicate(stays, name);
  }

  if (target_present) {
    const Normalised& target_column = normalised[static_cast<std::size_t>(target_at - columns.begin())];
    const Series& target_original = *target_column.original;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const Series& original = *normalised[c].original;
      if (columns[c] == *target) continue;
      std::vector<std::size_t> rows;
      for (std::size_t r = 0; r < df.num_rows(); ++r) {
        if (!target_original.is_missing(r) && !original.is_missing(r)) rows.push_back(r);
      }
      if (target_column.get().take(rows).equals(normalised[c].get().take(rows))) {
        record.register_duplicate(*target, columns[c]);
      }
    }
  }
  return record;
}

}  // namespace torma::vex
