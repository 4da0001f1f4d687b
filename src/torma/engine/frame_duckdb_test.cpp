#include "torma/engine/frame_duckdb.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/error.h"

namespace torma::engine {
namespace {

class FrameFromDuckdb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
  }
  void TearDown() override {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  Frame query(const std::string& sql) { return frame_from_duckdb_query(con_, sql); }

  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

std::vector<std::string> cell_reprs(const Series& s) {
  std::vector<std::string> out;
  for (size_t row = 0; row < s.size(); ++row) out.push_back(py_repr(s.at(row)));
  return out;
}

struct ConversionCase {
  std::string sql;  // one column named x
  DType dtype;
  std::vector<std::string> cells;
};

TEST_F(FrameFromDuckdb, EngineTypesBecomePandasDtypes) {
  const std::vector<ConversionCase> cases = {
      // Integers: int64 without NULLs, float64 with NaN as soon as one is NULL.
      {"SELECT x FROM (VALUES (1::INTEGER), (-2)) t(x)", DType::INT64, {"1", "-2"}},
      {"SELECT x FROM (VALUES (1::INTEGER), (NULL)) t(x)", DType::FLOAT64, {"1.0", "nan"}},
      {"SELECT x FROM (VALUES ((-5)::TINYINT), (300::SMALLINT)) t(x)", DType::INT64,
       {"-5", "300"}},
      {"SELECT x FROM (VALUES (255::UTINYINT), (NULL)) t(x)", DType::FLOAT64, {"255.0", "nan"}},
      {"SELECT 4000000000::UINTEGER AS x", DType::INT64, {"4000000000"}},
      {"SELECT 9223372036854775807::UBIGINT AS x", DType::INT64, {"9223372036854775807"}},
      {"SELECT sum(i) AS x FROM range(4) t(i)", DType::INT64, {"6"}},
      {"SELECT (-9223372036854775808)::HUGEINT AS x", DType::INT64, {"-9223372036854775808"}},
      // Floating point: NULL and NaN are both NaN.
      {"SELECT x FROM (VALUES (1.5::DOUBLE), (NULL), ('nan'::DOUBLE)) t(x)", DType::FLOAT64,
       {"1.5", "nan", "nan"}},
      {"SELECT x FROM (VALUES (0.1::FLOAT), (NULL), (3e38::FLOAT)) t(x)", DType::FLOAT64,
       {"0.1", "nan", "3e+38"}},
      // Booleans: bool without NULLs, object True/False/None with them.
      {"SELECT x FROM (VALUES (true), (false)) t(x)", DType::BOOL, {"True", "False"}},
      {"SELECT x FROM (VALUES (true), (NULL), (false)) t(x)", DType::OBJECT,
       {"True", "None", "False"}},
      // Timestamps of every unit become nanoseconds; NULL is NaT.
      {"SELECT x FROM (VALUES (TIMESTAMP '2020-01-01 10:00:00.5'), (NULL)) t(x)",
       DType::DATETIME64, {"Timestamp('2020-01-01 10:00:00.500000')", "NaT"}},
      {"SELECT '1969-12-31 23:59:59'::TIMESTAMP_S AS x", DType::DATETIME64,
       {"Timestamp('1969-12-31 23:59:59')"}},
      {"SELECT '2020-01-01 00:00:00.123'::TIMESTAMP_MS AS x", DType::DATETIME64,
       {"Timestamp('2020-01-01 00:00:00.123000')"}},
      {"SELECT '2020-01-01 00:00:00.123456789'::TIMESTAMP_NS AS x", DType::DATETIME64,
       {"Timestamp('2020-01-01 00:00:00.123456789')"}},
      {"SELECT '2020-01-01 00:00:00+02'::TIMESTAMPTZ AS x", DType::DATETIME64,
       {"Timestamp('2019-12-31 22:00:00')"}},
      // Dates are datetime.date objects, as Spark collects them.
      {"SELECT x FROM (VALUES (DATE '2020-01-01'), (NULL)) t(x)", DType::OBJECT,
       {"datetime.date(2020, 1, 1)", "None"}},
      {"SELECT TIME '10:15:30.25' AS x", DType::OBJECT, {"'10:15:30.250000'"}},
      // Texts, inline and out of line in the engine's storage.
      {"SELECT x FROM (VALUES ('short'), ('a text longer than twelve bytes'), (NULL)) t(x)",
       DType::OBJECT, {"'short'", "'a text longer than twelve bytes'", "None"}},
      {"SELECT 'b'::ENUM('a', 'b') AS x", DType::OBJECT, {"'b'"}},
      {"SELECT '\\x00ab'::BLOB AS x", DType::OBJECT, {"b'\\x00ab'"}},
      // Decimals keep their scale, as decimal.Decimal does.
      {"SELECT x::DECIMAL(10, 2) AS x FROM (VALUES (1.5), (-0.05), (NULL)) t(x)", DType::OBJECT,
       {"Decimal('1.50')", "Decimal('-0.05')", "None"}},
      {"SELECT 0.0000001::DECIMAL(18, 7) AS x", DType::OBJECT, {"Decimal('1E-7')"}},
      {"SELECT '12345678901234567890.5'::DECIMAL(38, 10) AS x", DType::OBJECT,
       {"Decimal('12345678901234567890.5000000000')"}},
      // Nested values.
      {"SELECT x FROM (VALUES ([1, NULL, 3]), (NULL), ([])) t(x)", DType::OBJECT,
       {"[1, None, 3]", "None", "[]"}},
      {"SELECT [['a'], ['b', 'c']] AS x", DType::OBJECT, {"[['a'], ['b', 'c']]"}},
      {"SELECT [1, 2]::INTEGER[2] AS x", DType::OBJECT, {"[1, 2]"}},
      {"SELECT x FROM (VALUES (MAP {'a': 1.5::DOUBLE, 'b': NULL}), (NULL)) t(x)", DType::OBJECT,
       {"{'a': 1.5, 'b': None}", "None"}},
      {"SELECT {'k': 1, 'v': [DATE '2020-01-02']} AS x", DType::OBJECT,
       {"{'k': 1, 'v': [datetime.date(2020, 1, 2)]}"}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const Frame df = query(c.sql);
    ASSERT_EQ(df.columns(), std::vector<std::string>{"x"});
    EXPECT_EQ(df["x"].dtype(), c.dtype) << dtype_name(df["x"].dtype());
    EXPECT_EQ(cell_reprs(df["x"]), c.cells);
  }
}

struct FailureCase {
  std::string sql;
  std::string kind;     // Python kind of the error
  std::string message;  // text its message contains
};

TEST_F(FrameFromDuckdb, UnrepresentableValuesFailWithTheColumnNamed) {
  const std::vector<FailureCase> cases = {
      {"SELECT INTERVAL 1 DAY AS x", "TypeError", "Unsupported engine type INTERVAL of column 'x'"},
      {"SELECT [INTERVAL 1 DAY] AS x", "TypeError", "INTERVAL of column 'x'"},
      {"SELECT TIMESTAMP '9999-12-31' AS x", "ValueError",
       "Out of bounds nanosecond timestamp: 9999-12-31 00:00:00 (column 'x')"},
      {"SELECT 'infinity'::TIMESTAMP AS x", "ValueError", "infinity (column 'x')"},
      {"SELECT 18446744073709551615::UBIGINT AS x", "ValueError",
       "Integer 18446744073709551615 of column 'x' does not fit into int64"},
      {"SELECT 9223372036854775808::HUGEINT AS x", "ValueError", "9223372036854775808"},
      {"SELECT * FROM no_such_table", "AnalysisException", "no_such_table"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      query(c.sql);
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

TEST_F(FrameFromDuckdb, NullsInALaterChunkDecideTheDtype) {
  const Frame df = query(
      "SELECT i AS plain, CASE WHEN i = 3000 THEN NULL ELSE i END AS holed, "
      "CASE WHEN i = 4999 THEN NULL ELSE i % 2 = 0 END AS flag, "
      "'value number ' || i AS text FROM range(5000) t(i) ORDER BY i");
  ASSERT_EQ(df.shape(), (std::pair<size_t, size_t>{5000, 4}));
  EXPECT_EQ(df["plain"].dtype(), DType::INT64);
  EXPECT_EQ(df["plain"].int64_values()[4321], 4321);
  const Series& holed = df["holed"];
  ASSERT_EQ(holed.dtype(), DType::FLOAT64);
  EXPECT_TRUE(std::isnan(holed.float64_values()[3000]));
  EXPECT_EQ(holed.float64_values()[2999], 2999.0);
  EXPECT_EQ(holed.float64_values()[4999], 4999.0);
  EXPECT_EQ(holed.nunique(), 4999);
  const Series& flag = df["flag"];
  ASSERT_EQ(flag.dtype(), DType::OBJECT);
  EXPECT_EQ(py_repr(flag.at(4998)), "True");
  EXPECT_EQ(py_repr(flag.at(4999)), "None");
  EXPECT_EQ(py_repr(df["text"].at(4096)), "'value number 4096'");
}

TEST_F(FrameFromDuckdb, EmptyResultsKeepNamesAndDtypes) {
  const Frame df = query("SELECT 1::INTEGER AS a, true AS b, 'x' AS a WHERE false");
  EXPECT_EQ(df.columns(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(df.num_rows(), 0u);
  EXPECT_EQ(df.column(0).dtype(), DType::INT64);
  EXPECT_EQ(df.column(1).dtype(), DType::BOOL);
  EXPECT_EQ(df.column(2).dtype(), DType::OBJECT);
}

TEST_F(FrameFromDuckdb, ReadsStreamingResults) {
  duckdb_prepared_statement stmt = nullptr;
  ASSERT_EQ(duckdb_prepare(con_, "SELECT i, i::DOUBLE / 2 AS half FROM range(3000) t(i) ORDER BY i",
                           &stmt),
            DuckDBSuccess);
  duckdb_pending_result pending = nullptr;
  ASSERT_EQ(duckdb_pending_prepared_streaming(stmt, &pending), DuckDBSuccess);
  duckdb_result result;
  ASSERT_EQ(duckdb_execute_pending(pending, &result), DuckDBSuccess);
  const Frame df = frame_from_duckdb_result(&result);
  duckdb_destroy_result(&result);
  duckdb_destroy_pending(&pending);
  duckdb_destroy_prepare(&stmt);
  ASSERT_EQ(df.num_rows(), 3000u);
  EXPECT_EQ(df["i"].int64_values()[2999], 2999);
  EXPECT_EQ(py_repr(df["half"].at(3)), "1.5");
}

}  // namespace
}  // namespace torma::engine
