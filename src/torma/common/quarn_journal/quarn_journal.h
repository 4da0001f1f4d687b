#pragma once
// The derivation log: the user-facing account of what was detected, added and removed while
// features were derived. `Template` is one event pattern with named fields and a priority,
// `QuarnEvents` the fixed catalogue of events, `QuarnJournal` the writer that records events
// with their values and renders them as one text ordered by priority, then by line text.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/json.h"

namespace torma::common {

// A message pattern in the replacement-field grammar of Python's str.format: "{name}" is the
// value given under that name, "{name:.2f}" formats it by a spec, "{{" and "}}" are literal
// braces. The values fill the fields by name; `Json` values render as Python's str() would.
class Template {
 public:
  // Refuses a pattern that is not a text with ValueError "template should be a string".
  explicit Template(const Json& template_text, std::optional<long long> priority = std::nullopt);

  // The pattern (a C++ keyword stands in the way of the plain name).
  const std::string& template_() const { return template_text_; }
  // Place of the message in the finished log: smaller first; absent when built without one.
  const std::optional<long long>& priority() const { return priority_; }

  // The field names in order of appearance, one per field (repeats kept), empty names left
  // out; a field's name is the part before its conversion or format spec.
  std::vector<std::string> required_arguments() const;

  // Tests the names of `kwargs` (an object, or null for none) against the required names:
  // ValueError "Missing arguments: %s" first, then "Unexpected arguments: %s" (names joined by
  // ","). The values are not looked at.
  void validate(const Json& kwargs) const;

  // validate(kwargs), then the pattern with every field filled. A value that its spec cannot
  // format raises the formatting error (ValueError or TypeError, as Python words it).
  std::string to_text(const Json& kwargs = Json::object()) const;

 private:
  std::string template_text_;
  std::optional<long long> priority_;
};

// The catalogue of events, built once at load and shared by every journal.
struct QuarnEvents {
  static const Template NUM_FEATURES_PROCESSED;
  static const Template TOTAL_NUM_FEATURES_EXPLORED;
  static const Template DETECTED_RELATIONSHIP_ONE_TO_ONE;
  static const Template DETECTED_RELATIONSHIP_ONE_TO_MANY;
  static const Template DETECTED_RELATIONSHIP_MIXED;
  static const Template TOTAL_NUM_FEATURES_GENERATED;
  // A configured table that none of the generated features derives from, and why.
  static const Template NO_FEATURE_FROM_DATASET;
  static const Template DETECTED_PROJECT_DATASET_SIZE_LIMIT;
  static const Template RELATIONSHIP_ADDED;
  static const Template RELATIONSHIP_DROPPED_FDW_COMPLEXITY;
  static const Template RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY;
  static const Template FEATURE_REMOVED_DATASET_SIZE;
  static const Template FEATURE_REMOVED_SUPERVISED;
  static const Template FEATURE_REMOVED_NON_INFORMATIVE;
  static const Template FEATURE_REMOVED_DUPLICATE;
  static const Template FEATURE_REMOVED_SINGLE_KEY_VALUE_COUNTS;
  static const Template FEATURE_REMOVED_DATE_DURATION_DUPLICATE;
  static const Template FEATURE_REMOVED_LATEST_DUPLICATE;
  static const Template FEATURE_REMOVED_TOO_SMALL_FDW;
};

// What `QuarnJournal::log` is handed as its event: normally a Template; any other value is
// refused there with the Python type of the value in the message.
class EventKey {
 public:
  EventKey(const Template& event) : event_(event) {}  // NOLINT: implicit by design
  EventKey(Json other) : other_(std::move(other)) {}  // NOLINT
  const std::optional<Template>& event() const { return event_; }
  const Json& other() const { return other_; }

 private:
  std::optional<Template> event_;
  Json other_;
};

class QuarnJournal {
 public:
  explicit QuarnJournal(std::optional<std::string> primary_table_name = std::nullopt);

  const std::optional<std::string>& primary_table_name() const { return primary_table_name_; }

  // Records one event with its values (an object of name to value). Refuses a key that is not
  // a Template (ValueError "event_key has unexpected type: <class '...'>") and names that do
  // not fit the template; nothing is recorded then.
  void log(const EventKey& event_key, const Json& kwargs = Json::object());

  // The log: one line per event (an event whose pattern holds a line feed fills two), sorted by
  // priority, then by line text in code-point order, joined by "\n"; "" when empty. Events
  // without a priority come after all others.
  std::string to_text() const;

  // The value to record: a text equal to the reserved primary-table name becomes the
  // journal's primary table name when it has one; everything else is kept as given.
  Json _sanitize_argument(const Json& arg) const;

  // The recorded events, in logging order.
  const std::vector<std::pair<Template, Json>>& events() const { return _events; }

 private:
  std::optional<std::string> primary_table_name_;
  std::vector<std::pair<Template, Json>> _events;
};

}  // namespace torma::common
