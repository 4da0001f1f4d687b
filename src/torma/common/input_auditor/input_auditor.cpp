#include "torma/common/input_auditor/input_auditor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/i18n.h"
#include "torma/common/logging.h"
#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/common/pyrepr.h"
#include "torma/common/strings.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"

namespace torma::common {
namespace {

// A lookup whose keys repeat in a time-indexed table usually means the latest row before the
// prediction point: that is its own kind of relationship.
constexpr std::string_view kLatestLookupHint =
    ". A lookup of the latest matching row before the prediction point is declared with the type "
    "\"fk_lookup_collection\" and the setting \"enable_latest_without_window\" (quarn_settings, with "
    "is_torma_quarn_settings_enabled on)";

Logger& logger() {
  static Logger& instance = get_logger("torma.common.input_auditor");
  return instance;
}

// The failure convention of the checks: the message once to the log at error level, then the
// error carrying it.
template <class ErrorType>
[[noreturn]] void report(const std::string& message) {
  logger().error(message);
  throw ErrorType(message);
}

std::string type_text(const std::optional<engine::DataType>& dtype) {
  return dtype ? dtype->name : "None";
}

// ['a', 'b']
std::string names_list(const std::vector<std::string>& names) {
  std::vector<std::string> items;
  items.reserve(names.size());
  for (const std::string& name : names) items.push_back(pyrepr_str(name));
  return pyrepr_join(PySeq::List, items);
}

const Json& item(const Json& mapping, std::string_view key, const std::string& what) {
  if (!mapping.is_object()) throw InvalidArgumentError(what + " must be a mapping");
  const auto it = mapping.find(std::string(key));
  if (it == mapping.end()) throw InvalidArgumentError(what + " has no entry " + pyrepr_str(key));
  return *it;
}

std::vector<std::string> text_list(const Json& value, const std::string& what) {
  if (!value.is_array() ||
      !std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    throw InvalidArgumentError(what + " must be a list of column names");
  }
  return value.get<std::vector<std::string>>();
}

// The quantity as a signed count, or none when it is no integer (floats, texts, null and
// booleans: true is no count of units, whatever Python's bool being an int would let through).
// When a table came out as one column whose name holds another delimiter, the file was most
// likely read with the wrong one: say so after the list of missing columns.
std::string one_column_hint(const std::vector<std::string>& present) {
  if (present.size() != 1) return {};
  for (const char delimiter : {';', '\t', '|'}) {
    if (present[0].find(delimiter) == std::string::npos) continue;
    const std::string shown = delimiter == '\t' ? "\\t" : std::string(1, delimiter);
    return fmt::format(
        ": the table has one column, {}, as a file delimited by '{}' gives when read with ','; set its data "
        "source's \"delimiter\" option to '{}'",
        pyrepr_str(present[0]), shown, shown);
  }
  return {};
}

// The longest window, gap or rounding accepted.
constexpr int MAX_SPAN_YEARS = 10000;

std::optional<std::int64_t> integer_quantity(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const Json& pair_element(const Json& pair, size_t index, const std::string& msg_type,
                         const std::string& table) {
  if (!pair.is_array() || pair.size() != 2) {
    throw InvalidArgumentError(msg_type + " for table " + table +
                               " must be a [quantity, time unit] pair");
  }
  return pair[index];
}

// A gap list holds one entry per window, each a pair or null; a pair holds a quantity first.
bool is_gap_list(const Json& bhg) {
  return bhg.is_array() && std::all_of(bhg.begin(), bhg.end(), [](const Json& entry) {
           return entry.is_array() || entry.is_null();
         });
}

std::string column_sql(const std::string& column) { return sql_escape_string(column); }

}  // namespace

SqlTypeFamilies get_sql_types() {
  // "binary", "list" and "map" serve the column type detection of the table model.
  return {
      {"numeric",
       {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType",
        "DecimalType"}},
      {"integer", {"ByteType", "ShortType", "IntegerType", "LongType"}},
      {"string", {"StringType", "VarcharType", "CharType"}},
      {"dates", {"DateType", "TimestampType", "TimestampNTZType"}},
      {"boolean", {"BooleanType"}},
      {"binary", {"BinaryType"}},
      {"list", {"ArrayType"}},
      {"map", {"MapType"}},
  };
}

bool is_in_families(const SqlTypeFamilies& families, const std::optional<engine::DataType>& dtype,
                    const std::vector<std::string>& family_names) {
  if (!dtype) return false;
  const std::string name = dtype->type_name();
  for (const std::string& family : family_names) {
    const auto it = families.find(family);
    if (it != families.end() && it->second.count(name)) return true;
  }
  return false;
}

ColumnTypes::ColumnTypes(const engine::StructType& schema) {
  for (const engine::StructField& field : schema.fields) types_.emplace(field.name, field.data_type);
}

std::optional<engine::DataType> ColumnTypes::get(const std::string& name) const {
  const auto it = types_.find(name);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string> InputAuditor::INVALID_CHARACTERS = {".", "`"};
// The columns that generated SQL adds and then refers to by name: a user column of such a name
// (in any case, as names bind) would be read in their place. TORMA_DUMMY and TORMA_ROW_NUMBER
// may be carried by the data on purpose.
const std::vector<std::string_view> InputAuditor::RESERVED_COLUMN_NAMES = {
    QVTormaSpecial::TORMA_CUTOFF,  QVTormaSpecial::TORMA_ROW_ID,        QVTormaSpecial::TORMA_ROW_HASH,
    QVTormaSpecial::TORMA_RANK,    QVTormaSpecial::TORMA_WINDOW,        QVTormaSpecial::TORMA_WINDOW_MINUS,
    QVTormaSpecial::TORMA_WEIGHT,  QVTormaSpecial::TORMA_TARGET_COUNT};

void check_relationship_columns(const std::vector<std::string>& present, const std::string& table, const Json& columns,
                                std::string_view rel_type) {
  const std::set<std::string> present_set(present.begin(), present.end());
  if (!columns.is_array()) {
    throw InvalidArgumentError("the columns of table " + table + " must be a list");
  }
  std::vector<Json> wanted(columns.begin(), columns.end());
  if (rel_type == Relationships::TIME_INDEX) {
    if (wanted.empty()) {
      throw InvalidArgumentError("the time index of table " + table + " names no column");
    }
    wanted.resize(1);
  }
  std::vector<Json> missing;
  for (const Json& column : wanted) {
    const bool is_present = column.is_string() && present_set.count(column.get<std::string>());
    if (!is_present && std::find(missing.begin(), missing.end(), column) == missing.end()) {
      missing.push_back(column);
    }
  }
  if (!missing.empty()) {
    report<InvalidColumnName>("Table " + table + " specified in " + std::string(rel_type) +
                              " relationship doesnt have columns " + pyrepr_set(missing) +
                              one_column_hint(present));
  }
}

InputAuditor::InputAuditor(engine::SQLContext sqlContext_) : sqlContext(std::move(sqlContext_)) {}

ColumnTypes InputAuditor::_get_table_dtypes(const std::string& table) const {
  return ColumnTypes(sqlContext.table(sql_escape_string(table)).schema());
}

bool InputAuditor::_validate_valid_key_dtype(const std::optional<engine::DataType>& dtype) const {
  return is_in_families(get_sql_types(), dtype, {"numeric", "string", "dates"});
}

bool InputAuditor::_validate_target_dtype(const std::optional<engine::DataType>& dtype) const {
  return is_in_families(get_sql_types(), dtype, {"numeric", "string", "boolean"});
}

bool InputAuditor::_validate_row_idx_dtype(const std::optional<engine::DataType>& dtype) const {
  return is_in_families(get_sql_types(), dtype, {"integer"});
}

void InputAuditor::_check_dtype_validation_result(const KeyTypes& invalid_cols,
                                                  const std::string& table) const {
  if (invalid_cols.empty()) return;
  std::vector<std::string> pairs;
  for (const auto& [name, dtype] : invalid_cols) {
    pairs.push_back("(" + pyrepr_str(name) + ", " + type_text(dtype) + ")");
  }
  report<InvalidDtype>("Table " + table + " have un-supported data type for foreign key columns: " +
                       pyrepr_join(PySeq::List, pairs) + ". Allowed dtype are string or numeric");
}

void InputAuditor::validate_relationships(const std::string& right_table,
                                          const std::string& left_table,
                                          const std::vector<std::string>& right_keys,
                                          const std::vector<std::string>& left_keys,
                                          std::string_view rel_type) const {
  const ColumnTypes left_types = _get_table_dtypes(left_table);
  const ColumnTypes right_types = _get_table_dtypes(right_table);
  auto key_types = [](const std::vector<std::string>& keys, const ColumnTypes& types) {
    KeyTypes out;
    for (const std::string& key : keys) {
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const auto& entry) { return entry.first == key; });
      if (!seen) out.emplace_back(key, types.get(key));
    }
    return out;
  };
  _validate_foreign_keys(key_types(left_keys, left_types), key_types(right_keys, right_types),
                         left_table, right_table);
  _validate_rel_data(right_table, right_keys, left_table, left_keys, rel_type);
}

void InputAuditor::_validate_foreign_keys(const KeyTypes& t1_keys_dtype,
                                          const KeyTypes& t2_keys_dtype,
                                          const std::string& left_table,
                                          const std::string& right_table) const {
  auto unsupported = [this](const KeyTypes& keys) {
    KeyTypes out;
    for (const auto& entry : keys) {
      if (!_validate_valid_key_dtype(entry.second)) out.push_back(entry);
    }
    return out;
  };
  _check_dtype_validation_result(unsupported(t1_keys_dtype), left_table);
  _check_dtype_validation_result(unsupported(t2_keys_dtype), right_table);
}

void InputAuditor::_validate_rel_data(const std::string& right_table,
                                      const std::vector<std::string>& right_keys,
                                      const std::string& left_table,
                                      const std::vector<std::string>& left_keys,
                                      std::string_view rel_type) const {
  if (rel_type != Relationships::FK_LOOKUP_RELATION) return;
  std::vector<std::string> columns;
  for (const std::string& key : right_keys) columns.push_back(column_sql(key));
  const engine::DataFrame keys = sqlContext.table(sql_escape_string(right_table)).select(columns);
  const std::int64_t total_rows = keys.count();
  // Rows whose keys are all null are equal to each other here, as in the joins.
  const std::int64_t distinct_count = keys.distinct().count();
  if (distinct_count != total_rows) {
    // The first sentence is the message platforms match on; the hint follows it.
    report<NonUniqueKey>("Right join keys not unique for lookup relationship " + left_table + "(" +
                         names_list(left_keys) + ") - " + right_table + "(" +
                         names_list(right_keys) + ")" + std::string(kLatestLookupHint));
  }
}

void InputAuditor::_check_col_exist_in_table(const std::string& table, const Json& columns,
                                             std::string_view rel_type) const {
  check_relationship_columns(sqlContext.table(sql_escape_string(table)).columns(), table, columns, rel_type);
}

void InputAuditor::_check_table_exist(const Json& retrieved_tables,
                                      std::string_view rel_type) const {
  const std::vector<std::string> listed = sqlContext.table_names();
  const std::set<std::string> registered(listed.begin(), listed.end());
  std::vector<Json> missing;
  for (const auto& entry : retrieved_tables.items()) {
    if (!registered.count(entry.key())) missing.emplace_back(entry.key());
  }
  if (!missing.empty()) {
    report<InvalidTableName>("Table " + pyrepr_set(missing) + " specified in " +
                             std::string(rel_type) + " relationship doesnt exist or not provided ");
  }
  for (const auto& entry : retrieved_tables.items()) {
    _check_col_exist_in_table(entry.key(), entry.value(), rel_type);
  }
}

void InputAuditor::_basic_relationship_validations(const Json& relationship) const {
  if (!relationship.is_object()) {
    throw InvalidArgumentError("the relationship document must be a mapping");
  }
  auto section = [&](std::string_view key) {
    const auto it = relationship.find(std::string(key));
    if (it == relationship.end()) return Json::object();
    if (!it->is_object()) {
      throw InvalidArgumentError("the relationship section " + std::string(key) +
                                 " must be a mapping");
    }
    return *it;
  };
  const Json time_index = section(Relationships::TIME_INDEX);
  _check_table_exist(time_index, Relationships::TIME_INDEX);

  Json key_columns = Json::object();
  const Json foreign_keys = section(Relationships::FOREIGN_KEYS);
  for (const auto& [left_table, rights] : foreign_keys.items()) {
    if (!rights.is_object()) {
      throw InvalidArgumentError("the relations of table " + left_table + " must be a mapping");
    }
    for (const auto& [right_table, specs] : rights.items()) {
      if (!specs.is_array()) {
        throw InvalidArgumentError("the relations from " + left_table + " to " + right_table +
                                   " must be a list");
      }
      for (const Json& spec : specs) {
        const std::string where = "a relation from " + left_table + " to " + right_table;
        const auto left_keys = text_list(item(spec, Relationships::FK_LEFT_KEYS, where), where);
        const auto right_keys = text_list(item(spec, Relationships::FK_RIGHT_KEYS, where), where);
        if (left_keys.size() != right_keys.size()) {
          const std::string message = "Foreign key relation is not correct for " + left_table +
                                      " and " + right_table +
                                      ". Please specify same number of left_keys and right_keys";
          logger().error(message);
          logger().error("Table1: " + left_table + " with left keys: " + names_list(left_keys) +
                         " is not equal to Table2: " + right_table +
                         " with right keys: " + names_list(right_keys));
          throw InvalidArgumentError(message);
        }
        // A relationship entry names both of its tables even when it lists no key: they are
        // checked for registration all the same.
        Json& left_columns = key_columns[left_table];
        if (left_columns.is_null()) left_columns = Json::array();
        for (const std::string& key : left_keys) left_columns.push_back(key);
        Json& right_columns = key_columns[right_table];
        if (right_columns.is_null()) right_columns = Json::array();
        for (const std::string& key : right_keys) right_columns.push_back(key);
      }
    }
  }
  _check_table_exist(key_columns, Relationships::FOREIGN_KEYS);
}

void InputAuditor::validate_primary_table_data(const std::optional<std::string>& target,
                                               const std::optional<std::string>& cutoff,
                                               const std::optional<std::string>& row_idx_col) const {
  const std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  Json columns = Json::array();
  for (const auto* name : {&target, &cutoff, &row_idx_col}) {
    if (*name && !(*name)->empty()) columns.push_back(**name);
  }
  _check_col_exist_in_table(primary, columns, "Primary Table");
  const ColumnTypes types = _get_table_dtypes(primary);
  if (target) {
    const auto dtype = types.get(*target);
    if (!_validate_target_dtype(dtype)) {
      logger().error("Target can be only of type string or numeric.It cannot be of type " +
                     type_text(dtype));
      throw InvalidDtype("Target " + *target + " can be only of type string or numeric");
    }
  }
  if (row_idx_col && !row_idx_col->empty()) {
    const auto dtype = types.get(*row_idx_col);
    if (!_validate_row_idx_dtype(dtype)) {
      logger().error("Row index column can be only of type integer.It cannot be of type " +
                     type_text(dtype));
      throw InvalidDtype("Row index column " + *row_idx_col + " can be only of type integer");
    }
  }
  if (cutoff && !cutoff->empty()) {
    // Without one prediction point no window can be placed: the pipeline would hold no feature.
    const engine::Frame counts = sqlContext.table(sql_escape_string(primary))
                                     .select_expr({"count(*) AS n", "count(" + column_sql(*cutoff) + ") AS known"})
                                     .collect();
    const std::int64_t rows = counts["n"].at(0).as_int();
    if (rows > 0 && counts["known"].at(0).as_int() == 0) {
      throw InvalidArgumentError(fmt::format(
          "The prediction point column {} (cutoff_date_col) has no value in any of the primary table's {} rows: "
          "each is empty or does not read in the column's declared date format",
          *cutoff, rows));
    }
  }
}

void InputAuditor::validate_time_index_format(const Json& time_index) const {
  const SqlTypeFamilies families = get_sql_types();
  if (!time_index.is_object()) throw TypeError("the time-index mapping must be a mapping");
  for (const auto& [table, entry] : time_index.items()) {
    if (!entry.is_array() || entry.size() < 2) {
      throw IndexError("time index of table " + table + " must hold a column and a format");
    }
    if (entry[1].is_null()) continue;
    if (!entry[0].is_string() || !entry[1].is_string()) {
      throw TypeError("time index of table " + table + " must hold a column name and a format");
    }
    const std::string column = entry[0].get<std::string>();
    const std::string format = entry[1].get<std::string>();
    const auto dtype = _get_table_dtypes(table).get(column);
    // The format is written with percent directives, as the data sources give it; the engine
    // reads Spark patterns.
    const auto pattern = convert_python_date_format(format);
    if (!pattern) continue;
    const std::string literal = spark_string_literal(*pattern);

    const std::string col = column_sql(column);
    engine::DataFrame values = sqlContext.table(sql_escape_string(table)).select({col});
    const std::int64_t row_count = values.count();
    if (row_count > 10000) {
      values = values.sample(10000.0 / static_cast<double>(row_count), 1234);
    }
    // Computed once for the two queries below; released with the frame.
    values = values.cache();
    // Empty texts count as missing, like nulls; only text columns can hold them.
    if (is_in_families(families, dtype, {"string"})) {
      values = values.with_column(column, "nullif(" + col + ", '')");
    }
    values = values.filter(col + " IS NOT NULL");
    // A reader infers a date or a time only from ISO text, as Spark's does: such a column held
    // its values' ISO text, with a blank or a T before the time (and a Z after it for UTC), and
    // the declared format must read that text as it reads any other column's.
    const std::string text = "CAST(" + col + " AS STRING)";
    const auto unread_as = [&](const std::string& written) {
      return "to_timestamp(" + written + ", " + literal + ") IS NULL";
    };
    std::string unread = unread_as(text);
    if (is_in_families(families, dtype, {"dates"})) {
      const std::string with_t = "replace(" + text + ", ' ', 'T')";
      unread += " AND " + unread_as(with_t) + " AND " + unread_as("concat(" + with_t + ", 'Z')");
    }
    const engine::DataFrame unreadable = values.filter(unread);
    if (unreadable.count() > 0) {
      const engine::Frame first = unreadable.limit(1).collect();
      const std::string value = engine::py_str(first.column(0).at(0));
      report<InvalidTimeIndexFormat>(time_index_format_message(table, value, column, format));
    }
  }
}

void InputAuditor::validate_column_names() const {
  for (const std::string& table : sqlContext.table_names()) {
    const std::vector<std::string> columns = sqlContext.table(sql_escape_string(table)).columns();
    for (const std::string& character : INVALID_CHARACTERS) {
      const bool found = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
        return c.find(character) != std::string::npos;
      });
      if (found) {
        report<InvalidColumnName>("Table " + table + " contains invalid characters " + character +
                                  " in its column name");
      }
    }
    for (const std::string& column : columns) {
      for (const std::string_view reserved : RESERVED_COLUMN_NAMES) {
        if (ascii_iequals(column, reserved)) {
          report<InvalidColumnName>(fmt::format(
              "Table {} has a column named {}, a name reserved for the system's own columns; "
              "rename the column",
              table, column));
        }
      }
    }
  }
}

