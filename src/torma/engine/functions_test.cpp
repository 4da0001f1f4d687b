#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "torma/common/profile_sifter/date_pattern.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/functions.h"
#include "torma/engine/translator.h"

namespace torma::engine {
namespace {

// The casts as they were once written in SQL, kept as their definition: the functions must give
// what these give, value for value.
std::string reference_cast_macro(const std::string& type) {
  return fmt::format(
      R"(CREATE OR REPLACE MACRO reference_cast_{0}(v) AS CASE )"
      R"(WHEN typeof(v) = 'VARCHAR' THEN CASE WHEN regexp_full_match(CAST(v AS VARCHAR), '\s*[+-]?[0-9]+\s*') )"
      R"(THEN TRY_CAST(trim(CAST(v AS VARCHAR)) AS {0}) ELSE TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS {0}) END )"
      R"(WHEN typeof(v) IN ('DOUBLE', 'FLOAT') OR typeof(v) LIKE 'DECIMAL%' THEN TRY_CAST(trunc(TRY_CAST(v AS DOUBLE)) AS {0}) )"
      R"(WHEN typeof(v) LIKE 'TIMESTAMP%' THEN TRY_CAST(floor(epoch(TRY_CAST(v AS TIMESTAMP))) AS {0}) )"
      R"(ELSE TRY_CAST(v AS {0}) END)",
      type);
}

const char* const kTargets[] = {"tinyint", "smallint", "integer", "bigint"};

// The reading of a value as a timestamp with a pattern, as it was once written in SQL.
constexpr const char* kReferenceToTimestamp =
    "CREATE OR REPLACE MACRO reference_to_timestamp(v, f) AS CASE WHEN typeof(v) IN ('TIMESTAMP', 'DATE', "
    "'TIMESTAMP WITH TIME ZONE', 'TIMESTAMP_NS', 'TIMESTAMP_MS', 'TIMESTAMP_S') THEN TRY_CAST(v AS TIMESTAMP) "
    "ELSE CAST(try_strptime(CAST(v AS VARCHAR), f) AS TIMESTAMP) END";

// A database with the engine's functions and the reference macros, as a session sets it up.
class Engine {
 public:
  Engine() {
    if (duckdb_open(nullptr, &db_) == DuckDBError) throw SQLError("cannot open DuckDB", "");
    duckdb_connection c = nullptr;
    if (duckdb_connect(db_, &c) == DuckDBError) throw SQLError("cannot connect", "");
    connection_ = Connection(c);
    run("SET TimeZone = 'UTC'");
    install_spark_functions(connection_.get());
    for (const char* t : kTargets) run(reference_cast_macro(t));
    run(kReferenceToTimestamp);
  }
  ~Engine() {
    connection_.reset();
    duckdb_close(&db_);
  }
  void run(const std::string& sql) { run_statement(connection_.get(), sql); }
  // Every row's columns as texts ("NULL" for NULL), columns joined by " | ".
  std::vector<std::string> rows(const std::string& sql) {
    QueryResult r = run_statement(connection_.get(), sql);
    std::vector<std::string> out;
    for (idx_t row = 0; row < duckdb_row_count(r.get()); ++row) {
      std::string line;
      for (idx_t col = 0; col < duckdb_column_count(r.get()); ++col) {
        char* v = duckdb_value_varchar(r.get(), col, row);
        line += (col ? " | " : "") + std::string(v ? v : "NULL");
        duckdb_free(v);
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  duckdb_database db_ = nullptr;
  Connection connection_;
};

std::string double_sql(double d) {
  if (std::isnan(d)) return "CAST('NaN' AS DOUBLE)";
  if (std::isinf(d)) return d > 0 ? "CAST('inf' AS DOUBLE)" : "CAST('-inf' AS DOUBLE)";
  return fmt::format("CAST({:.17g} AS DOUBLE)", d);
}

// Doubles around every bound of the four types, halves, and random bit patterns.
std::vector<double> double_values() {
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 0.9999999999999999, -0.9999999999999999, 1.5, -1.5, 2.5,
                                1e300, -1e300, 4.9e-324, 1.7976931348623157e308, NAN, INFINITY, -INFINITY};
  for (const int bits : {8, 16, 32, 64}) {
    for (const double sign : {1.0, -1.0}) {
      const double bound = sign * std::ldexp(1.0, bits - 1);
      for (const double d : {bound, bound - 1, bound + 1, bound - 0.5, bound + 0.5}) {
        values.push_back(d);
        values.push_back(std::nextafter(d, 0.0));
        values.push_back(std::nextafter(d, sign * INFINITY));
      }
    }
  }
  std::mt19937_64 random(31);
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000) / 1000, static_cast<int>(random() % 70)) *
                     (i % 2 ? 1 : -1));
  }
  return values;
}

