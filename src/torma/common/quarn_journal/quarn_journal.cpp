#include "torma/common/quarn_journal/quarn_journal.h"

#include "torma/common/strings.h"
#include "torma/common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::common {
namespace {

// One run of a pattern: literal text, then optionally one replacement field.
struct Piece {
  std::string literal;
  bool has_field = false;
  std::string name;
  char conversion = 0;
  std::string spec;
};

// Splits a pattern the way Python's str.format reads it, with Python's error texts.
std::vector<Piece> parse_pattern(const std::string& s) {
  std::vector<Piece> pieces;
  Piece current;
  const size_t n = s.size();
  size_t pos = 0;
  while (pos < n) {
    const char c = s[pos];
    if (c == '}') {
      if (pos + 1 < n && s[pos + 1] == '}') {
        current.literal += '}';
        pos += 2;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    }
    if (c != '{') {
      current.literal += c;
      ++pos;
      continue;
    }
    if (pos + 1 < n && s[pos + 1] == '{') {
      current.literal += '{';
      pos += 2;
      continue;
    }
    if (pos + 1 == n) throw ValueError("Single '{' encountered in format string");
    // The field runs to the brace that closes it; braces inside a spec nest.
    size_t end = pos + 1;
    int depth = 1;
    for (; end < n; ++end) {
      if (s[end] == '{') {
        ++depth;
      } else if (s[end] == '}' && --depth == 0) {
        break;
      }
    }
    if (end == n) throw ValueError("expected '}' before end of string");
    const std::string field = s.substr(pos + 1, end - pos - 1);
    pos = end + 1;

    size_t i = 0;
    while (i < field.size() && field[i] != '!' && field[i] != ':') {
      if (field[i] == '[') {
        while (i < field.size() && field[i] != ']') ++i;
        if (i == field.size()) break;
      }
      ++i;
    }
    current.has_field = true;
    current.name = field.substr(0, i);
    if (i < field.size() && field[i] == '!') {
      if (i + 1 >= field.size()) {
        throw ValueError("end of string while looking for conversion specifier");
      }
      current.conversion = field[i + 1];
      i += 2;
      if (i < field.size() && field[i] != ':') {
        throw ValueError("expected ':' after conversion specifier");
      }
    }
    if (i < field.size() && field[i] == ':') current.spec = field.substr(i + 1);
    pieces.push_back(std::move(current));
    current = Piece();
  }
  if (!current.literal.empty()) pieces.push_back(std::move(current));
  return pieces;
}


// The parsed form of a Python format spec: [[fill]align][sign][#][0][width][,|_][.prec][type].
struct Spec {
  std::string fill = " ";
  char align = 0;
  char sign = 0;
  bool alternate = false;
  bool zero = false;
  long width = -1;
  char grouping = 0;
  long precision = -1;
  char type = 0;
};

Spec parse_spec(const std::string& text, const std::string& type_name) {
  Spec spec;
  size_t i = 0;
  const size_t n = text.size();
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // A fill character may be any code point; it is followed by an alignment.
  size_t fill_len = 1;
  if (n > 0) {
    size_t next = 0;
    if (decode_utf8(text, next) >= 0) fill_len = next;
  }
  if (n > fill_len && is_align(text[fill_len])) {
    spec.fill = text.substr(0, fill_len);
    spec.align = text[fill_len];
    i = fill_len + 1;
  } else if (n > 0 && is_align(text[0])) {
    spec.align = text[0];
    i = 1;
  }
  if (i < n && (text[i] == '+' || text[i] == '-' || text[i] == ' ')) spec.sign = text[i++];
  if (i < n && text[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  if (i < n && text[i] == '0') {
    spec.zero = true;
    ++i;
  }
  auto read_number = [&](long& out) {
    size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > start) out = std::stol(text.substr(start, i - start));
    return i > start;
  };
  read_number(spec.width);
  if (i < n && (text[i] == ',' || text[i] == '_')) spec.grouping = text[i++];
  if (i < n && text[i] == '.') {
    ++i;
    if (!read_number(spec.precision)) throw ValueError("Format specifier missing precision");
  }
  if (i < n) spec.type = text[i++];
  if (i < n) {
    throw ValueError("Invalid format specifier '" + text + "' for object of type '" + type_name +
                     "'");
  }
  if (spec.zero && spec.align == 0) {
    spec.fill = "0";
    spec.align = '=';
  }
  return spec;
}

std::string pad(const std::string& sign, const std::string& body, const Spec& spec,
                char default_align) {
  const char align = spec.align ? spec.align : default_align;
  const long length = static_cast<long>(utf8_length(sign) + utf8_length(body));
  if (spec.width <= length) return sign + body;
  const long missing = spec.width - length;
  auto fill = [&](long count) {
    std::string out;
    for (long k = 0; k < count; ++k) out += spec.fill;
    return out;
  };
  switch (align) {
    case '<': return sign + body + fill(missing);
    case '^': return fill(missing / 2) + sign + body + fill(missing - missing / 2);
    case '=': return sign + fill(missing) + body;
    default: return fill(missing) + sign + body;
  }
}

// Inserts the grouping character every three digits of the integer part of `digits`.
std::string group_digits(const std::string& digits, char grouping) {
  if (!grouping) return digits;
  size_t int_end = 0;
  while (int_end < digits.size() && digits[int_end] >= '0' && digits[int_end] <= '9') ++int_end;
  std::string out;
  for (size_t k = 0; k < int_end; ++k) {
    if (k > 0 && (int_end - k) % 3 == 0) out += grouping;
    out += digits[k];
  }
  return out + digits.substr(int_end);
}

std::string format_string_value(const std::string& value, const Spec& spec) {
  if (spec.type && spec.type != 's') {
    throw ValueError(fmt::format("Unknown format code '{}' for object of type 'str'", spec.type));
  }
  if (spec.sign) throw ValueError("Sign not allowed in string format specifier");
  if (spec.alternate) throw ValueError("Alternate form (#) not allowed in string format specifier");
  if (spec.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
  if (spec.grouping) throw ValueError(fmt::format("Cannot specify '{}' with 's'.", spec.grouping));
  std::string body = value;
  if (spec.precision >= 0) {
    size_t count = 0;
    size_t k = 0;
    for (; k < body.size(); ++k) {
      if ((static_cast<unsigned char>(body[k]) & 0xC0) != 0x80) {
        if (count == static_cast<size_t>(spec.precision)) break;
        ++count;
      }
    }
    body.resize(k);
  }
  return pad("", body, spec, '<');
}

std::string format_float_value(double value, const Spec& spec) {
  const std::string sign = std::signbit(value) && !std::isnan(value)
                               ? "-"
                               : (spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "");
  const double magnitude = std::fabs(value);
  std::string body;
  const char type = spec.type;
  if (std::isinf(magnitude) || std::isnan(magnitude)) {
    body = std::isnan(magnitude) ? "nan" : "inf";
    if (type == 'F' || type == 'E' || type == 'G') {
      std::transform(body.begin(), body.end(), body.begin(), ::toupper);
    }
    if (type == '%') body += '%';
    return pad(sign, body, spec, '>');
  }
  const int precision = spec.precision >= 0 ? static_cast<int>(spec.precision) : 6;
  switch (type) {
    case 'f':
    case 'F': body = fmt::format("{:.{}f}", magnitude, precision); break;
    case 'e': body = fmt::format("{:.{}e}", magnitude, precision); break;
    case 'E': body = fmt::format("{:.{}E}", magnitude, precision); break;
    case 'g': body = fmt::format("{:.{}g}", magnitude, std::max(precision, 1)); break;
    case 'G': body = fmt::format("{:.{}G}", magnitude, std::max(precision, 1)); break;
    case '%': body = fmt::format("{:.{}f}", magnitude * 100.0, precision) + "%"; break;
    case 0:
      body = spec.precision >= 0 ? fmt::format("{:.{}g}", magnitude, std::max(precision, 1))
                                 : pyrepr(Json(magnitude));
      break;
    default:
      throw ValueError(
          fmt::format("Unknown format code '{}' for object of type 'float'", type));
  }
  return pad(sign, group_digits(body, spec.grouping), spec, '>');
}

std::string format_int_value(long double value, bool negative, unsigned long long magnitude,
                             const Spec& spec) {
  const char type = spec.type;
  if (type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' ||
      type == '%') {
    return format_float_value(static_cast<double>(value), spec);
  }
  if (spec.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
  std::string body;
  std::string prefix;
  switch (type) {
    case 0:
    case 'd':
    case 'n': body = std::to_string(magnitude); break;
    case 'x': body = fmt::format("{:x}", magnitude); prefix = "0x"; break;
    case 'X': body = fmt::format("{:X}", magnitude); prefix = "0X"; break;
    case 'o': body = fmt::format("{:o}", magnitude); prefix = "0o"; break;
    case 'b': body = fmt::format("{:b}", magnitude); prefix = "0b"; break;
    default:
      throw ValueError(fmt::format("Unknown format code '{}' for object of type 'int'", type));
  }
  std::string sign = negative ? "-" : (spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "");
  if (spec.alternate) sign += prefix;
  return pad(sign, group_digits(body, spec.grouping), spec, '>');
}

// format(value, spec) as Python computes it for the value kinds a Json can hold.
std::string format_value(const Json& value, const std::string& spec_text) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (spec_text.empty()) return text;
    return format_string_value(text, parse_spec(spec_text, "str"));
  }
  if (spec_text.empty()) return pystr(value);
  if (value.is_number_float()) {
    return format_float_value(value.get<double>(), parse_spec(spec_text, "float"));
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<unsigned long long>();
    return format_int_value(static_cast<long double>(v), false, v, parse_spec(spec_text, "int"));
  }
  if (value.is_number_integer() || value.is_boolean()) {
    const long long v = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<long long>();
    const unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    return format_int_value(static_cast<long double>(v), v < 0, magnitude,
                            parse_spec(spec_text, value.is_boolean() ? "bool" : "int"));
  }
  throw TypeError("unsupported format string passed to " + py_type_name(value) + ".__format__");
}

}  // namespace

Template::Template(const Json& template_text, std::optional<long long> priority)
    : priority_(priority) {
  if (!template_text.is_string()) throw ValueError("template should be a string");
  template_text_ = template_text.get<std::string>();
}

std::vector<std::string> Template::required_arguments() const {
  std::vector<std::string> names;
  for (const Piece& piece : parse_pattern(template_text_)) {
    if (piece.has_field && !piece.name.empty()) names.push_back(piece.name);
  }
  return names;
}

void Template::validate(const Json& kwargs) const {
  if (!kwargs.is_null() && !kwargs.is_object()) {
    throw TypeError("keyword values must be a mapping, not " + py_type_name(kwargs));
  }
  const std::vector<std::string> required = required_arguments();
  const std::set<std::string> required_set(required.begin(), required.end());
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!kwargs.contains(name) &&
        std::find(missing.begin(), missing.end(), name) == missing.end()) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) throw ValueError("Missing arguments: " + join_texts(missing, ","));
  std::vector<std::string> unexpected;
  if (kwargs.is_object()) {
    for (const auto& item : kwargs.items()) {
      if (!required_set.count(item.key())) unexpected.push_back(item.key());
    }
  }
  if (!unexpected.empty()) throw ValueError("Unexpected arguments: " + join_texts(unexpected, ","));
}