void InputAuditor::validate_arguments(const Json& fdw_definitions, const Json& relationships,
                                      const Json& cutoff_rounding) const {
  if (!fdw_definitions.is_null() && !fdw_definitions.empty()) {
    if (!fdw_definitions.is_object()) {
      throw InvalidArgumentError("the window definitions must be a mapping");
    }
    for (const auto& [table, entry] : fdw_definitions.items()) {
      const std::string where = "the window definition of table " + table;
      const Json& fdws = item(entry, "FDWs", where);
      if (!fdws.is_array()) throw InvalidArgumentError("FDWs of table " + table + " must be a list");
      for (const Json& window : fdws) {
        _check_duration_definition(window, table, "FDW");
        // A window of no length would select no rows and cannot bucket them at execution.
        if (integer_quantity(window[0]) == 0) {
          throw InvalidArgumentError("FDW Duration for table " + table + " must be a negative integer");
        }
      }
      const Json& bhg = item(entry, "BHG", where);
      if (bhg.is_null()) continue;
      if (is_gap_list(bhg)) {
        _check_multiple_bhg(fdws, bhg, table);
        for (const Json& gap : bhg) {
          if (!gap.is_null()) _check_duration_definition(gap, table, "BHG");
        }
      } else {
        _check_duration_definition(bhg, table, "BHG");
      }
    }
  }
  if (!cutoff_rounding.is_null() && !cutoff_rounding.empty()) {
    if (!cutoff_rounding.is_object()) {
      throw InvalidArgumentError("the prediction-point roundings must be a mapping");
    }
    for (const auto& [table, pair] : cutoff_rounding.items()) {
      _check_duration_definition(pair, table, "Cutoff Rounding", false);
      const std::string unit = pair[1].get<std::string>();
      if (unit == TimeUnit::YEAR || unit == TimeUnit::QUARTER || unit == TimeUnit::MONTH) {
        throw InvalidArgumentError("Invalid time unit " + unit + " for table " + table +
                                   ". (YEAR,QUARTER,MONTH) are invalid time units for cutoff "
                                   "rounding.");
      }
    }
  }
  _basic_relationship_validations(relationships);
}

