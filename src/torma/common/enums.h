#pragma once
// The enumerations shared by every module. Members are plain texts: they go unchanged into
// SQL aliases, column names, dict keys, stored pipelines and substring tests, so each one is a
// `std::string_view` constant. `values()` lists an enumeration's members in declaration order
// for iteration and membership tests; groups of types (`QVTormaType::INTERNAL_USE`, ...) are
// `TextSet`s.
//
// Reserved names and type texts hold only word characters: they are written unquoted after a
// table qualifier and inside regular expressions, and they never look like an encoded name piece.
#include <array>
#include <cstddef>
#include <string_view>

namespace torma::common {

// A fixed, ordered collection of enumeration texts.
class TextSet {
 public:
  template <std::size_t N>
  constexpr TextSet(const std::array<std::string_view, N>& items)  // NOLINT: implicit on purpose
      : data_(items.data()), size_(N) {}

  constexpr bool contains(std::string_view text) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (data_[i] == text) return true;
    return false;
  }
  constexpr std::size_t size() const { return size_; }
  constexpr const std::string_view* begin() const { return data_; }
  constexpr const std::string_view* end() const { return data_ + size_; }
  constexpr std::string_view operator[](std::size_t i) const { return data_[i]; }

 private:
  const std::string_view* data_;
  std::size_t size_;
};

// Reserved table and column names.
struct QVTormaSpecial {
  // The primary table's name and key; also the SQL context's default primary table name.
  static constexpr std::string_view TORMA_PRIMARY_TABLE = "QV_PRIMARY_TABLE";
  static constexpr std::string_view TORMA_CUTOFF = "TORMA_CUTOFF";
  // Marker column of constant 1; a name containing it is a dummy feature.
  static constexpr std::string_view TORMA_DUMMY = "TORMA_DUMMY";
  static constexpr std::string_view TORMA_ROW_ID = "TORMA_ROW_ID";
  static constexpr std::string_view TORMA_ROW_HASH = "TORMA_ROW_HASH";
  static constexpr std::string_view TORMA_ROW_NUMBER = "TORMA_ROW_NUMBER";
  static constexpr std::string_view TORMA_RANK = "TORMA_RANK";
  static constexpr std::string_view TORMA_WINDOW = "TORMA_WINDOW";
  static constexpr std::string_view TORMA_WINDOW_MINUS = "TORMA_WINDOW_MINUS";
  static constexpr std::string_view TORMA_TARGET_COUNT = "TORMA_TARGET_COUNT";
  static constexpr std::string_view TORMA_WEIGHT = "TORMA_WEIGHT";

  static constexpr std::array<std::string_view, 11> kValues{
      TORMA_PRIMARY_TABLE, TORMA_CUTOFF,       TORMA_DUMMY,  TORMA_ROW_ID,
      TORMA_ROW_HASH,      TORMA_ROW_NUMBER,   TORMA_RANK,   TORMA_WINDOW,
      TORMA_WINDOW_MINUS,  TORMA_TARGET_COUNT, TORMA_WEIGHT};
  static constexpr TextSet values() { return kValues; }
};