// Texts: numbers as they are written in data (blanks, signs, leading zeros, fractions, exponents,
// words), the bounds of each type as digits, and random strings of the characters numbers use.
std::vector<std::string> text_values() {
  std::vector<std::string> values = {
      "", " ", "+", "-", "0", "-0", "+0", "007", " 12 ", "\t12\n", "\f-12\r", "\v12", "12\v", "1 2", "- 5", "+-5",
      "1.5", "-1.5", "-0.9", ".5", "5.", "1e3", "1E-3", "-2.5e2", "1e10", "1e19", "1e400", "0x1F", "0x1.8p1", "1_000",
      "1,5", "inf", "-Infinity", "Infinity", "NaN", "nan", "-inf", "1d", "1f", "2.5D", "abc", "12abc", "\xd9\xa1\xd9\xa2",
      "9223372036854775807.5", "9.2233720368547758e18", "99999999999999999999", "-99999999999999999999",
      "18446744073709551616", "-18446744073709551616", "340282366920938463463374607431768211456", "00000000000000000000012",
      " \t\n\f\r 42 \t\n\f\r ", "\xc2\xa0" "42", "42\xc2\xa0", "true", "false", "2024-01-05", "2024-01-05 10:20:30"};
  for (const int bits : {8, 16, 32, 64}) {
    for (const int sign : {1, -1}) {
      const __int128 bound = (__int128(1) << (bits - 1)) * sign;
      for (const __int128 v : {bound - 1, bound, bound + 1}) {
        const bool minus = v < 0;
        unsigned __int128 m = minus ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
        std::string digits;
        do {
          digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
          m /= 10;
        } while (m);
        values.push_back((minus ? "-" : "") + digits);
        values.push_back((minus ? " -" : " +") + digits + ".9 ");
      }
    }
  }
  std::mt19937_64 random(20261231);
  const std::string alphabet = "0123456789+-.eE \t";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (std::size_t n = 1 + random() % 10; n > 0; --n) s += alphabet[random() % alphabet.size()];
    values.push_back(s);
  }
  return values;
}