void InputAuditor::_check_duration_definition(const Json& definition, const std::string& table,
                                              const std::string& msg_type,
                                              bool expect_negative) const {
  pair_element(definition, 0, msg_type, table);
  if (expect_negative) {
    _check_negative_duration(definition, table, msg_type);
  } else {
    _check_positive_duration(definition, table, msg_type);
  }
  _check_time_unit(definition, table, msg_type);
  // Dates lie within a few thousand years; a longer span cannot be placed before a prediction
  // point, and the engine would fail converting it.
  const auto count = integer_quantity(definition[0]);
  const std::string unit = definition[1].get<std::string>();
  const double years = std::abs(static_cast<double>(*count)) * TimeUnitInSeconds::value(unit) / TimeUnitInSeconds::YEAR;
  if (years > MAX_SPAN_YEARS) {
    throw InvalidArgumentError(fmt::format("{} Duration for table {} is too long: {} {} is more than {} years", msg_type,
                                           table, *count, unit, MAX_SPAN_YEARS));
  }
}

void InputAuditor::_check_negative_duration(const Json& data, const std::string& table_name,
                                            const std::string& msg_type) const {
  const Json& quantity = pair_element(data, 0, msg_type, table_name);
  const auto count = integer_quantity(quantity);
  if (!count || *count > 0) {
    throw InvalidArgumentError(msg_type + " Duration for table " + table_name +
                               " must be a non-positive integer");
  }
}

