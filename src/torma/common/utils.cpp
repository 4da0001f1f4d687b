#include "torma/common/utils.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"
#include "torma/common/utf8.h"

namespace torma::common {

// ---- Spark SQL quoting ------------------------------------------------------------------

bool is_escaped_identifier(std::string_view text) {
  // The first part of a name that does not open with a backtick is plain, or missing.
  if (text.empty() || text.front() != '`') return false;
  const auto parts = spark_sql::split_attribute(text);
  return parts && std::all_of(parts->begin(), parts->end(),
                              [](const spark_sql::AttributePart& part) { return part.quoted; });
}

std::string sql_escape_string(std::string_view name) {
  if (is_escaped_identifier(name)) return std::string(name);
  return quote_doubling(name, '`');
}

std::string escape_single_quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\\u0000";
      continue;
    }
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string spark_string_literal(std::string_view text) { return "'" + escape_single_quote_string(text) + "'"; }

// ---- Relationships and null markers -------------------------------------------------------

bool is_collection_relationship(std::string_view rel_type) {
  return rel_type == Relationships::FK_COLLECTION_RELATION;
}

const std::vector<std::string> NULL_VALUES = {
    "#N/A", "#N/A N/A", "#NA",  "-1\\.#IND", "-1\\.#QNAN", "-NaN", "-nan", "1\\.#IND", "1\\.#QNAN",
    "<NA>", "N/A",      "NA",   "NULL",       "NaN",         "None", "n/a",  "nan",       "null"};

// ---- Hex-encoded name pieces ---------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode_piece(char kind, std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size() * 2 + 3);
  out += kind;
  out += '{';
  out += hex_encode_text(text);
  out += '}';
  return out;
}

}  // namespace

std::string hex_encode_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

std::string hex_encode_table_name(std::string_view text) { return encode_piece('t', text); }
std::string hex_encode_column_name(std::string_view text) { return encode_piece('c', text); }
std::string hex_encode_fdw_name(std::string_view text) { return encode_piece('f', text); }
std::string hex_encode_value_name(std::string_view text) { return encode_piece('v', text); }

std::string hex_decode_text(std::string_view hex) {
  if (hex.size() % 2 != 0)
    throw ValueError("non-hexadecimal number found in fromhex() arg: odd number of digits in '" +
                     std::string(hex) + "'");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0)
      throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                       std::to_string(high < 0 ? i : i + 1));
    out += static_cast<char>((high << 4) | low);
  }
  if (!is_valid_utf8(out)) throw ValueError("'utf-8' codec can't decode bytes: " + std::string(hex));
  return out;
}

std::string hex_decode_name(std::string_view piece) {
  if (piece.empty()) return {};
  bool shaped = piece.size() >= 4 && (piece[0] == 't' || piece[0] == 'c' || piece[0] == 'f' ||
                                      piece[0] == 'v') &&
                piece[1] == '{' && piece.back() == '}';
  if (!shaped) throw ValueError("not an encoded name piece: '" + std::string(piece) + "'");
  return hex_decode_text(piece.substr(2, piece.size() - 3));
}

