#pragma once
// Argument catalogs of tool classes: a dictionary schema of the keyword arguments a tool
// accepts. Each key names an argument (required unless marked optional, possibly with a
// default) and a checker for its value. A check refuses a missing required key, a key the
// catalog does not name and a value its checker refuses, with common::DataError naming the
// key ("fdw_meta: is required", "x: is not allowed", "bhg_meta: value is not Duration").
//
//   Catalog c{{Key("fdw_meta"), DurationType() | Null()},
//             {Key("bhg_meta").optional(), DurationType() | Null()}};
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/exceptions.h"
#include "torma/common/json.h"
#include "torma/vex/relational_schema/records/tool_interface.h"

namespace torma::pipeline {

using vex::ArgumentValue;
using vex::ToolArguments;

// One value's check.
class Checker {
 public:
  virtual ~Checker();
  // The value, possibly converted; common::DataError without a path when it is refused.
  virtual ArgumentValue check(const ArgumentValue& value) const = 0;
  // The reason `check` refuses the value for, when that is known without running it (as for
  // a check of the value's type), else null. Lets a choice of checks pass over those that do
  // not fit without raising an error for each.
  virtual const char* known_refusal(const ArgumentValue& value) const;
};
using CheckerPtr = std::shared_ptr<const Checker>;

CheckerPtr Any();
CheckerPtr Null();                      // "value should be None"
CheckerPtr DurationType();              // "value is not Duration"
CheckerPtr String(bool allow_blank = false);  // "value is not a string", "blank value is not allowed"
CheckerPtr Int(std::optional<long long> gte = std::nullopt,
               std::optional<long long> lte = std::nullopt);  // "value is not int"
CheckerPtr Float();                     // integers are accepted and become floats
CheckerPtr Bool();                      // "value should be True or False"
CheckerPtr Enum(std::vector<common::Json> variants);  // "value doesn't match any variant"
CheckerPtr List(CheckerPtr item, std::size_t min_length = 0);  // "value is not a list"
CheckerPtr Mapping();                   // "value is not a dict"
// The first alternative that accepts the value; else all their errors by position.
CheckerPtr Or(std::vector<CheckerPtr> alternatives);
CheckerPtr operator|(CheckerPtr a, CheckerPtr b);

class Key {
 public:
  explicit Key(std::string name) : name_(std::move(name)) {}
  Key& optional() {
    optional_ = true;
    return *this;
  }
  // Fills the converted result when the key is missing (the argument mapping is not changed).
  Key& with_default(ArgumentValue value) {
    default_ = std::move(value);
    return *this;
  }
  const std::string& name() const { return name_; }
  bool is_optional() const { return optional_; }
  const std::optional<ArgumentValue>& default_value() const { return default_; }

 private:
  std::string name_;
  bool optional_ = false;
  std::optional<ArgumentValue> default_;
};

class Catalog {
 public:
  using Entry = std::pair<Key, CheckerPtr>;
  Catalog() = default;
  Catalog(std::initializer_list<Entry> entries);

  // Adds the key, replacing a key of the same name in place.
  Catalog& add(Key key, CheckerPtr checker);
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // The converted arguments (defaults filled in); common::DataError for the first refusal:
  // the catalog's keys in order, then keys it does not name in argument order.
  ToolArguments check(const ToolArguments& arguments) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace torma::pipeline