// Expressions of every type the casts read, a few values each (bounds, NULL, infinities).
std::vector<std::string> typed_values() {
  std::vector<std::string> v = {
      "NULL", "CAST(NULL AS VARCHAR)", "CAST(NULL AS BIGINT)", "CAST(NULL AS DOUBLE)", "CAST(NULL AS TIMESTAMP)",
      "true", "false", "CAST(NULL AS BOOLEAN)", "DATE '2024-01-05'", "DATE 'infinity'", "TIME '10:20:30'",
      "TIMETZ '10:20:30+01'", "INTERVAL 3 DAY", "CAST('12' AS BLOB)",
      "CAST('00000000-0000-0000-0000-00000000000c' AS UUID)", "[1, 2]", "[12]", "{'a': 12}", "MAP {1: 2}",
      "CAST([12] AS INTEGER[1])", "1.5", "-1.5", "12", "'12'", "'1.9'", "CAST(1.5 AS FLOAT)", "CAST(-2.75 AS FLOAT)",
      "CAST(3.4e38 AS FLOAT)", "CAST(2147483647 AS FLOAT)", "CAST(2147483520 AS FLOAT)", "CAST(-2147483648 AS FLOAT)"};
  for (const char* type : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
                           "UBIGINT", "HUGEINT", "UHUGEINT"}) {
    v.push_back(fmt::format("(SELECT min(x) FROM (SELECT CAST(NULL AS {0}) x UNION ALL SELECT CAST(0 AS {0})))", type));
  }
  const char* const integer_texts[] = {"0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "32767", "32768",
                                       "-32768", "-32769", "65535", "2147483647", "2147483648", "-2147483648",
                                       "-2147483649", "4294967295", "9223372036854775807", "-9223372036854775808",
                                       "18446744073709551615", "170141183460469231731687303715884105727",
                                       "-170141183460469231731687303715884105728",
                                       "340282366920938463463374607431768211455"};
  for (const char* type : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
                           "UBIGINT", "HUGEINT", "UHUGEINT"}) {
    for (const char* n : integer_texts) {
      // Only the values the type holds.
      v.push_back(fmt::format("TRY_CAST('{}' AS {})", n, type));
    }
  }
  std::mt19937_64 random(7);
  for (const auto& [width, scale] : std::vector<std::pair<int, int>>{
           {4, 2}, {9, 3}, {18, 0}, {18, 6}, {18, 17}, {38, 0}, {38, 10}, {38, 20}, {38, 37}}) {
    const std::string type = fmt::format("DECIMAL({}, {})", width, scale);
    for (int i = 0; i < 60; ++i) {
      std::string digits;
      const int n = 1 + static_cast<int>(random() % width);
      for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + random() % 10);
      if (i % 7 == 0) digits = std::string(width, '9');
      if (i % 7 == 1) digits = std::string(width - scale, '0') + std::string(scale, '9');
      const std::string text = (i % 2 ? "-" : "") +
                               (scale ? digits.substr(0, std::max(0, n - scale)) + "." +
                                            digits.substr(std::max(0, n - scale))
                                      : digits);
      v.push_back(fmt::format("TRY_CAST('{}' AS {})", text, type));
    }
  }
  // Timestamps of every kind: random instants over DuckDB's range, around the epoch, bounds.
  std::vector<std::int64_t> micros = {0, -1, 1, -999999, -1000000, -1000001, 999999, 1000000,
                                      9223372022400000000 - 1, -9223372022400000000 + 1,
                                      1704450030123456, -62135596800000000};
  for (int i = 0; i < 150; ++i) {
    // Subtracted as unsigned: a signed difference would overflow for the largest draws.
    micros.push_back(static_cast<std::int64_t>(random() % 18000000000000000000ULL - 9000000000000000000ULL));
    micros.push_back(static_cast<std::int64_t>(random() % 4000000000000000ULL) - 2000000000000000LL);
  }
  for (const std::int64_t m : micros) {
    for (const char* type : {"TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMPTZ"}) {
      v.push_back(fmt::format("TRY_CAST(make_timestamp(CAST({} AS BIGINT)) AS {})", m, type));
    }
    if (m > -9000000000000000000LL / 1000 && m < 9000000000000000000LL / 1000) {
      v.push_back(fmt::format("TRY_CAST(make_timestamp(CAST({} AS BIGINT)) AS TIMESTAMP_NS)", m));
      for (const int ns : {-999, -1, 1, 999}) {
        v.push_back(fmt::format("make_timestamp_ns(CAST({} AS BIGINT) * 1000 + {})", m, ns));
      }
    }
  }
  for (const char* type : {"TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMPTZ"}) {
    for (const char* text : {"infinity", "-infinity", "1970-01-01", "2024-01-05 10:20:30.999999", "0001-01-01"}) {
      v.push_back(fmt::format("TRY_CAST('{}' AS {})", text, type));
    }
  }
  return v;
}

// Every row where a function and its definition differ, as "input: got, not wanted".
std::vector<std::string> differences(Engine& engine, const std::string& values_table) {
  std::vector<std::string> out;
  for (const char* t : kTargets) {
    const auto rows = engine.rows(fmt::format(
        "SELECT i, CAST(v AS VARCHAR), typeof(v), CAST(g AS VARCHAR), CAST(w AS VARCHAR) FROM (SELECT i, v, "
        "torma_cast_{0}(v) AS g, reference_cast_{0}(v) AS w FROM {1}) WHERE g IS DISTINCT FROM w OR "
        "typeof(g) <> typeof(w) ORDER BY i",
        t, values_table));
    for (const auto& r : rows) out.push_back(std::string(t) + ": " + r);
  }
  return out;
}

void expect_same(Engine& engine, const std::string& values_table) {
  const auto diff = differences(engine, values_table);
  for (std::size_t i = 0; i < diff.size() && i < 20; ++i) ADD_FAILURE() << diff[i];
  EXPECT_EQ(diff.size(), 0u) << values_table;
  // The table is not all NULLs: most values convert to at least the widest type.
  const auto converted = engine.rows("SELECT count(torma_cast_bigint(v)) FROM " + values_table);
  EXPECT_NE(converted.at(0), "0") << values_table;
}

