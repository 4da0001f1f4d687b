#pragma once
// Join: how a column was carried over from another table.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torma/common/json.h"

namespace torma::vex {

class CloneMemo;

// A sequence of key column names. Several records may hold the same list (candidate
// generation hands one list to several joins and later removes a key from it in place), so
// the list is shared, not copied.
using KeyList = std::shared_ptr<std::vector<std::string>>;
KeyList make_keys(std::vector<std::string> keys);
// The list's text form, as Python prints a list of texts: "['a', 'b']".
std::string keys_repr(const KeyList& keys);

class Join {
 public:
  // "Definition of a join". Stores the values as given: no copy, conversion or check.
  Join(std::string table_name, KeyList left_keys, KeyList right_keys,
       std::optional<std::string> join_type = std::string("left"),
       std::optional<std::string> alias = std::nullopt);
  Join(std::string table_name, std::vector<std::string> left_keys,
       std::vector<std::string> right_keys,
       std::optional<std::string> join_type = std::string("left"),
       std::optional<std::string> alias = std::nullopt);

  std::string table_name;
  KeyList left_keys;
  KeyList right_keys;
  std::optional<std::string> join_type;
  std::optional<std::string> alias;

  // Identity over (table_name, text of left_keys, text of right_keys, join_type, text of
  // alias), computed from the current values.
  std::size_t hash() const;
  friend bool operator==(const Join& a, const Join& b);
  friend bool operator!=(const Join& a, const Join& b) { return !(a == b); }

  // "Join {...}" with the dict form's text.
  std::string repr() const;

  // {"table_name", "left_keys", "right_keys", "join_type", "alias"} through JoinDict.
  common::Json to_dict() const;
  // With validate_schema, JoinDict.check(data) first (its result unused); then the five keys
  // are read from data itself, each required, values as they are.
  static std::shared_ptr<Join> from_dict(const common::Json& data, bool validate_schema = true);

  std::shared_ptr<Join> clone(CloneMemo& memo) const;

 private:
  std::vector<std::string> identity() const;
};
using JoinPtr = std::shared_ptr<Join>;

// Hash and equality of shared joins by their identity (for sets of distinct joins).
struct JoinPtrHash {
  std::size_t operator()(const JoinPtr& j) const { return j ? j->hash() : 0; }
};
struct JoinPtrEqual {
  bool operator()(const JoinPtr& a, const JoinPtr& b) const {
    return a && b ? *a == *b : a == b;
  }
};

}  // namespace torma::vex