// Column types, held in `Column.dtype` and in stored pipelines.
struct QVTormaType {
  static constexpr std::string_view KEY = "key";
  static constexpr std::string_view CUTOFF = "cutoff";
  static constexpr std::string_view INTERNAL_CUTOFF = "internal_cutoff";
  static constexpr std::string_view INTERNAL_DUMMY = "internal_dummy";
  static constexpr std::string_view UNKNOWN = "unknown";
  static constexpr std::string_view CATEGORICAL = "categorical";
  static constexpr std::string_view HIGH_CARD_CATEGORICAL = "high_card_categorical";
  static constexpr std::string_view REDUNDANT_CATEGORICAL = "redundant_categorical";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TEXT_TOKENS = "text_tokens";
  static constexpr std::string_view TOKEN_COUNTS = "token_counts";
  static constexpr std::string_view NUMERIC = "numeric";
  static constexpr std::string_view INTEGER = "integer";
  static constexpr std::string_view BINARY_INTEGER = "binary_integer";
  static constexpr std::string_view LOW_CARD_INTEGER = "low_card_integer";
  static constexpr std::string_view DATETIME = "datetime";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view GEOSPATIAL = "geospatial";
  static constexpr std::string_view LIST = "list";
  static constexpr std::string_view MAP_OF_STRING = "map_of_string";
  static constexpr std::string_view MAP_OF_DOUBLE = "map_of_double";
  static constexpr std::string_view JSON_MAP_OF_DOUBLE = "json_map_of_double";
  static constexpr std::string_view STRUCT_MAP_OF_STRING = "struct_map_of_string";
  static constexpr std::string_view STRUCT_MAP_OF_DOUBLE = "struct_map_of_double";
  static constexpr std::string_view LEVEL_COUNTS = "level_counts";
  static constexpr std::string_view LATEST = "latest";
  static constexpr std::string_view RECORD_COUNTS = "record_counts";
  static constexpr std::string_view RECORD_COUNTS_SUM = "record_counts_sum";
  static constexpr std::string_view MISSING_RECORD_COUNTS = "missing_record_counts";
  static constexpr std::string_view NUMERIC_SUM = "numeric_sum";
  static constexpr std::string_view SUM_OF_SQUARES = "sum_of_squares";
  static constexpr std::string_view CATEGORICAL_STATS = "categorical_stats";
  static constexpr std::string_view CATEGORICAL_STATS_BY_CATEGORY = "categorical_stats_by_category";
  static constexpr std::string_view CATEGORICAL_STATS_BY_OPERATION =
      "categorical_stats_by_operation";
  static constexpr std::string_view FLATTEN_SUMMARIZED_CATEGORICAL =
      "flatten_summarized_categorical";

  static constexpr std::array<std::string_view, 35> kValues{
      KEY,
      CUTOFF,
      INTERNAL_CUTOFF,
      INTERNAL_DUMMY,
      UNKNOWN,
      CATEGORICAL,
      HIGH_CARD_CATEGORICAL,
      REDUNDANT_CATEGORICAL,
      TEXT,
      TEXT_TOKENS,
      TOKEN_COUNTS,
      NUMERIC,
      INTEGER,
      BINARY_INTEGER,
      LOW_CARD_INTEGER,
      DATETIME,
      IMAGE,
      GEOSPATIAL,
      LIST,
      MAP_OF_STRING,
      MAP_OF_DOUBLE,
      JSON_MAP_OF_DOUBLE,
      STRUCT_MAP_OF_STRING,
      STRUCT_MAP_OF_DOUBLE,
      LEVEL_COUNTS,
      LATEST,
      RECORD_COUNTS,
      RECORD_COUNTS_SUM,
      MISSING_RECORD_COUNTS,
      NUMERIC_SUM,
      SUM_OF_SQUARES,
      CATEGORICAL_STATS,
      CATEGORICAL_STATS_BY_CATEGORY,
      CATEGORICAL_STATS_BY_OPERATION,
      FLATTEN_SUMMARIZED_CATEGORICAL};
  // Every single column type, in declaration order (the groups below are not members).
  static constexpr TextSet values() { return kValues; }

  // Types of columns the system makes for its own use and never carries to other tables. The
  // dummy column is not one of them: lookups carry it, so the relationship assessment can count
  // the matches of a lookup relationship.
  static constexpr std::array<std::string_view, 1> kInternalUse{INTERNAL_CUTOFF};
  static constexpr TextSet INTERNAL_USE = kInternalUse;

  // Types of numeric outputs, which are rounded when written. A per-category statistic is one:
  // its sums are taken in the engine's thread order, like any other sum.
  static constexpr std::array<std::string_view, 4> kNumericOutputTypes{
      NUMERIC, NUMERIC_SUM, SUM_OF_SQUARES, CATEGORICAL_STATS_BY_OPERATION};
  static constexpr TextSet NUMERIC_OUTPUT_TYPES = kNumericOutputTypes;

