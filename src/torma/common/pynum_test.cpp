#include "torma/common/pynum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "torma/common/error.h"

namespace torma::common {
namespace {

const double INF = std::numeric_limits<double>::infinity();

TEST(PyFloat, AcceptsWhatPythonAccepts) {
  const std::vector<std::pair<std::string, double>> cases = {
      {" 1.5 ", 1.5},        {"-Infinity", -INF},    {"INF", INF},           {"+inf", INF},
      {"1_000.5", 1000.5},   {"1e5", 100000.0},      {"1E-2", 0.01},         {".5", 0.5},
      {"5.", 5.0},           {"\t\n 2 \xC2\xA0", 2.0}, {"1e400", INF},       {"0001", 1.0},
      {"1e1_0", 1e10},       {"-0", -0.0},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = try_py_float(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(*value, expected) << text;
    EXPECT_EQ(std::signbit(*value), std::signbit(expected)) << text;
  }
  EXPECT_TRUE(std::isnan(py_float("nan")));
  EXPECT_TRUE(std::isnan(py_float("-nAn")));
  const double tiny = py_float("-1e-400");
  EXPECT_EQ(tiny, 0.0);
  EXPECT_TRUE(std::signbit(tiny));
}

TEST(PyFloat, RefusesWhatPythonRefuses) {
  for (const char* text : {"", "  ", "1,5", "0x10", "1__0", "_1", "1_", "1._5", "1_.5", ".", "e5",
                           "1e", "1e+", "nan1", "in f", "1.5.2", "--1", "+-1", "infinit",
                           "1 000"}) {
    EXPECT_FALSE(try_py_float(text).has_value()) << text;
  }
  try {
    py_float(" 1,5");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "could not convert string to float: ' 1,5'");
  }
}

TEST(PyInt, ParsesPythonIntegers) {
  struct Case {
    std::string text;
    PyIntStatus status;
    std::int64_t value;
    std::string digits;
  };
  const std::vector<Case> cases = {
      {" 42 ", PyIntStatus::Ok, 42, "42"},
      {"-0", PyIntStatus::Ok, 0, "0"},
      {"+7", PyIntStatus::Ok, 7, "7"},
      {"1_000", PyIntStatus::Ok, 1000, "1000"},
      {"007", PyIntStatus::Ok, 7, "7"},
      {"0_0", PyIntStatus::Ok, 0, "0"},
      {"-9223372036854775808", PyIntStatus::Ok, std::numeric_limits<std::int64_t>::min(),
       "-9223372036854775808"},
      {"9223372036854775807", PyIntStatus::Ok, std::numeric_limits<std::int64_t>::max(),
       "9223372036854775807"},
      {"9223372036854775808", PyIntStatus::Overflow, 0, "9223372036854775808"},
      {"-000123456789012345678901234567890", PyIntStatus::Overflow, 0,
       "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    const PyIntParse parsed = parse_py_int(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.text;
    EXPECT_EQ(parsed.digits, c.digits) << c.text;
    if (c.status == PyIntStatus::Ok) {
      EXPECT_EQ(parsed.value, c.value) << c.text;
    }
  }
  for (const char* text : {"", " ", "1.0", "0x10", "1__0", "_1", "1_", "+ 1", "1e3", "--1", "12a"}) {
    EXPECT_EQ(parse_py_int(text).status, PyIntStatus::Invalid) << text;
  }
}

TEST(PyInt, RaisingFormTellsInvalidFromTooLarge) {
  EXPECT_EQ(py_int("-12"), -12);
  try {
    py_int("1.0");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "invalid literal for int() with base 10: '1.0'");
  }
  try {
    py_int("99999999999999999999");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "int too large to convert to 64-bit integer: '99999999999999999999'");
  }
}

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
  struct Case {
    std::int64_t a, b, quotient;
  };
  const std::vector<Case> cases = {
      {7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-6, 2, -3}, {0, 5, 0}, {-1, 1000, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(floor_div(c.a, c.b), c.quotient) << c.a << " // " << c.b;
}

}  // namespace
}  // namespace torma::common