std::string values_table(Engine& engine, const std::string& name, const std::vector<std::string>& expressions) {
  std::string rows;
  for (std::size_t i = 0; i < expressions.size(); ++i) rows += fmt::format("{}({}, {})", i ? ", " : "", i, expressions[i]);
  engine.run(fmt::format("CREATE TABLE {} AS SELECT * FROM (VALUES {}) AS t(i, v)", name, rows));
  return name;
}

TEST(IntegerCasts, TextMatchesTheDefinition) {
  Engine engine;
  std::vector<std::string> expressions = {"CAST(NULL AS VARCHAR)"};
  for (const std::string& s : text_values()) expressions.push_back(quote_literal(s));
  expect_same(engine, values_table(engine, "texts", expressions));
}

TEST(IntegerCasts, DoublesMatchTheDefinition) {
  Engine engine;
  std::vector<std::string> expressions = {"CAST(NULL AS DOUBLE)"};
  for (const double d : double_values()) expressions.push_back(double_sql(d));
  expect_same(engine, values_table(engine, "doubles", expressions));
  // And the same values as floats.
  std::vector<std::string> floats = {"CAST(NULL AS FLOAT)"};
  for (const double d : double_values()) floats.push_back("TRY_CAST(" + double_sql(d) + " AS FLOAT)");
  expect_same(engine, values_table(engine, "floats", floats));
}

// Each typed value in a column of its own type, all in one row.
TEST(IntegerCasts, EveryTypeMatchesTheDefinition) {
  Engine engine;
  const auto expressions = typed_values();
  std::string columns;
  for (std::size_t i = 0; i < expressions.size(); ++i) columns += fmt::format("{}{} AS c{}", i ? ", " : "", expressions[i], i);
  engine.run("CREATE TABLE wide AS SELECT " + columns);
  std::size_t differing = 0;
  for (const char* t : kTargets) {
    std::string checks;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
      checks += fmt::format(
          ", CASE WHEN torma_cast_{0}(c{1}) IS DISTINCT FROM reference_cast_{0}(c{1}) OR typeof(torma_cast_{0}(c{1})) "
          "<> typeof(reference_cast_{0}(c{1})) THEN '{1}: ' || coalesce(CAST(torma_cast_{0}(c{1}) AS VARCHAR), 'NULL') "
          "|| ', not ' || coalesce(CAST(reference_cast_{0}(c{1}) AS VARCHAR), 'NULL') END",
          t, i);
    }
    const std::string found = engine.rows("SELECT concat_ws(' ; ', ''" + checks + ") FROM wide").at(0);
    if (!found.empty()) {
      ++differing;
      ADD_FAILURE() << t << found.substr(0, 2000);
    }
  }
  EXPECT_EQ(differing, 0u);
  // Most values convert.
  std::string counts;
  for (std::size_t i = 0; i < expressions.size(); ++i) counts += fmt::format(", count(torma_cast_bigint(c{}))", i);
  EXPECT_GT(std::stoul(engine.rows("SELECT list_sum([0" + counts + "]) FROM wide").at(0)), expressions.size() / 2);
  // Literals and constant expressions, folded when the statement is planned.
  for (const std::string& e : {std::string("'12'"), std::string("' -7 '"), std::string("'3.9e1'"), std::string("1.5"),
                               std::string("NULL"), std::string("TIMESTAMP '2024-01-05 10:20:30'")}) {
    for (const char* t : kTargets) {
      EXPECT_EQ(engine.rows(fmt::format("SELECT torma_cast_{0}({1}), typeof(torma_cast_{0}({1}))", t, e)),
                engine.rows(fmt::format("SELECT reference_cast_{0}({1}), typeof(reference_cast_{0}({1}))", t, e)))
          << t << " " << e;
    }
  }
}

// Types no Spark value has are refused by name when the call is bound (the definition read
// them through DuckDB's own casts).
TEST(IntegerCasts, RefusesTypesItDoesNotConvert) {
  Engine engine;
  for (const char* e : {"CAST('a' AS ENUM('a', 'b'))", "CAST('101' AS BIT)", "CAST(12 AS BIGNUM)",
                        "union_value(k := 12)"}) {
    try {
      engine.rows(fmt::format("SELECT torma_cast_integer({})", e));
      ADD_FAILURE() << e << " was converted";
    } catch (const SQLError& error) {
      EXPECT_NE(std::string(error.what()).find("torma_cast_integer: values of type"), std::string::npos) << error.what();
    }
  }
}

