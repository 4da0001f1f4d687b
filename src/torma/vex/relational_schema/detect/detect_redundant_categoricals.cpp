#include "torma/vex/relational_schema/detect/detect_redundant_categoricals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/detect/detect_support.h"

namespace torma::vex {

// Codes as positions of first appearance are equal for two columns exactly when their codes by
// distinct index are equal, so the cheaper index codes serve for hashing and comparing.
std::uint64_t code_signature(const std::vector<std::int32_t>& codes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ codes.size();
  for (const std::int32_t c : codes) {
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) + 0x9E3779B97F4A7C15ULL +
         (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ULL;
  }
  return h;
}

namespace {

// One group of columns whose code sequences are equal. The codes of its first member are kept
// once a second column's signature matched it, so that further comparisons need no encoding.
struct Group {
  std::vector<std::string> members;
  std::vector<std::int32_t> codes;
  bool has_codes = false;
};

}  // namespace

std::vector<std::int64_t> _ordinal_encoding_by_order_of_appearance(const engine::Series& s) {
  const ValueCodes encoded = encode_values(s);
  std::vector<std::int64_t> out(encoded.codes.size());
  for (std::size_t row = 0; row < out.size(); ++row) {
    const std::int32_t c = encoded.codes[row];
    out[row] = c < 0 ? -1 : static_cast<std::int64_t>(encoded.first_row[c]);
  }
  return out;
}

RedundantCategoricals detect_redundant_categorical_features(
    const engine::Frame& df, const std::set<std::string>& keep_columns) {
  return detect_redundant_among(df, df.columns(), keep_columns);
}

RedundantCategoricals detect_redundant_among(const engine::Frame& df,
                                             const std::vector<std::string>& candidates,
                                             const std::set<std::string>& keep_columns,
                                             CodeSignature signature) {
  RedundantCategoricals result;
  if (candidates.size() > static_cast<std::size_t>(REDUNDANT_FEATURES_DETECTION_MAX_NUM_FEATURES))
    return result;

  // Grouping by signature alone could merge two different columns on a hash collision, so the
  // codes of a column whose signature was seen are compared with each group's first member.
  // Codes are held only for the current column and for groups that another column matched.
  std::vector<Group> groups;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_signature;
  for (const std::string& name : candidates) {
    std::vector<std::int32_t> codes = encode_values(df[name]).codes;
    auto& bucket = by_signature[signature(codes)];
    bool placed = false;
    for (const std::size_t g : bucket) {
      Group& group = groups[g];
      if (!group.has_codes) {
        group.codes = encode_values(df[group.members.front()]).codes;
        group.has_codes = true;
      }
      if (group.codes == codes) {
        group.members.push_back(name);
        placed = true;
        break;
      }
    }
    if (!placed) {
      bucket.push_back(groups.size());
      groups.push_back({{name}, {}, false});
    }
  }

  for (const Group& group : groups) {
    if (group.members.size() < 2) continue;
    std::string retained;
    std::vector<std::string> redundant;
    std::vector<std::string> kept;
    for (const std::string& m : group.members)
      if (keep_columns.count(m)) kept.push_back(m);
    if (!kept.empty()) {
      retained = *std::min_element(kept.begin(), kept.end());
      for (const std::string& m : group.members)
        if (!keep_columns.count(m)) redundant.push_back(m);
    } else {
      struct Ranked {
        const std::string* name;
        double length;
      };
      std::vector<Ranked> ranked;
      for (const std::string& m : group.members) ranked.push_back({&m, mean_text_length(df[m])});
      // Longest mean text first, then by name; undefined lengths (no rows) order nothing, so
      // the first candidate stays first.
      std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (std::isnan(a.length) || std::isnan(b.length)) return false;
        if (a.length != b.length) return a.length > b.length;
        return *a.name < *b.name;
      });
      retained = *ranked.front().name;
      for (std::size_t i = 1; i < ranked.size(); ++i) redundant.push_back(*ranked[i].name);
    }
    for (const std::string& r : redundant) {
      result.redundant.insert(r);
      result.retained[r] = retained;
    }
  }
  return result;
}

}  // namespace torma::vex