  // Types of low-cardinality summarized categoricals: count maps keyed by category text.
  static constexpr std::array<std::string_view, 1> kLowCardSummarizedCategoricalTypes{
      LEVEL_COUNTS};
  static constexpr TextSet LOW_CARD_SUMMARIZED_CATEGORICAL_TYPES =
      kLowCardSummarizedCategoricalTypes;

  // Plain numeric inputs of the numeric statistics.
  static constexpr std::array<std::string_view, 4> kNumericInputTypes{NUMERIC, INTEGER,
                                                                      LOW_CARD_INTEGER, BINARY_INTEGER};
  static constexpr TextSet NUMERIC_INPUT_TYPES = kNumericInputTypes;

  // Integer types: their minimum and maximum stay integers.
  static constexpr std::array<std::string_view, 3> kIntegerFamilyTypes{INTEGER, LOW_CARD_INTEGER,
                                                                       BINARY_INTEGER};
  static constexpr TextSet INTEGER_FAMILY_TYPES = kIntegerFamilyTypes;

  // Partial aggregates that only summing carries further up a chain of relationships.
  static constexpr std::array<std::string_view, 5> kPartialAggregateTypes{
      NUMERIC_SUM, SUM_OF_SQUARES, RECORD_COUNTS, RECORD_COUNTS_SUM, MISSING_RECORD_COUNTS};
  static constexpr TextSet PARTIAL_AGGREGATE_TYPES = kPartialAggregateTypes;

  // Record counts, direct or summed over a chain.
  static constexpr std::array<std::string_view, 2> kRecordCountTypes{RECORD_COUNTS,
                                                                     RECORD_COUNTS_SUM};
  static constexpr TextSet RECORD_COUNT_TYPES = kRecordCountTypes;

  // Counts: 0 for a parent without child rows.
  static constexpr std::array<std::string_view, 3> kCountTypes{RECORD_COUNTS, RECORD_COUNTS_SUM,
                                                               MISSING_RECORD_COUNTS};
  static constexpr TextSet COUNT_TYPES = kCountTypes;

  // Maps from a text to its number of occurrences.
  static constexpr std::array<std::string_view, 2> kCountMapTypes{LEVEL_COUNTS, TOKEN_COUNTS};
  static constexpr TextSet COUNT_MAP_TYPES = kCountMapTypes;

  // Inputs whose values are counted by value.
  static constexpr std::array<std::string_view, 6> kValueCountsInputTypes{
      CATEGORICAL, LOW_CARD_INTEGER, BINARY_INTEGER, KEY, LEVEL_COUNTS, TOKEN_COUNTS};
  static constexpr TextSet VALUE_COUNTS_INPUT_TYPES = kValueCountsInputTypes;

  // Single values of any plain kind: numbers, categories, texts and dates.
  static constexpr std::array<std::string_view, 8> kScalarValueTypes{
      NUMERIC,     INTEGER,          LOW_CARD_INTEGER, BINARY_INTEGER,
      CATEGORICAL, HIGH_CARD_CATEGORICAL, TEXT,     DATETIME};
  static constexpr TextSet SCALAR_VALUE_TYPES = kScalarValueTypes;
};

// Column types that never become output features.
struct UnSupportedType {
  // Maps and lists are inputs of further tools only: an output file holds no map.
  static constexpr std::array<std::string_view, 13> kFeatureType{
      QVTormaType::IMAGE,
      QVTormaType::GEOSPATIAL,
      QVTormaType::TEXT_TOKENS,
      QVTormaType::INTERNAL_CUTOFF,
      QVTormaType::LEVEL_COUNTS,
      QVTormaType::TOKEN_COUNTS,
      QVTormaType::CATEGORICAL_STATS,
      QVTormaType::CATEGORICAL_STATS_BY_CATEGORY,
      QVTormaType::MAP_OF_STRING,
      QVTormaType::MAP_OF_DOUBLE,
      QVTormaType::STRUCT_MAP_OF_STRING,
      QVTormaType::STRUCT_MAP_OF_DOUBLE,
      QVTormaType::LIST};
  static constexpr TextSet FEATURE_TYPE = kFeatureType;
};