// The argument is evaluated as the definition evaluates it, even where its type is NULL: a
// failing argument fails the statement.
TEST(IntegerCasts, EvaluateAnArgumentOfTheNullType) {
  Engine engine;
  for (const std::string& function : {std::string("torma_cast_tinyint"), std::string("torma_cast_bigint"),
                                      std::string("reference_cast_bigint"), std::string("torma_to_timestamp"),
                                      std::string("reference_to_timestamp")}) {
    const std::string args = function.find("timestamp") != std::string::npos ? ", '%Y'" : "";
    try {
      engine.rows("SELECT " + function + "(error('boom ' || i)" + args + ") FROM range(2) AS r(i)");
      ADD_FAILURE() << function << " did not evaluate its argument";
    } catch (const SQLError& e) {
      EXPECT_NE(std::string(e.what()).find("boom 0"), std::string::npos) << function << ": " << e.what();
    }
    EXPECT_EQ(engine.rows("SELECT " + function + "(NULL" + args + ")"), std::vector<std::string>{"NULL"}) << function;
  }
}

// A cast of a cast of ...: the definition repeats its argument in every branch, so its unoptimised
// plan grows by a factor at each level; the functions' grows by a constant.
TEST(IntegerCasts, NestedCastsPlanInLinearSize) {
  Engine engine;
  engine.run("CREATE TABLE t AS SELECT '5' AS x");
  engine.run("SET explain_output = 'all'");
  const auto plan_size = [&](const std::string& function, int depth) {
    std::string e = "x";
    for (int i = 0; i < depth; ++i) e = function + "(" + e + ")";
    std::size_t size = 0;
    for (const auto& r : engine.rows("EXPLAIN SELECT " + e + " FROM t")) size += r.size();
    return size;
  };
  std::vector<std::size_t> reference, ours;
  for (int depth = 1; depth <= 4; ++depth) {
    reference.push_back(plan_size("reference_cast_bigint", depth));
    ours.push_back(plan_size("torma_cast_bigint", depth));
  }
  for (std::size_t d = 2; d < reference.size(); ++d) EXPECT_GT(reference[d], 4 * reference[d - 1]) << d;
  // Linear: the same growth at each level.
  for (std::size_t d = 2; d < ours.size(); ++d) EXPECT_EQ(ours[d] - ours[d - 1], ours[1] - ours[0]) << d;
  // And deep nesting plans and runs.
  std::string deep = "x";
  for (int i = 0; i < 40; ++i) deep = "torma_cast_" + std::string(kTargets[i % 4]) + "(" + deep + ")";
  engine.run("SET explain_output = 'physical_only'");
  EXPECT_EQ(engine.rows("SELECT " + deep + " FROM t"), std::vector<std::string>{"5"});
}

// The Java patterns the system writes: those of the date formats users declare (converted from
// their percent directives) and those the system's own SQL names.
std::vector<std::string> written_patterns() {
  std::vector<std::string> patterns = {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd", "yyyyMMdd", "yyMMdd", "MM/dd/yyyy",
                                       "yyyy-MM-dd'T'HH:mm:ss.SSSXXX", "yyyy-MM-dd HH:mm:ss ZZZ", "E, dd MMM yy h a"};
  for (const char* format :
       {"%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y%m%d", "%y%m%d", "%d/%m/%Y", "%m/%d/%Y %I:%M %p", "%d.%m.%Y %H:%M",
        "%Y-%m-%dT%H:%M:%S.%fZ", "%Y-%m-%dT%H:%M:%SZ", "v2%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S%z",
        "%Y-%m-%d %H:%M:%S %Z", "%b %d %Y", "%B %d, %Y", "%a, %d %b %Y %H:%M:%S", "%A %d %B %Y", "%j/%Y", "%Y-%m",
        "%Y", "%H:%M:%S", "%d-%b-%y", "%Y%m%d%H%M%S", "%Y/%m/%d %I%p"}) {
    patterns.push_back(*common::convert_python_date_format(std::string(format)));
  }
  return patterns;
}

