#include "torma/vex/relational_schema/detect/detect_support.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

namespace torma::vex {
namespace {

using engine::Value;

// The text written for a value must be what the engine itself writes when SQL casts the
// column to text: per engine type, the typed values and the engine's casts side by side.
TEST(EngineText, MatchesTheEnginesOwnCastToText) {
  const engine::SQLContext ctx;
  const std::vector<std::pair<std::string, std::vector<std::string>>> columns = {
      {"BIGINT", {"1", "-42", "NULL", "9007199254740992"}},
      {"INT", {"7", "NULL"}},
      {"DOUBLE", {"1.0", "2.5", "0.1", "1e-05", "0.0001", "1e16", "123456789.125", "-0.0", "1e300"}},
      {"FLOAT", {"0.1", "2.0", "1e-07", "3.4e38", "16777216"}},
      {"BOOLEAN", {"true", "false", "NULL"}},
      {"DECIMAL(10,2)", {"1.5", "-0.25", "100"}},
      {"STRING", {"'a b'", "''", "'ünï'"}},
      {"BINARY", {"'ab'", "'a b~'", "'x\\\\y'", "'é'"}},
  };
  for (const auto& [type, literals] : columns) {
    SCOPED_TRACE(type);
    std::string values;
    for (const std::string& l : literals)
      values += (values.empty() ? "(" : ", (") + std::string("CAST(") + l + " AS " + type + "))";
    const engine::DataFrame typed = ctx.sql("SELECT * FROM (VALUES " + values + ") AS v(x)");
    const engine::Frame cells = typed.collect();
    const engine::Frame texts = typed.select_expr({"CAST(x AS STRING) AS s"}).collect();
    const engine::DataType data_type = typed.schema()["x"].data_type;
    for (std::size_t row = 0; row < cells.num_rows(); ++row) {
      if (cells["x"].is_missing(row)) continue;
      EXPECT_EQ(engine_text(cells["x"].at(row), data_type), texts["s"].at(row).as_string()) << literals[row];
    }
  }
}

TEST(NullText, BlankAndMarkerTextsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},        {"  \t\r\n", true}, {"\xC2\xA0", true},  {"\xE3\x80\x80", true},
      {"NULL", true},    {"null\n", true},   {"null\n\n", false}, {" null", false},
      {"Null", false},   {"N.A", false},     {"#N/A N/A", true},  {"x", false},
      {"nan", true},     {"1.#IND", true},   {"1x#IND", false},  {"\x1f", true},
      {"\xC2\x85", true}, {"(null)", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_null_text(text), expected) << text;
}

TEST(ValueCodes, CountDistinctValuesWithMissingOnce) {
  const engine::Series s = engine::Series::object(
      "s", {Value("a"), Value(), Value(1), Value(1.0), Value(true), Value(std::nan("")), Value("a")});
  const ValueCodes codes = encode_values(s);
  EXPECT_EQ(codes.codes, (std::vector<std::int32_t>{0, -1, 1, 1, 1, -1, 0}));
  EXPECT_EQ(codes.first_row, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(codes.nunique_with_missing(), 3);
  EXPECT_EQ(encode_values(engine::Series::float64("f", {})).nunique_with_missing(), 0);
}

}  // namespace
}  // namespace torma::vex