std::string Template::to_text(const Json& kwargs) const {
  validate(kwargs);
  std::string out;
  for (const Piece& piece : parse_pattern(template_text_)) {
    out += piece.literal;
    if (!piece.has_field) continue;
    const std::string& name = piece.name;
    // An empty or numeric name is a positional field: there are no positional values.
    if (name.empty() || std::all_of(name.begin(), name.end(), ::isdigit)) {
      throw IndexError("Replacement index " + (name.empty() ? std::string("0") : name) +
                       " out of range for positional args tuple");
    }
    // A name with an attribute or index part looks up its first part only.
    const std::string head = name.substr(0, name.find_first_of(".["));
    if (head != name || !kwargs.contains(name)) throw KeyError("'" + head + "'");
    Json value = kwargs.at(name);
    switch (piece.conversion) {
      case 0: break;
      case 's': value = pystr(value); break;
      case 'r':
      case 'a': value = pyrepr(value); break;
      default:
        throw ValueError(fmt::format("Unknown conversion specifier {}", piece.conversion));
    }
    out += format_value(value, piece.spec);
  }
  return out;
}

const Template QuarnEvents::NUM_FEATURES_PROCESSED(
    "Number of original features processed in dataset {dataset_name}: {num_features}", 0);
const Template QuarnEvents::TOTAL_NUM_FEATURES_EXPLORED(
    "Total number of feature explored: {num_features}", 1);
