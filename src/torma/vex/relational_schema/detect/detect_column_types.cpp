#include "torma/vex/relational_schema/detect/detect_column_types.h"

#include <cmath>
#include <map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/logging.h"
#include "torma/common/pynum.h"
#include "torma/common/utils.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/detect/detect_support.h"

namespace torma::vex {

using common::Json;
using common::QVTormaSpecial;
using common::QVTormaType;
using engine::DType;
using engine::Series;
using engine::Value;

Series replace_null_values(const Series& data) {
  if (data.dtype() != DType::OBJECT) return data;
  std::vector<Value> values;
  values.reserve(data.size());
  for (const Value& v : data.object_values()) {
    if (v.is_missing()) {
      values.emplace_back();
      continue;
    }
    std::string text = v.kind() == Value::Kind::STRING ? v.as_string() : engine::py_str(v);
    if (is_null_text(text)) values.emplace_back();
    else values.emplace_back(std::move(text));
  }
  return Series::object(data.name(), std::move(values));
}

namespace {

// ---- Language of a text column ------------------------------------------------------------

const char* script_language(char32_t cp) {
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0x24F))
    return "en";
  if (cp >= 0x370 && cp <= 0x3FF) return "el";
  if (cp >= 0x400 && cp <= 0x4FF) return "ru";
  if (cp >= 0x590 && cp <= 0x5FF) return "he";
  if (cp >= 0x600 && cp <= 0x6FF) return "ar";
  if (cp >= 0xE00 && cp <= 0xE7F) return "th";
  if (cp >= 0x3040 && cp <= 0x30FF) return "ja";
  if (cp >= 0xAC00 && cp <= 0xD7AF) return "ko";
  if (cp >= 0x4E00 && cp <= 0x9FFF) return "zh";
  return nullptr;
}

}  // namespace

Json detect_column_language(const Series& values) {
  // A bounded look: the script of the first letters is what decides.
  constexpr std::size_t MAX_VALUES = 1000;
  std::map<std::string, std::size_t> letters;
  std::size_t looked = 0;
  for (std::size_t row = 0; row < values.size() && looked < MAX_VALUES; ++row) {
    if (values.is_missing(row)) continue;
    ++looked;
    const std::string text = cell_text(values, row);
    for (std::size_t i = 0; i < text.size();)
      if (const char* language = script_language(next_code_point(text, i))) ++letters[language];
  }
  if (letters.empty()) return nullptr;
  auto best = letters.begin();
  for (auto it = letters.begin(); it != letters.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

namespace {

// ---- The value tests ------------------------------------------------------------------------

enum class Conversion { OK, INVALID };

// Whether pandas would hold these values as numbers (a numeric Series) rather than as general
// objects: all integers and floats (missing allowed), or all booleans without missing values.
bool holds_numbers(const std::vector<Value>& values) {
  bool any_number = false, any_bool = false, any_missing = false, other = false;
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::INT: any_number = true; break;
      case Value::Kind::FLOAT: any_number = true; break;
      case Value::Kind::BOOL: any_bool = true; break;
      case Value::Kind::NONE: any_missing = true; break;
      default: other = true; break;
    }
  }
  if (other) return false;
  if (any_bool) return !any_number && !any_missing;
  return any_number;
}

// The map rule's test: do the values of the mappings, after null replacement, read as
// numbers?
Conversion map_values_as_doubles(const std::vector<Value>& values) {
  if (holds_numbers(values)) return Conversion::OK;
  for (const Value& v : values) {
    if (v.is_missing()) continue;
    const std::string text = v.kind() == Value::Kind::STRING ? v.as_string() : engine::py_str(v);
    if (is_null_text(text)) continue;
    if (!common::try_py_float(text)) return Conversion::INVALID;
  }
  return Conversion::OK;
}

// Python's int() of a value as numpy's astype(int64) applies it; false when it is no integer
// or does not fit in 64 bits (an oversized integer is taken as not integral, so the column is
// kept as decimal numbers instead of failing).
bool value_is_int64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::BOOL:
    case Value::Kind::INT: return true;
    case Value::Kind::FLOAT: {
      const double d = v.as_float();
      return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
    }
    case Value::Kind::STRING:
      return common::parse_py_int(v.as_string()).status == common::PyIntStatus::Ok;
    case Value::Kind::BYTES:
      return common::parse_py_int(v.as_bytes().data).status == common::PyIntStatus::Ok;
    case Value::Kind::DECIMAL: {
      const auto d = common::try_py_float(v.as_decimal().text);
      return d && std::isfinite(*d) && std::fabs(*d) < 9223372036854775808.0;
    }
    default:
      throw common::TypeError("int() argument must be a string, a bytes-like object or a real "
                              "number, not '" + std::string(v.kind() == Value::Kind::LIST ? "list" : "dict") + "'");
  }
}