std::string remove_fdw_component(std::string_view safe_name, bool remove_trailing_space) {
  std::string name(safe_name);
  for (std::size_t start = name.find("f{"); start != std::string::npos;
       start = name.find("f{", start + 1)) {
    std::size_t close = name.find('}', start + 2);
    if (close == std::string::npos) break;
    if (close == start + 2) continue;  // "f{}" is no piece
    std::size_t end = close + 1;
    if (start > 0 && name[start - 1] == '(' && end < name.size() && name[end] == ')') {
      // A piece alone in parentheses, " (f{...})", goes with its parentheses and blank.
      --start;
      ++end;
      if (start > 0 && name[start - 1] == ' ') --start;
    } else if (end < name.size() && name[end] == ' ') {
      ++end;
    } else if (start > 0 && name[start - 1] == ' ') {
      --start;
    }
    name.erase(start, end - start);
    break;
  }
  if (remove_trailing_space)
    while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// ---- Class ancestry ------------------------------------------------------------------------

bool ClassAncestry::is_a(std::string_view ancestor) const {
  if (name == ancestor) return true;
  return std::find(bases.begin(), bases.end(), ancestor) != bases.end();
}

std::vector<std::string> subclasses(const std::vector<ClassAncestry>& classes,
                                    std::string_view base,
                                    const std::vector<std::string>& excluding) {
  std::set<std::string> found;
  for (const auto& cls : classes) {
    if (cls.name == base || !cls.is_a(base)) continue;
    bool excluded = std::any_of(excluding.begin(), excluding.end(),
                                [&](const std::string& ex) { return cls.is_a(ex); });
    if (!excluded) found.insert(cls.name);
  }
  return {found.begin(), found.end()};
}

// ---- Unique ids and machine facts ----------------------------------------------------------

namespace {

struct IdState {
  std::mutex mutex;
  pid_t pid = -1;
  std::array<unsigned char, 5> random{};
  std::uint32_t counter = 0;
};

IdState& id_state() {
  static IdState state;
  return state;
}

}  // namespace

std::string object_id() {
  auto& state = id_state();
  std::array<unsigned char, 12> bytes{};
  {
    std::lock_guard lock(state.mutex);
    if (state.pid != getpid()) {
      // A new process (or a forked child) takes new random bytes, so ids never repeat across
      // processes that share the counter's history.
      std::random_device device;
      for (auto& b : state.random) b = static_cast<unsigned char>(device() & 0xff);
      state.counter = device() & 0xffffff;
      state.pid = getpid();
    }
    state.counter = (state.counter + 1) & 0xffffff;
    auto seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    bytes[0] = seconds >> 24;
    bytes[1] = seconds >> 16;
    bytes[2] = seconds >> 8;
    bytes[3] = seconds;
    std::copy(state.random.begin(), state.random.end(), bytes.begin() + 4);
    bytes[9] = state.counter >> 16;
    bytes[10] = state.counter >> 8;
    bytes[11] = state.counter;
  }
  return hex_encode_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string object_id_from_text(std::string_view text) {
  bool valid = text.size() == 24 &&
               std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
  if (!valid)
    throw ValueError("'" + std::string(text) +
                     "' is not a valid ObjectId, it must be a 12-byte input or a 24-character hex "
                     "string");
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned int hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

std::size_t parallel_parts(std::size_t work, std::size_t grain) {
  return std::clamp<std::size_t>(work / std::max<std::size_t>(grain, 1), 1, static_cast<std::size_t>(cpu_count()));
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (parts == 1) return part(0);
  std::vector<std::future<void>> running;
  running.reserve(parts);
  for (std::size_t i = 0; i < parts; ++i) running.push_back(std::async(std::launch::async, part, i));
  for (auto& done : running) done.get();
}

// ---- Profiling metadata and date formats -------------------------------------------------

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr std::string_view kVersionMark = "v2";

const Json& required_key(const Json& mapping, const char* key) {
  auto found = mapping.find(key);
  if (found == mapping.end()) throw KeyError(std::string("'") + key + "'");
  return *found;
}

}  // namespace

bool is_feature_a_date(const Json& entry) {
  if (!entry.is_string()) return false;
  std::string_view text = entry.get_ref<const std::string&>();
  if (starts_with(text, QVVarTypes::V_DATE)) return true;
  return starts_with(text, kVersionMark) &&
         starts_with(text.substr(kVersionMark.size()), QVVarTypes::V_DATE);
}

Json get_table_metadata(const Json& eda_metadata, std::string_view table) {
  if (eda_metadata.is_null()) return nullptr;
  if (!eda_metadata.is_object())
    throw TypeError("EDA metadata must be a mapping from table name to metadata");
  auto found = eda_metadata.find(std::string(table));
  if (found == eda_metadata.end()) return nullptr;
  return *found;
}

Json get_eda_types_from_metadata_exclude_dates(const Json& table_metadata) {
  if (!table_metadata.is_object()) throw TypeError("EDA metadata of a table must be a mapping");
  const Json& columns = required_key(table_metadata, "columns");
  const Json& var_types = required_key(table_metadata, "var_types");
  if (!columns.is_array() || !var_types.is_array())
    throw TypeError("EDA metadata \"columns\" and \"var_types\" must be lists");
  static const Json kNoConversions = Json::object();
  const Json* conversions = &kNoConversions;
  if (auto found = table_metadata.find("typeConvert");
      found != table_metadata.end() && found->is_object())
    conversions = &*found;

  Json types = Json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].is_object()) throw TypeError("EDA metadata column entries must be mappings");
    const Json& name = required_key(columns[i], std::string(FeatureListColumnEnum::name).c_str());
    if (!name.is_string()) throw TypeError("EDA metadata column names must be texts");
    if (i >= var_types.size()) throw IndexError("list index out of range");
    const std::string& column = name.get_ref<const std::string&>();
    auto conversion = conversions->find(column);
    if (conversion != conversions->end() && is_feature_a_date(*conversion)) continue;
    types[column] = var_types[i];
  }
  return types;
}