const Template QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_ONE(
    "Dataset {dataset_1} has a one-to-one relationship with {dataset_2}", 1);
const Template QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_MANY(
    "Dataset {dataset_1} has a one-to-many relationship with {dataset_2}", 1);
const Template QuarnEvents::DETECTED_RELATIONSHIP_MIXED(
    "Dataset {dataset_1} has an ambiguous relationship with {dataset_2}. Both direct lookup and "
    "aggregation will be applied",
    1);
const Template QuarnEvents::TOTAL_NUM_FEATURES_GENERATED(
    "Total number of feature generated: {num_features}", 2);
const Template QuarnEvents::NO_FEATURE_FROM_DATASET(
    "No feature was derived from dataset {dataset_name}: {reason}", 2);
const Template QuarnEvents::DETECTED_PROJECT_DATASET_SIZE_LIMIT(
    "Estimated initial project dataset size is {initial_size_mb:.2f} MB. Maximum project dataset "
    "size after quarn is {size_limit_mb:.2f} MB",
    3);
const Template QuarnEvents::RELATIONSHIP_ADDED(
    "Relationship {dataset_1}[{join_keys_1}], {dataset_2}[{join_keys_2}] added to explore more "
    "features",
    3);
const Template QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY(
    "Feature derivation window {fdw_str} from relationship {dataset_1}[{join_keys_1}], "
    "{dataset_2}[{join_keys_2}] was removed because it was too large to derive features.",
    3);