// Inputs of every stored type a date column has: texts (the pattern's own text of instants
// from year 1 to 9999, and texts around it: cut short, trailing words, blanks, other forms),
// integers (the digits of dates, epoch seconds), dates, timestamps of each kind, doubles.
void make_inputs(Engine& engine, const std::string& pattern) {
  engine.run(
      "CREATE OR REPLACE TABLE stamps AS SELECT i, make_timestamp(CAST(CASE WHEN i < 8 THEN [0, -1, 951825600000000, "
      "-62135596800000000, 253402300799999999, 43200000000, 1704412800000000, 1704450030123456][i + 1] ELSE "
      "CAST(hash(i) % 7000000000000000 AS BIGINT) - 2208988800000000 END AS BIGINT)) AS t FROM range(400) AS r(i)");
  const std::string formatted = translate_spark_sql("date_format(t, " + common::spark_string_literal(pattern) + ")").sql;
  engine.run("CREATE OR REPLACE TABLE formatted AS SELECT i, " + formatted + " AS v FROM stamps");
  engine.run(
      "CREATE OR REPLACE TABLE texts AS SELECT v FROM formatted UNION ALL SELECT v || ' trailing' FROM formatted "
      "UNION ALL SELECT ' ' || v FROM formatted WHERE i < 50 UNION ALL SELECT v || ' ' FROM formatted WHERE i < 50 "
      "UNION ALL SELECT substr(v, 1, length(v) - 1) FROM formatted WHERE i < 100 UNION ALL SELECT upper(v) FROM "
      "formatted WHERE i < 30 UNION ALL SELECT lower(v) FROM formatted WHERE i < 30 UNION ALL SELECT * FROM (VALUES "
      "(''), ('garbage'), (NULL), ('2024-01-05'), ('2024-01-05 10:20:30'), ('20240105'), ('240105'), ('13/45/2024'), "
      "('2024-02-30'), ('2023-02-29 00:00:00'), ('2024-01-05T10:20:30.123456Z'), ('01/05/2024 12:00 AM'), "
      "('Fri, 05 Jan 24 10 PM'), ('005/2024'), ('2024-13'), ('99999-01-01')) AS t(v)");
  engine.run(
      "CREATE OR REPLACE TABLE integers AS SELECT CAST(strftime(t, '%Y%m%d') AS BIGINT) AS v FROM stamps WHERE "
      "year(t) >= 1000 UNION ALL SELECT CAST(strftime(t, '%y%m%d') AS BIGINT) FROM stamps UNION ALL SELECT "
      "CAST(strftime(t, '%Y%m%d%H%M%S') AS BIGINT) FROM stamps WHERE year(t) >= 1000 UNION ALL SELECT "
      "CAST(epoch(t) AS BIGINT) FROM stamps UNION ALL SELECT * FROM (VALUES (CAST(NULL AS BIGINT)), (0), (-1), "
      "(2024), (202401), (20241305), (99991231), (-20240105), (9223372036854775807)) AS t(v)");
  engine.run("CREATE OR REPLACE TABLE ints AS SELECT TRY_CAST(v AS INTEGER) AS v FROM integers");
  engine.run(
      "CREATE OR REPLACE TABLE dates AS SELECT CAST(t AS DATE) AS v FROM stamps UNION ALL SELECT * FROM (VALUES "
      "(DATE 'infinity'), (DATE '-infinity'), (CAST(NULL AS DATE))) AS t(v)");
  engine.run(
      "CREATE OR REPLACE TABLE timestamps AS SELECT t AS v FROM stamps UNION ALL SELECT * FROM (VALUES (TIMESTAMP "
      "'infinity'), (TIMESTAMP '-infinity'), (CAST(NULL AS TIMESTAMP))) AS t(v)");
  for (const char* kind : {"TIMESTAMPTZ", "TIMESTAMP_NS", "TIMESTAMP_MS", "TIMESTAMP_S"}) {
    // (DuckDB's TRY_CAST to TIMESTAMP_NS fails outside the nanoseconds' range.)
    engine.run(fmt::format("CREATE OR REPLACE TABLE timestamps_{0} AS SELECT TRY_CAST(t AS {0}) AS v FROM stamps "
                           "WHERE t BETWEEN TIMESTAMP '1678-01-01' AND TIMESTAMP '2262-01-01'",
                           kind));
  }
  engine.run(
      "CREATE OR REPLACE TABLE doubles AS SELECT CAST(v AS DOUBLE) AS v FROM integers UNION ALL SELECT * FROM (VALUES "
      "(20240105.5), (CAST('NaN' AS DOUBLE)), (1.7e9)) AS t(v)");
}

