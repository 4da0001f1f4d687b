#pragma once
// Small schemas for the candidate-generation tests: a primary table with customers, one-to-many
// orders with a time index, and the journal's recorded events as (template, fields) texts.
#include <string>
#include <utility>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex::forge_testing {

using common::Json;
using namespace table_testing;

inline const std::string COLLECTION(common::Relationships::FK_COLLECTION_RELATION);
inline const std::string LOOKUP(common::Relationships::FK_LOOKUP_RELATION);

inline RelationshipPtr rel(std::vector<std::string> left, std::vector<std::string> right,
                           const std::string& kind, std::optional<bool> ambiguous = std::nullopt) {
  return std::make_shared<Relationship>(std::move(left), std::move(right), kind, ambiguous);
}

// Links a and b both ways (right to left in b's entry).
inline void link(Table& a, Table& b, std::vector<std::string> left, std::vector<std::string> right,
                 const std::string& kind, const std::string& back_kind) {
  (*a.foreign_keys)[b.name].insert(rel(left, right, kind));
  (*b.foreign_keys)[a.name].insert(rel(right, left, back_kind));
}

inline Duration window(std::int64_t days_count, bool original = true) {
  return Duration::create({-days_count, "DAY"}, original);
}

// Each event as "<template>|<fields as JSON>", in logging order.
inline std::vector<std::string> events(const common::QuarnJournal& journal) {
  std::vector<std::string> out;
  for (const auto& [event, fields] : journal.events()) out.push_back(event.template_() + "|" + fields.dump());
  return out;
}

inline std::string event_text(const common::Template& event, const Json& fields) {
  return event.template_() + "|" + fields.dump();
}

}  // namespace torma::vex::forge_testing