// Relationship kinds, and the keys of the relationship document.
struct Relationships {
  static constexpr std::string_view FK_LOOKUP_RELATION = "fk_lookup";
  static constexpr std::string_view FK_COLLECTION_RELATION = "fk_collection";
  static constexpr std::string_view FK_LOOKUP_COLLECTION_RELATION = "fk_lookup_collection";
  static constexpr std::string_view FOREIGN_KEYS = "foreign_keys";
  static constexpr std::string_view TIME_INDEX = "time_index";
  static constexpr std::string_view FK_LEFT_KEYS = "left_keys";
  static constexpr std::string_view FK_RIGHT_KEYS = "right_keys";

  static constexpr std::array<std::string_view, 7> kValues{
      FK_LOOKUP_RELATION, FK_COLLECTION_RELATION, FK_LOOKUP_COLLECTION_RELATION,
      FOREIGN_KEYS,       TIME_INDEX,             FK_LEFT_KEYS,
      FK_RIGHT_KEYS};
  static constexpr TextSet values() { return kValues; }

  // The three kinds a relationship can be stored with.
  static constexpr std::array<std::string_view, 3> kKinds{
      FK_LOOKUP_RELATION, FK_COLLECTION_RELATION, FK_LOOKUP_COLLECTION_RELATION};
  static constexpr TextSet kinds() { return kKinds; }
};

// Time units; a member's value is its name, and `values()` keeps the fixed order from the
// finest to the coarsest unit.
struct TimeUnit {
  static constexpr std::string_view MILLISECOND = "MILLISECOND";
  static constexpr std::string_view SECOND = "SECOND";
  static constexpr std::string_view MINUTE = "MINUTE";
  static constexpr std::string_view HOUR = "HOUR";
  static constexpr std::string_view DAY = "DAY";
  static constexpr std::string_view WEEK = "WEEK";
  static constexpr std::string_view MONTH = "MONTH";
  static constexpr std::string_view QUARTER = "QUARTER";
  static constexpr std::string_view YEAR = "YEAR";

  static constexpr std::array<std::string_view, 9> kValues{
      MILLISECOND, SECOND, MINUTE, HOUR, DAY, WEEK, MONTH, QUARTER, YEAR};
  static constexpr TextSet values() { return kValues; }
};

// Seconds of one unit of each time unit. A month is 30 days, a quarter 90 days, a year 365 days.
struct TimeUnitInSeconds {
  static constexpr double MILLISECOND = 0.001;
  static constexpr double SECOND = 1;
  static constexpr double MINUTE = 60;
  static constexpr double HOUR = 3600;
  static constexpr double DAY = 86400;
  static constexpr double WEEK = 7 * DAY;
  static constexpr double MONTH = 30 * DAY;
  static constexpr double QUARTER = 90 * DAY;
  static constexpr double YEAR = 365 * DAY;

  // The seconds of one unit named `time_unit` (a `TimeUnit` name, upper case exactly).
  // Raises KeyError naming the unit for any other text.
  static double value(std::string_view time_unit);
  // The same in whole milliseconds, for exact arithmetic.
  static long long milliseconds(std::string_view time_unit);
};

// Stages of a job's progress.
struct ProgressState {
  static constexpr std::string_view LOAD_DATASETS = "LOAD_DATASETS";
  static constexpr std::string_view TYPE_DETECTION = "TYPE_DETECTION";
  static constexpr std::string_view FEATURE_EXTRACTION = "FEATURE_EXTRACTION";
  static constexpr std::string_view RELATIONSHIP_ANALYSIS = "RELATIONSHIP_ANALYSIS";
  static constexpr std::string_view CANDIDATE_GENERATION = "CANDIDATE_GENERATION";

