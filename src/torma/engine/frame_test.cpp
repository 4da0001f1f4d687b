#include "torma/engine/frame.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/error.h"

namespace torma::engine {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t DAY = 86'400'000'000'000;

std::vector<std::string> reprs(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(py_repr(v));
  return out;
}

std::vector<std::pair<std::string, int64_t>> reprs(const std::vector<ValueCount>& counts) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const ValueCount& c : counts) out.emplace_back(py_repr(c.value), c.count);
  return out;
}

// ---- text forms ------------------------------------------------------------------------------

struct TextCase {
  Value value;
  std::string str;
  std::string repr;
};

TEST(FrameValueText, StrAndReprAsPythonWritesThem) {
  const std::vector<TextCase> cases = {
      {Value(), "None", "None"},
      {Value(true), "True", "True"},
      {Value(-7), "-7", "-7"},
      {Value(1.0), "1.0", "1.0"},
      {Value(1e16), "1e+16", "1e+16"},
      {Value(1e-05), "1e-05", "1e-05"},
      {Value(0.0001), "0.0001", "0.0001"},
      {Value(123456789.0), "123456789.0", "123456789.0"},
      {Value(-0.0), "-0.0", "-0.0"},
      {Value(NaN), "nan", "nan"},
      {Value("it's"), "it's", "\"it's\""},
      {Value("a\tb"), "a\tb", "'a\\tb'"},
      {Value(Bytes{std::string("a\0'", 3)}), "b\"a\\x00'\"", "b\"a\\x00'\""},
      {Value(Decimal{"1.50"}), "1.50", "Decimal('1.50')"},
      {Value(Timestamp{0}), "1970-01-01 00:00:00", "Timestamp('1970-01-01 00:00:00')"},
      {Value(Timestamp{1'500'000'000}), "1970-01-01 00:00:01.500000",
       "Timestamp('1970-01-01 00:00:01.500000')"},
      {Value(Timestamp{1}), "1970-01-01 00:00:00.000000001",
       "Timestamp('1970-01-01 00:00:00.000000001')"},
      {Value(Timestamp{-1'000'000'000}), "1969-12-31 23:59:59",
       "Timestamp('1969-12-31 23:59:59')"},
      {Value(Timestamp{}), "NaT", "NaT"},
      {Value(Date{18262}), "2020-01-01", "datetime.date(2020, 1, 1)"},
      {Value(Date{-1}), "1969-12-31", "datetime.date(1969, 12, 31)"},
      {Value(Value::List{1, "a", Value(), 2.5}), "[1, 'a', None, 2.5]", "[1, 'a', None, 2.5]"},
      {Value(Value::Map{{"a", 1}, {"b", Value::List{}}}), "{'a': 1, 'b': []}",
       "{'a': 1, 'b': []}"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(py_str(c.value), c.str) << c.repr;
    EXPECT_EQ(py_repr(c.value), c.repr) << c.str;
  }
}

// ---- equality as pandas groups values --------------------------------------------------------

struct EqualityCase {
  std::string label;
  Value a;
  Value b;
  bool equal;
};

TEST(FrameValue, EqualityAndHashAgree) {
  const std::vector<EqualityCase> cases = {
      {"True equals 1", true, 1, true},
      {"1 equals 1.0", 1, 1.0, true},
      {"1 differs from 1.5", 1, 1.5, false},
      {"decimal equals integer", Decimal{"1.0"}, 1, true},
      {"decimals by value", Decimal{"0.10"}, Decimal{"0.1"}, true},
      {"text is no number", "1", 1, false},
      {"NaN and None are one missing value", NaN, Value(), true},
      {"NaT and None are one missing value", Timestamp{}, Value(), true},
      {"missing differs from a value", Value(), 0, false},
      {"signed zeros", 0.0, -0.0, true},
      {"int beyond double precision", int64_t{9007199254740993}, 9007199254740992.0, false},
      {"dicts ignore order", Value::Map{{"a", 1}, {"b", 2}}, Value::Map{{"b", 2}, {"a", 1}},
       true},
      {"dicts compare values", Value::Map{{"a", 1}}, Value::Map{{"a", 2}}, false},
      {"lists keep order", Value::List{1, 2}, Value::List{2, 1}, false},
      {"lists compare numbers by value", Value::List{1}, Value::List{1.0}, true},
      {"timestamp is no date", Timestamp{0}, Date{0}, false},
      {"bytes are no text", Bytes{"a"}, "a", false},
  };
  for (const EqualityCase& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.label;
    EXPECT_EQ(c.b == c.a, c.equal) << c.label;
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.label;
    }
  }
}

TEST(FrameValue, TypedAccessRefusesOtherKinds) {
  EXPECT_EQ(Value(3).as_int(), 3);
  EXPECT_THROW(Value(3).as_float(), common::TypeError);
  EXPECT_THROW(Value("x").as_list(), common::TypeError);
}

// ---- column operations -----------------------------------------------------------------------

struct SeriesCase {
  std::string label;
  Series series;
  int64_t nunique;
  int64_t nunique_with_missing;
  std::vector<std::pair<std::string, int64_t>> value_counts;
  std::vector<std::pair<std::string, int64_t>> value_counts_with_missing;
  std::vector<std::string> unique;
  std::vector<uint8_t> isnull;
  std::optional<double> median;  // absent: median raises TypeError
};

TEST(FrameSeries, CountsUniqueMissingAndMedian) {
  const std::vector<SeriesCase> cases = {
      {"int64 with ties",
       Series::int64("i", {3, 1, 3, 2, 1, 3}),
       3, 3,
       {{"3", 3}, {"1", 2}, {"2", 1}},
       {{"3", 3}, {"1", 2}, {"2", 1}},
       {"3", "1", "2"},
       {0, 0, 0, 0, 0, 0},
       2.5},
      {"float64 with NaN and signed zeros",
       Series::float64("f", {2.0, NaN, 1.0, 2.0, NaN, -0.0, 0.0}),
       3, 4,
       {{"2.0", 2}, {"-0.0", 2}, {"1.0", 1}},
       {{"2.0", 2}, {"nan", 2}, {"-0.0", 2}, {"1.0", 1}},
       {"2.0", "nan", "1.0", "-0.0"},
       {0, 1, 0, 0, 1, 0, 0},
       1.0},
      {"bool",
       Series::boolean("b", {1, 0, 1}),
       2, 2,
       {{"True", 2}, {"False", 1}},
       {{"True", 2}, {"False", 1}},
       {"True", "False"},
       {0, 0, 0},
       1.0},
      {"object mixing numbers, texts and missing",
       Series::object("o", {"a", 1, Value(), 1.0, true, "a", NaN, "b"}),
       3, 4,
       {{"1", 3}, {"'a'", 2}, {"'b'", 1}},
       {{"1", 3}, {"'a'", 2}, {"None", 2}, {"'b'", 1}},
       {"'a'", "1", "None", "'b'"},
       {0, 0, 1, 0, 0, 0, 1, 0},
       std::nullopt},
      {"datetime64 with NaT",
       Series::datetime64("t", {0, Timestamp::NAT, DAY, 0}),
       2, 3,
       {{"Timestamp('1970-01-01 00:00:00')", 2}, {"Timestamp('1970-01-02 00:00:00')", 1}},
       {{"Timestamp('1970-01-01 00:00:00')", 2}, {"NaT", 1},
        {"Timestamp('1970-01-02 00:00:00')", 1}},
       {"Timestamp('1970-01-01 00:00:00')", "NaT", "Timestamp('1970-01-02 00:00:00')"},
       {0, 1, 0, 0},
       std::nullopt},
      {"all missing", Series::float64("f", {NaN, NaN}), 0, 1, {}, {{"nan", 2}}, {"nan"}, {1, 1},
       NaN},
      {"empty", Series::float64("f", {}), 0, 0, {}, {}, {}, {}, NaN},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.series.nunique(), c.nunique);
    EXPECT_EQ(c.series.nunique(false), c.nunique_with_missing);
    EXPECT_EQ(reprs(c.series.value_counts()), c.value_counts);
    EXPECT_EQ(reprs(c.series.value_counts(false)), c.value_counts_with_missing);
    EXPECT_EQ(reprs(c.series.unique()), c.unique);
    const Series isnull = c.series.isnull();
    EXPECT_EQ(isnull.dtype(), DType::BOOL);
    EXPECT_EQ(isnull.name(), c.series.name());
    EXPECT_EQ(isnull.bool_values(), c.isnull);
    std::vector<uint8_t> notnull;
    for (uint8_t b : c.isnull) notnull.push_back(b ? 0 : 1);
    EXPECT_EQ(c.series.notnull().bool_values(), notnull);
    if (!c.median) {
      EXPECT_THROW(c.series.median(), common::TypeError);
    } else if (std::isnan(*c.median)) {
      EXPECT_TRUE(std::isnan(c.series.median()));
    } else {
      EXPECT_EQ(c.series.median(), *c.median);
    }
  }
}

TEST(FrameSeries, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(Series::int64("t", {0, 10}).median(), 5.0);
  EXPECT_EQ(Series::int64("t", {40, 0, 10}).median(), 10.0);
  EXPECT_EQ(Series::float64("t", {NaN, 40, 0, NaN, 10, 20}).median(), 15.0);
}

TEST(FrameSeries, DropnaHeadAndObjectConversionKeepNameAndDtype) {
  const Series f = Series::float64("f", {NaN, 1.5, NaN, 2.5});
  const Series kept = f.dropna();
  EXPECT_EQ(kept.dtype(), DType::FLOAT64);
  EXPECT_EQ(kept.name(), "f");
  EXPECT_EQ(kept.float64_values(), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(reprs(Series::object("o", {Value(), "a", NaN, "b"}).dropna().object_values()),
            (std::vector<std::string>{"'a'", "'b'"}));
  EXPECT_EQ(Series::int64("i", {1, 2, 3}).head(2).int64_values(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Series::int64("i", {1}).head(5).size(), 1u);

  const Series obj = Series::datetime64("t", {0, Timestamp::NAT}).astype(DType::OBJECT);
  EXPECT_EQ(obj.dtype(), DType::OBJECT);
  EXPECT_EQ(reprs(obj.object_values()),
            (std::vector<std::string>{"Timestamp('1970-01-01 00:00:00')", "NaT"}));
  EXPECT_EQ(reprs(Series::boolean("b", {1, 0}).astype(DType::OBJECT).object_values()),
            (std::vector<std::string>{"True", "False"}));
}

struct AstypeCase {
  std::string label;
  Series series;
  DType dtype;
  std::vector<std::string> cells;  // reprs of the result's cells when it converts
  std::string error_kind;          // set when the conversion fails
};

TEST(FrameSeries, AstypeConvertsAsPythonFloatAndInt) {
  const std::vector<AstypeCase> cases = {
      {"object to float64", Series::object("o", {" 7 ", "1_000", "-inf", Value(), true, 2,
                                                  Decimal{"2.50"}, Bytes{"1e3"}}),
       DType::FLOAT64, {"7.0", "1000.0", "-inf", "nan", "1.0", "2.0", "2.5", "1000.0"}, ""},
      {"text that is no number", Series::object("o", {"1", "1,5"}), DType::FLOAT64, {},
       "ValueError"},
      {"a date is no number", Series::object("o", {Date{0}}), DType::FLOAT64, {}, "TypeError"},
      {"int64 and bool to float64", Series::int64("i", {3, -1}), DType::FLOAT64,
       {"3.0", "-1.0"}, ""},
      {"datetime64 to float64", Series::datetime64("t", {0}), DType::FLOAT64, {}, "TypeError"},
      {"object to int64", Series::object("o", {"+12", " 7", 2.9, -2.9, false, Decimal{"3.75"}}),
       DType::INT64, {"12", "7", "2", "-2", "0", "3"}, ""},
      {"int() refuses fractions in text", Series::object("o", {"1.5"}), DType::INT64, {},
       "ValueError"},
      {"int() refuses exponents in text", Series::object("o", {"1e3"}), DType::INT64, {},
       "ValueError"},
      {"int() refuses None", Series::object("o", {"1", Value()}), DType::INT64, {}, "TypeError"},
      {"int() beyond int64", Series::object("o", {"9223372036854775808"}), DType::INT64, {},
       "OverflowError"},
      {"float64 with NaN to int64", Series::float64("f", {1.0, NaN}), DType::INT64, {},
       "ValueError"},
      {"float64 to int64 truncates", Series::float64("f", {1.9, -0.5}), DType::INT64,
       {"1", "0"}, ""},
      {"bool to int64", Series::boolean("b", {1, 0}), DType::INT64, {"1", "0"}, ""},
      {"object to bool", Series::object("o", {true}), DType::BOOL, {}, "TypeError"},
  };
  for (const AstypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error_kind.empty()) {
      const Series out = c.series.astype(c.dtype);
      EXPECT_EQ(out.dtype(), c.dtype);
      EXPECT_EQ(out.name(), c.series.name());
      EXPECT_EQ(reprs(out.astype(DType::OBJECT).object_values()), c.cells);
    } else {
      try {
        c.series.astype(c.dtype);
        ADD_FAILURE() << "no error";
      } catch (const common::Error& e) {
        EXPECT_EQ(e.kind(), c.error_kind) << e.message();
      }
    }
  }
}

TEST(FrameSeries, AstypeStrWritesEveryCellMissingIncluded) {
  EXPECT_EQ(reprs(Series::float64("f", {1.0, NaN, 1e16}).astype_str().object_values()),
            (std::vector<std::string>{"'1.0'", "'nan'", "'1e+16'"}));
  EXPECT_EQ(reprs(Series::object("o", {Value(), "a", NaN, true}).astype_str().object_values()),
            (std::vector<std::string>{"'None'", "'a'", "'nan'", "'True'"}));
  EXPECT_EQ(reprs(Series::datetime64("t", {0, Timestamp::NAT}).astype_str().object_values()),
            (std::vector<std::string>{"'1970-01-01'", "'NaT'"}));
  EXPECT_EQ(
      reprs(Series::datetime64("t", {0, 1'000'000'000}).astype_str().object_values()),
      (std::vector<std::string>{"'1970-01-01 00:00:00'", "'1970-01-01 00:00:01'"}));
}

TEST(FrameSeries, AtOutOfRangeIsIndexError) {
  EXPECT_THROW(Series::int64("i", {1}).at(1), common::IndexError);
}

// ---- frames ------------------------------------------------------------------------------------

TEST(Frame, ShapeColumnsAndAccess) {
  Frame df({Series::int64("a", {1, 2, 3}), Series::object("b", {"x", "y", Value()})});
  EXPECT_EQ(df.columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(df.shape(), (std::pair<size_t, size_t>{3, 2}));
  EXPECT_EQ(df.size(), 6u);
  EXPECT_EQ(df.num_rows(), 3u);
  EXPECT_EQ(df["b"].nunique(), 2);
  EXPECT_TRUE(df.has_column("a"));
  EXPECT_FALSE(df.has_column("c"));
  EXPECT_THROW(df["c"], common::KeyError);
  EXPECT_THROW(df.column(2), common::IndexError);
  EXPECT_THROW(Frame({Series::int64("a", {1}), Series::int64("b", {1, 2})}), common::ValueError);
}

TEST(Frame, SetColumnReplacesInPlaceOrAppends) {
  Frame df({Series::int64("a", {1, 2}), Series::int64("b", {3, 4})});
  df.set_column("a", df["a"].astype(DType::OBJECT));
  df.set_column("c", Series::float64("ignored", {0.5, 1.5}));
  EXPECT_EQ(df.columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(df["a"].dtype(), DType::OBJECT);
  EXPECT_EQ(df["c"].name(), "c");
  EXPECT_THROW(df.set_column("d", Series::int64("d", {1})), common::ValueError);

  Frame empty;
  empty.set_column("x", Series::int64("x", {1, 2, 3}));
  EXPECT_EQ(empty.num_rows(), 3u);
}

// Frames of many columns look names up through an index: it must answer as the search from the
// first column does, duplicates and changes included, on frames of few and of many columns.
TEST(Frame, LookupsByNameFindTheFirstColumnOfThatNameWhateverTheWidth) {
  for (const size_t filler : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(filler);
    std::vector<Series> columns;
    for (size_t i = 0; i < filler; ++i) columns.push_back(Series::int64("f" + std::to_string(i), {0, 0}));
    columns.push_back(Series::int64("d", {1, 1}));
    columns.push_back(Series::int64("e", {2, 2}));
    columns.push_back(Series::int64("d", {3, 3}));
    Frame df(std::move(columns));
    EXPECT_EQ(df["d"].at(0).as_int(), 1);
    EXPECT_FALSE(df.has_column("D"));
    EXPECT_EQ(df.select({"e", "d"})["d"].at(0).as_int(), 1);

    const Frame before = df;
    df.set_column("d", Series::int64("d", {4, 4}));
    df.set_column("n", Series::int64("n", {5, 5}));
    EXPECT_EQ(df["d"].at(0).as_int(), 4);
    EXPECT_EQ(df.column(filler + 2).at(0).as_int(), 3);
    EXPECT_EQ(df["n"].at(1).as_int(), 5);
    EXPECT_FALSE(before.has_column("n"));
    EXPECT_EQ(before["d"].at(0).as_int(), 1);

    EXPECT_TRUE(df.drop("d"));
    EXPECT_EQ(df["d"].at(0).as_int(), 3);
    EXPECT_EQ(df["n"].at(0).as_int(), 5);
    EXPECT_TRUE(df.drop("d"));
    EXPECT_FALSE(df.has_column("d"));
    EXPECT_FALSE(df.drop("d"));
    EXPECT_EQ(df.take({1})["e"].at(0).as_int(), 2);
  }
}

TEST(Frame, HeadAndDropnaWorkOnRows) {
  const Frame df({Series::int64("a", {1, 2, 3, 4}),
                  Series::float64("b", {0.5, NaN, 1.5, 2.5}),
                  Series::object("c", {"x", "y", Value(), "z"})});
  const Frame first = df.head(2);
  EXPECT_EQ(first.num_rows(), 2u);
  EXPECT_EQ(first["c"].object_values()[1], Value("y"));
  const Frame complete = df.dropna();
  EXPECT_EQ(complete["a"].int64_values(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(complete["b"].float64_values(), (std::vector<double>{0.5, 2.5}));
}

// ---- CSV -------------------------------------------------------------------------------------

struct CsvCase {
  std::string label;
  Frame frame;
  std::string csv;
};

TEST(FrameCsv, WritesWhatPandasToCsvWrites) {
  const std::vector<CsvCase> cases = {
      {"each dtype with missing values",
       Frame({Series::int64("id", {1, 2, 3}),
              Series::float64("x", {1.0, NaN, 1e-05}),
              Series::boolean("flag", {1, 0, 1}),
              Series::object("obj", {true, Value(), Value::List{1, "a"}}),
              Series::object("day", {Date{18262}, NaN, Decimal{"2.50"}})}),
       "id,x,flag,obj,day\n"
       "1,1.0,True,True,2020-01-01\n"
       "2,,False,,\n"
       "3,1e-05,True,\"[1, 'a']\",2.50\n"},
      {"quoting of separators, quotes and line breaks, header included",
       Frame({Series::object("a,b", {"plain", "x,y", "say \"hi\"", "two\nlines", "é"}),
              Series::object("c", {"", "", "", "cr\r", ""})}),
       "\"a,b\",c\n"
       "plain,\n"
       "\"x,y\",\n"
       "\"say \"\"hi\"\"\",\n"
       "\"two\nlines\",\"cr\r\"\n"
       "é,\n"},
      {"a single empty field is quoted",
       Frame({Series::object("s", {"", Value(), "v"})}),
       "s\n\"\"\n\"\"\nv\n"},
      {"timestamps with the finest fraction of the column",
       Frame({Series::datetime64("ms", {0, Timestamp::NAT, 1'500'000'000}),
              Series::datetime64("us", {1'000, 0, 0}),
              Series::datetime64("ns", {1, 0, 0}),
              Series::datetime64("s", {DAY + 3'723'000'000'000, 0, -1'000'000'000})}),
       "ms,us,ns,s\n"
       "1970-01-01 00:00:00.000,1970-01-01 00:00:00.000001,1970-01-01 00:00:00.000000001,"
       "1970-01-02 01:02:03\n"
       ",1970-01-01 00:00:00.000000,1970-01-01 00:00:00.000000000,1970-01-01 00:00:00\n"
       "1970-01-01 00:00:01.500,1970-01-01 00:00:00.000000,1970-01-01 00:00:00.000000000,"
       "1969-12-31 23:59:59\n"},
      {"dates only when every timestamp is at midnight",
       Frame({Series::datetime64("d", {0, Timestamp::NAT, -DAY})}),
       "d\n1970-01-01\n\"\"\n1969-12-31\n"},
      {"no rows gives the header only", Frame({Series::int64("a", {}), Series::float64("b", {})}),
       "a,b\n"},
  };
  for (const CsvCase& c : cases) {
    EXPECT_EQ(c.frame.to_csv(), c.csv) << c.label;
    EXPECT_EQ(c.frame.csv_size(), c.csv.size()) << c.label;
  }
}

}  // namespace
}  // namespace torma::engine