enum class TextOutcome { CATEGORICAL, NUMERIC, INTEGER };

// The text rule: null markers out, then doubles, then (where a number was read) 64-bit
// integers. A column in which no value reads as a number at all (every value missing, blank
// or a null marker, or no rows) stays categorical: nothing shows it to be numeric.
TextOutcome text_rule(const Series& column) {
  const Series replaced = replace_null_values(column);
  if (replaced.dtype() != DType::OBJECT) {
    if (replaced.size() == 0) return TextOutcome::CATEGORICAL;
    switch (replaced.dtype()) {
      case DType::BOOL:
      case DType::INT64: return TextOutcome::INTEGER;
      case DType::FLOAT64: {
        bool any = false;
        for (const double d : replaced.float64_values()) any = any || !std::isnan(d);
        return any ? TextOutcome::INTEGER : TextOutcome::CATEGORICAL;
      }
      default: return TextOutcome::CATEGORICAL;
    }
  }
  const auto& converted = replaced.object_values();
  std::vector<std::size_t> numbers;
  for (std::size_t row = 0; row < converted.size(); ++row) {
    const Value& v = converted[row];
    if (v.is_missing()) continue;
    const auto d = common::try_py_float(v.as_string());
    if (!d) return TextOutcome::CATEGORICAL;
    if (!std::isnan(*d)) numbers.push_back(row);
  }
  if (numbers.empty()) return TextOutcome::CATEGORICAL;
  const auto& original = column.object_values();
  for (const std::size_t row : numbers)
    if (!value_is_int64(original[row])) return TextOutcome::NUMERIC;
  return TextOutcome::INTEGER;
}

// The map rule, on the first 100 non-missing values.
std::string map_rule(const Series& column, bool is_struct) {
  std::vector<Value> values;
  std::size_t taken = 0;
  for (std::size_t row = 0; row < column.size() && taken < 100; ++row) {
    if (column.is_missing(row)) continue;
    ++taken;
    const Value v = column.at(row);
    for (const auto& [key, value] : v.as_map()) values.push_back(value);
  }
  // A column without any value shows nothing of its contents: it keeps the general type.
  if (taken == 0)
    return std::string(is_struct ? QVTormaType::STRUCT_MAP_OF_STRING : QVTormaType::MAP_OF_STRING);
  if (map_values_as_doubles(values) == Conversion::OK)
    return std::string(is_struct ? QVTormaType::STRUCT_MAP_OF_DOUBLE : QVTormaType::LEVEL_COUNTS);
  return std::string(is_struct ? QVTormaType::STRUCT_MAP_OF_STRING : QVTormaType::MAP_OF_STRING);
}

double largest_value_count(const ValueCodes& encoded) {
  if (encoded.distinct() == 0) return std::nan("");
  std::vector<std::int64_t> counts(encoded.distinct(), 0);
  std::int64_t best = 0;
  for (const std::int32_t c : encoded.codes)
    if (c >= 0) best = std::max(best, ++counts[c]);
  return static_cast<double>(best);
}

}  // namespace