// Spark's to_timestamp, unix_timestamp and to_date with a pattern, over every stored type, give
// what the definition gives, row for row.
TEST(ToTimestamp, MatchesTheDefinitionForEveryPatternAndStoredType) {
  Engine engine;
  std::size_t differing = 0;
  for (const std::string& pattern : written_patterns()) {
    make_inputs(engine, pattern);
    for (const char* call : {"to_timestamp", "unix_timestamp", "to_date"}) {
      const std::string ours = translate_spark_sql(fmt::format("{}(v, {})", call, common::spark_string_literal(pattern))).sql;
      ASSERT_NE(ours.find("torma_to_timestamp("), std::string::npos) << ours;
      std::string reference = ours;
      reference.replace(reference.find("torma_to_timestamp("), 19, "reference_to_timestamp(");
      for (const char* table : {"texts", "integers", "ints", "dates", "timestamps", "timestamps_TIMESTAMPTZ",
                                "timestamps_TIMESTAMP_NS", "timestamps_TIMESTAMP_MS", "timestamps_TIMESTAMP_S",
                                "doubles"}) {
        const auto diff = engine.rows(fmt::format(
            "SELECT CAST(v AS VARCHAR), CAST(g AS VARCHAR), CAST(w AS VARCHAR) FROM (SELECT v, {} AS g, {} AS w FROM "
            "{}) WHERE g IS DISTINCT FROM w OR typeof(g) <> typeof(w) LIMIT 5",
            ours, reference, table));
        for (const auto& d : diff) {
          if (++differing <= 20) ADD_FAILURE() << pattern << " " << call << " " << table << ": " << d;
        }
      }
    }
    // The pattern's own texts read back.
    const std::string read = translate_spark_sql("to_timestamp(v, " + common::spark_string_literal(pattern) + ")").sql;
    EXPECT_NE(engine.rows("SELECT count(" + read + ") FROM formatted").at(0), "0") << pattern;
  }
  EXPECT_EQ(differing, 0u);
}

// A pattern reads a text only where it reads all of it, blanks around it aside; a pattern that
// ends with its seconds also reads a fraction of the second after them (with the Z of UTC).
TEST(ToTimestamp, ReadsOnlyTheTextsThePatternReadsWhole) {
  Engine engine;
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"MM/dd/yyyy HH:mm", "03/10/2024 04:12 PM", "NULL"},
      {"MM/dd/yyyy h:mm a", "03/10/2024 04:12 PM", "2024-03-10 16:12:00"},
      {"MM/dd/yyyy", "03/10/2024 04:12", "NULL"},
      {"yyyy-MM-dd", "2024-01-05 10:20:30", "NULL"},
      {"yyyy-MM-dd", " 2024-01-05 ", "2024-01-05 00:00:00"},
      {"yyyyMMdd", "20240105x", "NULL"},
      {"yyyy", "2024-01", "NULL"},
      {"yyyy-MM-dd'T'HH:mm:ss'Z'", "2013-07-01T00:00:58Z", "2013-07-01 00:00:58"},
      {"yyyy-MM-dd'T'HH:mm:ss'Z'", "2013-07-01T00:00:58", "NULL"},
      {"yyyy-MM-dd'T'HH:mm:ss", "2013-07-01T00:00:58.250000Z", "2013-07-01 00:00:58.25"},
      {"yyyy-MM-dd'T'HH:mm:ss.000'Z'", "2013-07-01T00:00:58.000Z", "2013-07-01 00:00:58"},
      {"yyyy-MM-dd HH:mm:ss", "2024-01-05 10:00:00.5", "2024-01-05 10:00:00.5"},
      {"yyyy-MM-dd HH:mm:ss", "2024-01-05 10:00:00 UTC", "NULL"},
      {"yyyy-MM-dd'T'HH:mm:ssXXX", "2024-01-05T10:00:00+02:00", "2024-01-05 08:00:00"},
      {"yyyy-MM-dd'T'HH:mm:ssXXX", "2024-01-05T10:00:00Z", "2024-01-05 10:00:00"},
      {"yyyy-MM-dd", "2024-02-30", "NULL"},
  };
  for (const auto& [pattern, text, read] : cases) {
    const std::string sql = translate_spark_sql(fmt::format("to_timestamp({}, {})", common::spark_string_literal(text),
                                                            common::spark_string_literal(pattern)))
                                .sql;
    EXPECT_EQ(engine.rows("SELECT " + sql), std::vector<std::string>{read}) << pattern << " on " << text;
  }
}