const Template QuarnEvents::RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY(
    "Feature derivation window {original_fdw_str} from relationship {dataset_1}[{join_keys_1}], "
    "{dataset_2}[{join_keys_2}] was removed because it was too large to derive features.\n"
    "However, features have been successfully derived using a smaller feature derivation window "
    "of {sub_fdw_str}.",
    3);
const Template QuarnEvents::FEATURE_REMOVED_DATASET_SIZE(
    "Feature {feature_name} was removed because of dataset size constraint (estimated size of "
    "feature is {size_mb:.2f} MB)",
    4);
const Template QuarnEvents::FEATURE_REMOVED_SUPERVISED(
    "Feature {feature_name} was removed during supervised column culling", 5);
const Template QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE(
    "Feature {feature_name} was removed because it is not informative", 6);
const Template QuarnEvents::FEATURE_REMOVED_DUPLICATE(
    "Feature {feature_name} was removed because it is a duplicate of {feature_retained}", 6);
const Template QuarnEvents::FEATURE_REMOVED_SINGLE_KEY_VALUE_COUNTS(
    "Feature {feature_name} was removed because it is redundant with row count features", 6);
const Template QuarnEvents::FEATURE_REMOVED_DATE_DURATION_DUPLICATE(
    "Feature {feature_name} was removed because it is redundant with date duration features", 6);
const Template QuarnEvents::FEATURE_REMOVED_LATEST_DUPLICATE(
    "Feature {feature_name} was removed because it is redundant with {feature_retained}", 6);
const Template QuarnEvents::FEATURE_REMOVED_TOO_SMALL_FDW(
    "Feature {feature_name} was removed because it is derived from a too small feature "
    "derivation window",
    6);

QuarnJournal::QuarnJournal(std::optional<std::string> primary_table_name)
    : primary_table_name_(std::move(primary_table_name)) {}

Json QuarnJournal::_sanitize_argument(const Json& arg) const {
  if (primary_table_name_ && arg.is_string() &&
      arg.get_ref<const std::string&>() == QVTormaSpecial::TORMA_PRIMARY_TABLE) {
    return *primary_table_name_;
  }
  return arg;
}

void QuarnJournal::log(const EventKey& event_key, const Json& kwargs) {
  if (!event_key.event()) {
    throw ValueError("event_key has unexpected type: <class '" + py_type_name(event_key.other()) +
                     "'>");
  }
  const Template& event = *event_key.event();
  Json values = Json::object();
  if (kwargs.is_object()) {
    for (const auto& item : kwargs.items()) values[item.key()] = _sanitize_argument(item.value());
  } else if (!kwargs.is_null()) {
    throw TypeError("keyword values must be a mapping, not " + py_type_name(kwargs));
  }
  event.validate(values);
  _events.emplace_back(event, std::move(values));
}

std::string QuarnJournal::to_text() const {
  // (no priority, priority, line): events without a priority sort after all others.
  std::vector<std::tuple<bool, long long, std::string>> lines;
  lines.reserve(_events.size());
  for (const auto& [event, values] : _events) {
    lines.emplace_back(!event.priority().has_value(), event.priority().value_or(0),
                       event.to_text(values));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += std::get<2>(lines[k]);
  }
  return out;
}

}  // namespace torma::common