DetectedDtype detect_dtype_for_keys(const engine::Frame& table_df, const std::string& table_name,
                                    std::int64_t row_count, const std::string& colname,
                                    const engine::DataType& spark_data_type,
                                    const std::set<std::string>& join_keys,
                                    const std::optional<std::vector<std::string>>& time_index,
                                    const Json& logging_extras, const Json& filtered_metadata) {
  const auto in_family = [&](std::string_view family) {
    return in_sql_family(family, spark_data_type);
  };
  // Struct values arrive as mappings of field name to value: they take the map rule.
  const bool is_struct = spark_data_type.type_name() == "StructType";
  std::string dtype(QVTormaType::UNKNOWN);
  Json metadata = Json::object();
  std::vector<std::string> casts;
  const Series& column = table_df[colname];

  std::optional<std::string> var_type;
  bool has_var_type = false;
  if (filtered_metadata.is_object()) {
    const auto found = filtered_metadata.find("var_types");
    if (found != filtered_metadata.end() && !found->is_null()) {
      has_var_type = true;
      var_type = found->is_string() ? found->get<std::string>() : found->dump();
    }
  }
  const auto code_is = [&](std::string_view code) { return has_var_type && *var_type == code; };

  // Binary values already arrive as byte strings in the frame, so no conversion is needed.

  std::optional<std::string> date_format;
  std::optional<std::int64_t> nunique;
  // The column's values are encoded once, on first need, for every count taken below.
  std::optional<ValueCodes> encoded;
  const auto codes = [&]() -> const ValueCodes& {
    if (!encoded) encoded = encode_values(column);
    return *encoded;
  };
  const auto take_nunique = [&] { nunique = codes().nunique_with_missing(); };
  if (time_index && !time_index->empty() && (*time_index)[0] == colname) {
    if (time_index->size() < 2) throw common::IndexError("list index out of range");
    date_format = (*time_index)[1];
    metadata["time_index"] = true;
    take_nunique();
  }
  if (filtered_metadata.is_object()) {
    const auto found = filtered_metadata.find("date_format");
    if (found != filtered_metadata.end()) {
      if (found->is_null()) date_format.reset();
      else date_format = found->is_string() ? found->get<std::string>() : found->dump();
    }
  }
  metadata["date_format"] = date_format ? Json(*date_format) : Json(nullptr);

  if (date_format && !in_family("dates")) {
    if (!in_family("string")) casts.emplace_back("string");
    casts.emplace_back("date_format");
  }

  if (join_keys.count(colname)) {
    dtype = QVTormaType::KEY;
    take_nunique();
    metadata["max_valcount"] = largest_value_count(codes());
  } else if (colname == QVTormaSpecial::TORMA_DUMMY) {
    dtype = QVTormaType::INTERNAL_DUMMY;
  } else if (code_is("C")) {
    dtype = QVTormaType::CATEGORICAL;
  } else if (code_is("T")) {
    dtype = QVTormaType::TEXT;
  } else if (code_is("CD")) {
    dtype = QVTormaType::JSON_MAP_OF_DOUBLE;
  } else if (date_format) {
    dtype = QVTormaType::DATETIME;
  } else if (code_is("Q")) {
    dtype = QVTormaType::IMAGE;
  } else if (code_is("GEO")) {
    dtype = QVTormaType::GEOSPATIAL;
  } else if (in_family("list")) {
    dtype = QVTormaType::LIST;
  } else if (in_family("map") || is_struct) {
    dtype = map_rule(column, is_struct);
  } else if (in_family("string") || in_family("boolean")) {
    switch (text_rule(column)) {
      case TextOutcome::CATEGORICAL: dtype = QVTormaType::CATEGORICAL; break;
      case TextOutcome::NUMERIC:
        dtype = QVTormaType::NUMERIC;
        casts.emplace_back("double");
        break;
      case TextOutcome::INTEGER:
        dtype = QVTormaType::INTEGER;
        casts.emplace_back("integer");
        break;
    }
  } else if (in_family("numeric")) {
    dtype = in_family("integer") ? QVTormaType::INTEGER : QVTormaType::NUMERIC;
  } else if (in_family("dates")) {
    dtype = QVTormaType::DATETIME;
  }

  if (dtype == QVTormaType::CATEGORICAL) {
    take_nunique();
    if (!has_var_type && row_count != 0 &&
        static_cast<double>(*nunique) / static_cast<double>(row_count) >= 0.9)
      dtype = QVTormaType::TEXT;
  } else if (dtype == QVTormaType::INTEGER &&
             colname.find(QVTormaSpecial::TORMA_DUMMY) == std::string::npos) {
    take_nunique();
    if (*nunique == 2) dtype = QVTormaType::BINARY_INTEGER;
    else if (*nunique < 20) dtype = QVTormaType::LOW_CARD_INTEGER;
  }

  if (!casts.empty()) metadata["casts"] = casts;
  if (nunique) {
    metadata["nunique"] = *nunique;
    if (*nunique == row_count) metadata["unique"] = true;
    if (dtype == QVTormaType::CATEGORICAL &&
        static_cast<double>(*nunique) > static_cast<double>(row_count) / 2.0)
      dtype = QVTormaType::HIGH_CARD_CATEGORICAL;
  }

  if (dtype == QVTormaType::CATEGORICAL) {
    if (*nunique <= MAX_UNIQUE_CATEGORY) {
      // The texts that SQL over the registered table gives for these values, so that values
      // looked up later by text match the engine's own casts.
      Json unique_list = Json::array();
      for (const std::size_t row : codes().first_row) {
        std::string text = engine_text(column.at(row), spark_data_type);
        if (!text.empty()) unique_list.push_back(std::move(text));
      }
      metadata["unique_list"] = std::move(unique_list);
    }
    metadata["average_length"] = mean_text_length(column);
  }
  if (dtype == QVTormaType::TEXT) metadata["language"] = detect_column_language(column);

  common::get_logger(RELATIONAL_SCHEMA_MODULE)
      .debug("DETECTED " + common::sql_escape_string(table_name) + "." +
                  common::sql_escape_string(colname) + "(" + spark_data_type.name + ") as " +
                  dtype,
              logging_extras);
  return {dtype, std::move(metadata)};
}

}  // namespace torma::vex