// A reading of a reading of ...: the definition names its value twice, so its unoptimised
// plan grows by a factor at each level; the engine's grows by a constant.
TEST(ToTimestamp, NestedReadingsPlanInLinearSize) {
  Engine engine;
  engine.run("CREATE TABLE t AS SELECT '2024-01-05' AS x");
  engine.run("SET explain_output = 'all'");
  const auto plan_size = [&](bool reference, int depth) {
    std::string e = "x";
    for (int i = 0; i < depth; ++i) e = "unix_timestamp(to_timestamp(" + e + ", 'yyyy-MM-dd'), 'yyyy')";
    std::string sql = translate_spark_sql("SELECT " + e + " FROM t").sql;
    if (reference) {
      for (std::size_t at = sql.find("torma_to_timestamp("); at != std::string::npos; at = sql.find("torma_to_timestamp(")) {
        sql.replace(at, 19, "reference_to_timestamp(");
      }
    }
    std::size_t size = 0;
    for (const auto& r : engine.rows("EXPLAIN " + sql)) size += r.size();
    return size;
  };
  std::vector<std::size_t> reference, ours;
  for (int depth = 1; depth <= 3; ++depth) {
    reference.push_back(plan_size(true, depth));
    ours.push_back(plan_size(false, depth));
  }
  for (std::size_t d = 1; d < reference.size(); ++d) EXPECT_GT(reference[d], 2 * reference[d - 1]) << d;
  // Linear: about the same growth at each level (the names' lengths vary a little).
  for (std::size_t d = 2; d < ours.size(); ++d) {
    EXPECT_LT(std::abs(static_cast<double>(ours[d] - ours[d - 1]) - static_cast<double>(ours[1] - ours[0])),
              0.1 * static_cast<double>(ours[1] - ours[0]))
        << d;
  }
  std::string deep = "x";
  for (int i = 0; i < 12; ++i) deep = "to_timestamp(" + deep + ", 'yyyy-MM-dd')";
  engine.run("SET explain_output = 'physical_only'");
  EXPECT_EQ(engine.rows(translate_spark_sql("SELECT CAST(" + deep + " AS STRING) FROM t").sql),
            std::vector<std::string>{"2024-01-05 00:00:00"});
}

// The rounding of derived numbers against DuckDB's own round() written out in SQL, over values
// of every magnitude a double has (subnormals to the largest), both signs and ties of the
// digits it keeps.
TEST(NumericRounding, MatchesDuckDBsRoundAtEveryMagnitude) {
  Engine engine;
  engine.run(
      "CREATE TABLE t AS SELECT (CASE WHEN e % 2 = 0 THEN 1 ELSE -1 END) * m * pow(10.0, e) AS x FROM range(-325, "
      "309) r(e), (VALUES (1.0), (1.2345678901234567), (9.999999999949999), (7.3665078125), (5.0000000005), "
      "(3.14159265358979)) v(m)");
  const std::string reference =
      "round(round(x, CAST(greatest(0, 11 - floor(log10(abs(x)))) AS INTEGER)), "
      "CAST(greatest(0, 9 - floor(log10(abs(x)))) AS INTEGER))";
  const auto differing = engine.rows(fmt::format(
      "SELECT CAST(x AS VARCHAR) || ': ' || CAST(torma_numeric_rounding_of(x) AS VARCHAR) || ', not ' || "
      "CAST({0} AS VARCHAR) FROM t WHERE x <> 0 AND isfinite(x) AND torma_numeric_rounding_of(x) IS DISTINCT FROM {0}",
      reference));
  for (std::size_t i = 0; i < differing.size() && i < 20; ++i) ADD_FAILURE() << differing[i];
  EXPECT_EQ(engine.rows("SELECT count(*) FROM t WHERE x <> 0 AND isfinite(x)").at(0), "3788");
}

}  // namespace
}  // namespace torma::engine