  static constexpr std::array<std::string_view, 5> kValues{
      LOAD_DATASETS, TYPE_DETECTION, FEATURE_EXTRACTION, RELATIONSHIP_ANALYSIS,
      CANDIDATE_GENERATION};
  static constexpr TextSet values() { return kValues; }
};

// Kinds of data source documents ("type").
struct DataSourceType {
  static constexpr std::string_view SPARK = "spark";
  static constexpr std::string_view SNOWFLAKE = "snowflake";
  static constexpr std::string_view CSV = "csv";
  static constexpr std::string_view ROWS = "rows";
  static constexpr std::string_view DATAFRAME = "dataframe";
  static constexpr std::string_view ORC = "orc";
  static constexpr std::string_view PARQUET = "parquet";

  static constexpr std::array<std::string_view, 7> kValues{SPARK, SNOWFLAKE, CSV,    ROWS,
                                                           DATAFRAME, ORC,   PARQUET};
  static constexpr TextSet values() { return kValues; }
};

// Kinds of stored warehouse credentials; OAUTH is the connector's authenticator value for
// token authentication.
struct CredentialTypes {
  static constexpr std::string_view BASIC = "basic";
  static constexpr std::string_view SNOWFLAKE_OAUTH = "snowflake_oauth";
  static constexpr std::string_view SNOWFLAKE_KEY_PAIR_AUTH = "snowflake_key_pair_auth";
  static constexpr std::string_view OAUTH = "oauth";

  static constexpr std::array<std::string_view, 4> kValues{BASIC, SNOWFLAKE_OAUTH,
                                                           SNOWFLAKE_KEY_PAIR_AUTH, OAUTH};
  static constexpr TextSet values() { return kValues; }
};

// Spark master kinds.
struct SparkClusterManagerType {
  static constexpr std::string_view LOCAL = "local";
  static constexpr std::string_view CLUSTER = "yarn";

  static constexpr std::array<std::string_view, 2> kValues{LOCAL, CLUSTER};
  static constexpr TextSet values() { return kValues; }
};

// How complex the offered derivations may be; BASIC is the default.
struct FeatureComplexity {
  static constexpr std::string_view BASIC = "BASIC";
  static constexpr std::string_view MODERATE = "MODERATE";
  static constexpr std::string_view JSON = "JSON";
  static constexpr std::string_view ADVANCED_TEXT = "ADVANCED_TEXT";

  static constexpr std::array<std::string_view, 4> kValues{BASIC, MODERATE, JSON, ADVANCED_TEXT};
  static constexpr TextSet values() { return kValues; }
};

// Operation words that aggregators put into derived names.
struct AggregatorOperations {
  static constexpr std::string_view SUM = "sum";
  static constexpr std::string_view MISSING_COUNT = "missing count";
  static constexpr std::string_view ROW_COUNT = "row count";
  static constexpr std::string_view AVERAGE = "average";
  static constexpr std::string_view STANDARD_DEVIATION = "standard deviation";

  static constexpr std::array<std::string_view, 5> kValues{SUM, MISSING_COUNT, ROW_COUNT, AVERAGE,
                                                           STANDARD_DEVIATION};
  static constexpr TextSet values() { return kValues; }
};

// Keys of column metadata.
struct MetadataKeys {
  static constexpr std::string_view DATE_FORMAT = "date_format";
  static constexpr std::string_view EDA_METADATA = "eda_metadata";

  static constexpr std::array<std::string_view, 2> kValues{DATE_FORMAT, EDA_METADATA};
  static constexpr TextSet values() { return kValues; }
};

// Prefix codes of profiled variable types; a date type-conversion entry is its date format in
// percent directives, so the date code is that format's leading "%".
struct QVVarTypes {
  static constexpr std::string_view V_DATE = "%";
};

// Keys of a column description in table metadata ("columns" entries).
struct FeatureListColumnEnum {
  static constexpr std::string_view name = "name";
};

}  // namespace torma::common
