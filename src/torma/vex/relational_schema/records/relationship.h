#pragma once
// Relationship: one foreign-key link from a table to a neighbouring table.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/json.h"
#include "torma/vex/relational_schema/records/join.h"

namespace torma::vex {

class Relationship {
 public:
  // "A relationship between two tables". Stores the values as given.
  Relationship(KeyList left_keys, KeyList right_keys, std::optional<std::string> rel_type,
               std::optional<bool> ambiguous = std::nullopt);
  Relationship(std::vector<std::string> left_keys, std::vector<std::string> right_keys,
               std::optional<std::string> rel_type, std::optional<bool> ambiguous = std::nullopt);

  KeyList left_keys;
  KeyList right_keys;
  std::optional<std::string> rel_type;  // a Relationships member
  std::optional<bool> ambiguous;        // not part of the identity

  // Identity over (text of left_keys, text of right_keys, rel_type).
  std::size_t hash() const;
  friend bool operator==(const Relationship& a, const Relationship& b);
  friend bool operator!=(const Relationship& a, const Relationship& b) { return !(a == b); }

  // "Relationship {...}" with the dict form's text.
  std::string repr() const;

  // {"left_keys", "right_keys", "type", "ambiguous"} through RelationshipDict.
  common::Json to_dict() const;
  // With validate_schema, RelationshipDict.check(data) first; then "left_keys", "right_keys",
  // "type" (required) and "ambiguous" (absent -> none) from data itself.
  static std::shared_ptr<Relationship> from_dict(const common::Json& data,
                                                 bool validate_schema = true);

  std::shared_ptr<Relationship> clone(CloneMemo& memo) const;

 private:
  std::vector<std::string> identity() const;
};
using RelationshipPtr = std::shared_ptr<Relationship>;

struct RelationshipPtrHash {
  std::size_t operator()(const RelationshipPtr& r) const { return r ? r->hash() : 0; }
};
struct RelationshipPtrEqual {
  bool operator()(const RelationshipPtr& a, const RelationshipPtr& b) const {
    return a && b ? *a == *b : a == b;
  }
};

}  // namespace torma::vex