void InputAuditor::_check_positive_duration(const Json& data, const std::string& table_name,
                                            const std::string& msg_type) const {
  const Json& quantity = pair_element(data, 0, msg_type, table_name);
  const auto count = integer_quantity(quantity);
  if (!count || *count < 1) {
    throw InvalidArgumentError(msg_type + " Duration for table " + table_name +
                               " must be a positive integer");
  }
}

void InputAuditor::_check_time_unit(const Json& data, const std::string& table_name,
                                    const std::string& msg_type) const {
  const Json& unit = pair_element(data, 1, msg_type, table_name);
  if (unit.is_string() && TimeUnit::values().contains(unit.get<std::string>())) return;
  std::string names;
  for (const std::string_view name : TimeUnit::values()) {
    if (!names.empty()) names += ',';
    names += name;
  }
  throw InvalidArgumentError("Invalid " + msg_type + " time unit " + pystr(unit) + " for table " +
                             table_name + ". Must be one of (" + names + ")");
}

void InputAuditor::_check_multiple_bhg(const Json& fdws, const Json& bhgs,
                                       const std::string& table_name) const {
  if (bhgs.size() != fdws.size()) {
    throw InvalidArgumentError("FDW and BHG should have same length for table " + table_name);
  }
  for (size_t i = 0; i < bhgs.size(); ++i) {
    if (bhgs[i].is_null()) continue;
    const Json& gap_unit = pair_element(bhgs[i], 1, "BHG", table_name);
    const Json& window_unit = pair_element(fdws[i], 1, "FDW", table_name);
    if (gap_unit != window_unit) {
      throw InvalidArgumentError("FDW and BHG should have same time_unit for table " + table_name);
    }
  }
}

}  // namespace torma::common