namespace {

// The name a "columns" entry gives: {"name": ...} mappings, or sequences whose second element
// is the name; null when it gives no text.
const Json* column_entry_name(const Json& entry) {
  const Json* name = nullptr;
  if (entry.is_object()) {
    if (auto found = entry.find(std::string(FeatureListColumnEnum::name)); found != entry.end()) name = &*found;
  } else if (entry.is_array() && entry.size() > 1) {
    name = &entry[1];
  }
  return name && name->is_string() ? name : nullptr;
}

}  // namespace

std::vector<std::string> declared_column_names(const Json& table_metadata) {
  std::vector<std::string> names;
  if (!table_metadata.is_object()) return names;
  const auto columns = table_metadata.find("columns");
  if (columns == table_metadata.end() || !columns->is_array()) return names;
  for (const auto& entry : *columns)
    if (const Json* name = column_entry_name(entry)) names.push_back(name->get<std::string>());
  return names;
}

std::map<std::string, std::string> declared_column_kinds(const Json& table_metadata) {
  std::map<std::string, std::string> kinds;
  if (!table_metadata.is_object()) return kinds;
  const auto columns = table_metadata.find("columns");
  const auto var_types = table_metadata.find("var_types");
  if (columns == table_metadata.end() || var_types == table_metadata.end() || !columns->is_array() ||
      !var_types->is_array())
    return kinds;
  const auto conversions = table_metadata.find("typeConvert");
  const bool has_conversions = conversions != table_metadata.end() && conversions->is_object();
  for (std::size_t i = 0; i < columns->size() && i < var_types->size(); ++i) {
    const Json* name = column_entry_name((*columns)[i]);
    const Json& code = (*var_types)[i];
    if (!name || !code.is_string()) continue;
    const std::string& column = name->get_ref<const std::string&>();
    if (has_conversions) {
      if (auto conversion = conversions->find(column);
          conversion != conversions->end() && is_feature_a_date(*conversion))
        continue;
    }
    kinds[column] = code.get<std::string>();
  }
  return kinds;
}

std::vector<std::pair<std::string, std::string>> declared_date_formats(const Json& table_metadata) {
  std::vector<std::pair<std::string, std::string>> formats;
  if (!table_metadata.is_object()) return formats;
  const auto conversions = table_metadata.find("typeConvert");
  if (conversions == table_metadata.end() || !conversions->is_object()) return formats;
  for (const auto& [column, entry] : conversions->items()) {
    if (is_feature_a_date(entry)) formats.emplace_back(column, entry.get<std::string>());
  }
  return formats;
}

std::string convert_date_format(std::string_view cutoff_format) {
  if (starts_with(cutoff_format, kVersionMark) &&
      starts_with(cutoff_format.substr(kVersionMark.size()), "%"))
    return std::string(cutoff_format.substr(kVersionMark.size()));
  std::string_view format = cutoff_format;
  for (std::string_view fraction : {".%f", ".%fZ"})
    if (ends_with(format, fraction)) format.remove_suffix(fraction.size());
  return std::string(format);
}

// ---- Engine session defaults ----------------------------------------------------------------

Json get_spark_config(std::string_view /*master*/) {
  // Every session computes in UTC; the rest is the engine's own default.
  Json config = Json::object();
  config["spark.sql.session.timeZone"] = "UTC";
  return config;
}

}  // namespace torma::common
