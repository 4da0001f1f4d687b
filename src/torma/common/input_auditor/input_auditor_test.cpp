#include "torma/common/input_auditor/input_auditor.h"

#include <gtest/gtest.h>

#include <functional>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"

namespace torma::common {
namespace {

using engine::SQLContext;
using Views = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

const std::string kPrimary(QVTormaSpecial::TORMA_PRIMARY_TABLE);

SQLContext make_context(const Views& views) {
  SQLContext context;
  for (const auto& [name, sql] : views) {
    context.create_or_replace_temp_view(sql_escape_string(name), context.sql(sql));
  }
  return context;
}

// What a check left behind: the registered tables and their row counts.
std::vector<std::pair<std::string, std::int64_t>> snapshot(const SQLContext& context) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const std::string& name : context.table_names()) {
    out.emplace_back(name, context.table(sql_escape_string(name)).count());
  }
  return out;
}

// Runs a check and compares its failure (none expected when `kind` is empty): error kind, one
// of the accepted messages, the error lines the module logger received, and that the SQL
// context is left as it was.
struct Outcome {
  std::string kind;
  std::vector<std::string> messages;
  Lines log;
};

void expect_outcome(const std::string& label, const std::function<void()>& check,
                    const Outcome& expected, const SQLContext& context) {
  const auto before = snapshot(context);
  LogCapture capture("torma.common.input_auditor", DEBUG);
  try {
    check();
    EXPECT_TRUE(expected.kind.empty()) << label << ": no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), expected.kind) << label << ": " << e.message();
    // No accepted messages: the error of another component, whose text is its own.
    if (!expected.messages.empty()) {
      EXPECT_NE(std::find(expected.messages.begin(), expected.messages.end(), e.message()),
                expected.messages.end())
          << label << ": " << e.message();
    }
  }
  Lines logged;
  for (const LogRecord& record : capture.records()) {
    EXPECT_EQ(record.level, ERROR) << label;
    logged.push_back(record.message);
  }
  EXPECT_EQ(logged, expected.log) << label;
  EXPECT_EQ(snapshot(context), before) << label;
}

// A failure whose message is logged once, as the checks do.
Outcome logged(std::string kind, std::string message) {
  return {std::move(kind), {message}, {message}};
}
Outcome silent(std::string kind, std::string message) {
  return {std::move(kind), {std::move(message)}, {}};
}
const Outcome kPasses{};

engine::DataType type_named(const std::string& name) { return engine::DataType{name, "", "", {}}; }

TEST(InputAuditorTest, TypePredicatesFollowTheFamilies) {
  struct Case {
    std::optional<engine::DataType> dtype;
    bool key, target, row_idx;
  };
  const std::vector<Case> cases = {
      {type_named("IntegerType"), true, true, true},
      {type_named("LongType"), true, true, true},
      {type_named("DoubleType"), true, true, false},
      {type_named("DecimalType(10,2)"), true, true, false},
      {type_named("StringType"), true, true, false},
      {type_named("DateType"), true, false, false},
      {type_named("TimestampType"), true, false, false},
      {type_named("BooleanType"), false, true, false},
      {type_named("BinaryType"), false, false, false},
      {type_named("ArrayType(IntegerType,true)"), false, false, false},
      {std::nullopt, false, false, false},
  };
  const SQLContext context;
  const InputAuditor auditor(context);
  for (const Case& c : cases) {
    const std::string label = c.dtype ? c.dtype->name : "None";
    EXPECT_EQ(auditor._validate_valid_key_dtype(c.dtype), c.key) << label;
    EXPECT_EQ(auditor._validate_target_dtype(c.dtype), c.target) << label;
    EXPECT_EQ(auditor._validate_row_idx_dtype(c.dtype), c.row_idx) << label;
  }
  expect_outcome("no unsupported pairs", [&] { auditor._check_dtype_validation_result({}, "t"); },
                 kPasses, context);
}

TEST(InputAuditorTest, ValidateRelationships) {
  const SQLContext context = make_context({
      {"customers",
       "SELECT * FROM (VALUES (1, 'a', true, 1, NULL), (2, 'b', false, 1, NULL), "
       "(3, 'c', true, 2, 1)) t(id, name, active, dup, nullk)"},
      {"orders",
       "SELECT * FROM (VALUES (1, 'x', true, DATE '2020-01-01')) t(customer_id, code, paid, day)"},
      {"empty", "SELECT 1 AS id FROM range(0) t(i)"},
  });
  const InputAuditor auditor(context);
  const auto lookup = Relationships::FK_LOOKUP_RELATION;
  struct Case {
    std::string label;
    std::string right_table;
    std::vector<std::string> right_keys;
    std::vector<std::string> left_keys;
    std::string_view rel_type;
    Outcome outcome;
  };
  const std::string orders_unsupported = "Table orders have un-supported data type for foreign key columns: ";
  const std::vector<Case> cases = {
      {"unique lookup", "customers", {"id"}, {"customer_id"}, lookup, kPasses},
      {"repeated lookup keys", "customers", {"dup"}, {"customer_id"}, lookup,
       logged("NonUniqueKey",
              "Right join keys not unique for lookup relationship orders(['customer_id']) - "
              "customers(['dup'])"
              ". A lookup of the latest matching row before the prediction point is declared with the type "
              "\"fk_lookup_collection\" and the setting \"enable_latest_without_window\" (quarn_settings, with "
              "is_torma_quarn_settings_enabled on)")},
      {"repeated null keys", "customers", {"nullk"}, {"customer_id"}, lookup,
       logged("NonUniqueKey",
              "Right join keys not unique for lookup relationship orders(['customer_id']) - "
              "customers(['nullk'])"
              ". A lookup of the latest matching row before the prediction point is declared with the type "
              "\"fk_lookup_collection\" and the setting \"enable_latest_without_window\" (quarn_settings, with "
              "is_torma_quarn_settings_enabled on)")},
      {"collection with repeats", "customers", {"dup"}, {"customer_id"},
       Relationships::FK_COLLECTION_RELATION, kPasses},
      {"mixed with repeats", "customers", {"dup"}, {"customer_id"},
       Relationships::FK_LOOKUP_COLLECTION_RELATION, kPasses},
      {"lookup on an empty table", "empty", {"id"}, {"customer_id"}, lookup, kPasses},
      {"unique pairs of repeating columns", "customers", {"dup", "name"}, {"customer_id", "code"},
       lookup, kPasses},
      {"text facing a number", "customers", {"id"}, {"code"}, lookup, kPasses},
      {"date key", "customers", {"id"}, {"day"}, lookup, kPasses},
      {"boolean left key, right side not looked at", "customers", {"active"}, {"paid"}, lookup,
       logged("InvalidDtype",
              orders_unsupported + "[('paid', BooleanType)]. Allowed dtype are string or numeric")},
      {"left key named twice", "customers", {"id", "id"}, {"paid", "paid"}, lookup,
       logged("InvalidDtype",
              orders_unsupported + "[('paid', BooleanType)]. Allowed dtype are string or numeric")},
      {"missing and boolean left keys in key order", "customers", {"id", "id"}, {"paid", "nope"},
       lookup,
       logged("InvalidDtype", orders_unsupported +
                                  "[('paid', BooleanType), ('nope', None)]. Allowed dtype are "
                                  "string or numeric")},
      {"boolean right key", "customers", {"active"}, {"customer_id"}, lookup,
       logged("InvalidDtype",
              "Table customers have un-supported data type for foreign key columns: [('active', "
              "BooleanType)]. Allowed dtype are string or numeric")},
      {"unregistered right table", "ghost", {"id"}, {"customer_id"}, lookup,
       {"AnalysisException", {}, {}}},
  };
  for (const Case& c : cases) {
    expect_outcome(
        c.label,
        [&] {
          auditor.validate_relationships(c.right_table, "orders", c.right_keys, c.left_keys,
                                         c.rel_type);
        },
        c.outcome, context);
  }
}

TEST(InputAuditorTest, ValidatePrimaryTableData) {
  const SQLContext context = make_context({
      {kPrimary,
       "SELECT * FROM (VALUES (1.5, 'x', true, DATE '2020-01-01', CAST(1 AS BIGINT), CAST(2.0 AS DOUBLE), "
       "TIMESTAMP '2020-01-01 00:00:00')) t(y, label, flag, d, row_id, rfloat, ts)"},
  });
  const InputAuditor auditor(context);
  const std::string missing = "Table " + kPrimary + " specified in Primary Table relationship doesnt have columns ";
  using Name = std::optional<std::string>;
  struct Case {
    std::string label;
    Name target, cutoff, row_idx;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"nothing named", std::nullopt, std::nullopt, std::nullopt, kPasses},
      {"all present and typed", "y", "ts", "row_id", kPasses},
      {"text target", "label", std::nullopt, "", kPasses},
      {"boolean target", "flag", std::nullopt, std::nullopt, kPasses},
      {"missing target", "nope", "ts", std::nullopt,
       logged("InvalidColumnName", missing + "{'nope'}")},
      {"several missing", "nope1", "nope2", std::nullopt,
       {"InvalidColumnName",
        {missing + "{'nope1', 'nope2'}", missing + "{'nope2', 'nope1'}"},
        {missing + "{'nope1', 'nope2'}"}}},
      {"date target", "d", std::nullopt, "rfloat",
       {"InvalidDtype",
        {"Target d can be only of type string or numeric"},
        {"Target can be only of type string or numeric.It cannot be of type DateType"}}},
      {"fractional row index", "y", "ts", "rfloat",
       {"InvalidDtype",
        {"Row index column rfloat can be only of type integer"},
        {"Row index column can be only of type integer.It cannot be of type DoubleType"}}},
      {"empty target", "", std::nullopt, std::nullopt,
       {"InvalidDtype",
        {"Target  can be only of type string or numeric"},
        {"Target can be only of type string or numeric.It cannot be of type None"}}},
  };
  for (const Case& c : cases) {
    expect_outcome(
        c.label, [&] { auditor.validate_primary_table_data(c.target, c.cutoff, c.row_idx); },
        c.outcome, context);
  }
}

TEST(InputAuditorTest, APredictionPointColumnWithoutAnyValueIsRefused) {
  struct Case {
    std::string label;
    std::string rows;  // VALUES of (id, ts)
    Outcome outcome;
    std::string kept = "true";  // which rows the table keeps
  };
  const std::string none = "The prediction point column ts (cutoff_date_col) has no value in any of the primary table's ";
  const std::string reason = " rows: each is empty or does not read in the column's declared date format";
  const std::vector<Case> cases = {
      {"every point missing", "(1, CAST(NULL AS TIMESTAMP)), (2, NULL), (3, NULL)",
       silent("InvalidArgumentError", none + "3" + reason)},
      {"one point missing", "(1, CAST(NULL AS TIMESTAMP))", silent("InvalidArgumentError", none + "1" + reason)},
      {"one point of three", "(1, CAST(NULL AS TIMESTAMP)), (2, TIMESTAMP '2020-01-01 00:00:00'), (3, NULL)", kPasses},
      {"no rows at all", "(1, TIMESTAMP '2020-01-01 00:00:00')", kPasses, "false"},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context({{kPrimary, "SELECT * FROM (VALUES " + c.rows + ") t(id, ts) WHERE " + c.kept}});
    const InputAuditor auditor(context);
    expect_outcome(c.label, [&] { auditor.validate_primary_table_data(std::nullopt, "ts", std::nullopt); }, c.outcome,
                   context);
  }
}

TEST(InputAuditorTest, ATableReadAsOneColumnNamesTheDelimiterOption) {
  struct Case {
    std::string header;  // the one column's name
    std::string hint;    // after the list of missing columns
  };
  const std::vector<Case> cases = {
      {"customer_id;churned", ": the table has one column, 'customer_id;churned', as a file delimited by ';' gives when "
                              "read with ','; set its data source's \"delimiter\" option to ';'"},
      {"customer_id|churned", ": the table has one column, 'customer_id|churned', as a file delimited by '|' gives when "
                              "read with ','; set its data source's \"delimiter\" option to '|'"},
      {"customer_id", ""},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context({{kPrimary, "SELECT 1 AS `" + c.header + "`"}});
    const InputAuditor auditor(context);
    const std::string message =
        "Table " + kPrimary + " specified in Primary Table relationship doesnt have columns {'churned'}" + c.hint;
    expect_outcome(c.header, [&] { auditor.validate_primary_table_data("churned", std::nullopt, std::nullopt); },
                   logged("InvalidColumnName", message), context);
  }
}

TEST(InputAuditorTest, ValidateColumnNames) {
  struct Case {
    std::string label;
    Views views;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"no tables", {}, kPasses},
      {"clean names, a dotted table name", {{"my.table", "SELECT 1 AS a, 2 AS b"}}, kPasses},
      {"dot in the second table",
       {{"t1", "SELECT 1 AS a"}, {"t2", "SELECT 1 AS `x.y`"}},
       logged("InvalidColumnName", "Table t2 contains invalid characters . in its column name")},
      {"dot reported before backtick",
       {{"t1", "SELECT 1 AS `x``y`, 2 AS `a.b`"}},
       logged("InvalidColumnName", "Table t1 contains invalid characters . in its column name")},
      {"name that is a dot", {{"t1", "SELECT 1 AS `.`"}},
       logged("InvalidColumnName", "Table t1 contains invalid characters . in its column name")},
      {"name ending in a backtick", {{"t1", "SELECT 1 AS `x```"}},
       logged("InvalidColumnName", "Table t1 contains invalid characters ` in its column name")},
      {"the rank of a lookup", {{"t1", "SELECT 1 AS a"}, {"orders", "SELECT 1 AS id, 2 AS TORMA_RANK"}},
       logged("InvalidColumnName", "Table orders has a column named TORMA_RANK, a name reserved for the "
                                   "system's own columns; rename the column")},
      {"the prediction point, in lower case", {{"t1", "SELECT 1 AS torma_cutoff"}},
       logged("InvalidColumnName", "Table t1 has a column named torma_cutoff, a name reserved for the "
                                   "system's own columns; rename the column")},
      {"a bucket column", {{"t1", "SELECT 1 AS TORMA_WINDOW_MINUS"}},
       logged("InvalidColumnName", "Table t1 has a column named TORMA_WINDOW_MINUS, a name reserved for the "
                                   "system's own columns; rename the column")},
      {"a dummy column and a row number are data", {{"t1", "SELECT 1 AS TORMA_DUMMY, 2 AS TORMA_ROW_NUMBER"}},
       kPasses},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context(c.views);
    const InputAuditor auditor(context);
    expect_outcome(c.label, [&] { auditor.validate_column_names(); }, c.outcome, context);
  }
}

TEST(InputAuditorTest, ValidateTimeIndexFormat) {
  auto bad = [](const std::string& table, const std::string& value, const std::string& column,
                const std::string& format) {
    return logged("InvalidTimeIndexFormat", "Time index format not correct in table " + table +
                                                ". Found invalid value " + value + " in column " +
                                                column + ". expecting format as " + format);
  };
  // n rows of one good date, the row `bad_at` holding `bad_value` instead (-1: none).
  auto dates = [](int rows, int bad_at, const std::string& bad_value) {
    return "SELECT CASE WHEN i = " + std::to_string(bad_at) + " THEN '" + bad_value +
           "' ELSE '2020-01-0' || CAST(1 + i % 9 AS STRING) END AS d FROM range(" +
           std::to_string(rows) + ") t(i)";
  };
  const SQLContext context = make_context({
      {"five", dates(5000, 1234, "oops")},
      {"exact", dates(10000, 9999, "late")},
      {"gaps", "SELECT * FROM (VALUES (NULL), (''), ('2020-01-02')) t(d)"},
      {"blank", "SELECT * FROM (VALUES (' '), ('2020-01-02')) t(d)"},
      {"numbers", "SELECT * FROM (VALUES (20200101), (20201399)) t(n)"},
      {"good_numbers", "SELECT * FROM (VALUES (20200101), (20201231)) t(n)"},
      {"stamps", "SELECT TIMESTAMP '2020-01-01 00:00:00' AS d"},
      {"iso_dates", "SELECT * FROM (VALUES (DATE '2024-01-05'), (DATE '2024-02-13')) t(d)"},
      {"fractions", "SELECT '2020-01-01 10:00:00.5' AS d"},
      // Beyond 10000 rows only a sample of about 10000 is read: the single bad row of "missed"
      // is not drawn, the bad half of "half_bad" is.
      {"missed", dates(100000, 0, "oops")},
      {"half_bad",
       "SELECT CASE WHEN i % 2 = 0 THEN 'bad' ELSE '2020-01-01' END AS d FROM range(20000) t(i)"},
  });
  const InputAuditor auditor(context);
  struct Case {
    std::string label;
    Json time_index;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"no format: not even read", {{"ghost", {"d", nullptr}}}, kPasses},
      // A reader infers dates and times only from ISO text: the declared format must read it.
      {"timestamp column read by its format", {{"stamps", {"d", "%Y-%m-%d %H:%M:%S"}}}, kPasses},
      {"timestamp column, its format with a T", {{"stamps", {"d", "%Y-%m-%dT%H:%M:%S"}}}, kPasses},
      {"timestamp column, its format in UTC", {{"stamps", {"d", "%Y-%m-%dT%H:%M:%SZ"}}}, kPasses},
      {"timestamp column declared in another order", {{"stamps", {"d", "%d/%m/%Y %H:%M:%S"}}},
       bad("stamps", "2020-01-01 00:00:00", "d", "%d/%m/%Y %H:%M:%S")},
      {"date column read by its format", {{"iso_dates", {"d", "%Y-%m-%d"}}}, kPasses},
      {"date column declared day first", {{"iso_dates", {"d", "%d/%m/%Y"}}},
       bad("iso_dates", "2024-01-05", "d", "%d/%m/%Y")},
      {"one bad value in 5000", {{"five", {"d", "%Y-%m-%d"}}},
       bad("five", "oops", "d", "%Y-%m-%d")},
      {"10000 rows are read whole", {{"exact", {"d", "%Y-%m-%d"}}},
       bad("exact", "late", "d", "%Y-%m-%d")},
      {"a bad value the sample misses", {{"missed", {"d", "%Y-%m-%d"}}}, kPasses},
      {"bad values the sample draws", {{"half_bad", {"d", "%Y-%m-%d"}}},
       bad("half_bad", "bad", "d", "%Y-%m-%d")},
      {"nulls and empty texts", {{"gaps", {"d", "%Y-%m-%d"}}}, kPasses},
      {"blanks are values", {{"blank", {"d", "%Y-%m-%d"}}}, bad("blank", " ", "d", "%Y-%m-%d")},
      {"numbers read as text", {{"numbers", {"n", "%Y%m%d"}}},
       bad("numbers", "20201399", "n", "%Y%m%d")},
      {"good numbers", {{"good_numbers", {"n", "%Y%m%d"}}}, kPasses},
      {"fractional seconds of a v2 format", {{"fractions", {"d", "v2%Y-%m-%d %H:%M:%S.%f"}}},
       kPasses},
      {"first failing table in mapping order",
       {{"numbers", {"n", "%Y%m%d"}}, {"five", {"d", "%Y-%m-%d"}}},
       bad("numbers", "20201399", "n", "%Y%m%d")},
  };
  for (const Case& c : cases) {
    expect_outcome(c.label, [&] { auditor.validate_time_index_format(c.time_index); }, c.outcome,
                   context);
  }
}

// Three tables: the primary table looks up orders by customer, orders look up products.
Views three_tables() {
  return {
      {kPrimary, "SELECT * FROM (VALUES (1, 0.5), (2, 1.5)) t(customer_id, y)"},
      {"orders",
       "SELECT * FROM (VALUES (1, 10, '2020-01-01'), (1, 11, '2020-01-03')) "
       "t(customer_id, product_id, ordered_at)"},
      {"products", "SELECT * FROM (VALUES (10, 'a'), (11, 'b')) t(product_id, name)"},
  };
}

struct Arguments {
  Json fdw_definitions;
  Json relationships;
  Json cutoff_rounding;
};

Arguments valid_arguments() {
  Arguments a;
  a.relationships = Json::parse(R"({
    "time_index": {"orders": ["ordered_at", "%Y-%m-%d"]},
    "foreign_keys": {
      "QV_PRIMARY_TABLE": {"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"],
                                       "type": "fk_collection"}]},
      "orders": {"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"]}]}
    }})");
  a.fdw_definitions = Json::parse(R"({
    "orders": {"FDWs": [[-30, "DAY"], [-7, "DAY"]], "BHG": [[-1, "DAY"], null]},
    "products": {"FDWs": [[-1, "HOUR"]], "BHG": [0, "HOUR"]}
  })");
  a.cutoff_rounding = Json::parse(R"({"orders": [1, "WEEK"], "products": [6, "HOUR"]})");
  return a;
}

TEST(InputAuditorTest, ValidateArguments) {
  const std::string units = "(MILLISECOND,SECOND,MINUTE,HOUR,DAY,WEEK,MONTH,QUARTER,YEAR)";
  struct Case {
    std::string label;
    std::function<void(Arguments&)> change;
    Outcome outcome;
  };
  auto fk = [](Arguments& a) -> Json& { return a.relationships["foreign_keys"]; };
  const std::string fk_missing = " specified in foreign_keys relationship doesnt have columns ";
  const std::vector<Case> cases = {
      {"valid document with windows, gaps and roundings", [](Arguments&) {}, kPasses},
      {"no windows, roundings or sections",
       [](Arguments& a) {
         a = Arguments{Json::object(), Json::object(), nullptr};
       },
       kPasses},
      {"all-none gap list",
       [](Arguments& a) { a.fdw_definitions["orders"]["BHG"] = Json::parse("[null, null]"); },
       kPasses},
      {"one gap pair is never compared with the windows",
       [](Arguments& a) { a.fdw_definitions["orders"]["BHG"] = Json::parse(R"([-2, "HOUR"])"); }, kPasses},
      {"windows and roundings of unregistered tables",
       [](Arguments& a) {
         a.fdw_definitions["ghost"] = Json::parse(R"({"FDWs": [[-1, "DAY"]], "BHG": null})");
         a.cutoff_rounding["ghost"] = Json::parse(R"([1, "DAY"])");
       },
       kPasses},
      {"missing table",
       [](Arguments& a) { a.relationships["time_index"]["ghost"] = Json::parse(R"(["d", "%Y"])"); },
       logged("InvalidTableName",
              "Table {'ghost'} specified in time_index relationship doesnt exist or not provided ")},
      {"two missing tables of one section",
       [&](Arguments& a) {
         fk(a)["ghost1"] = Json::parse(R"({"ghost2": [{"left_keys": ["a"], "right_keys": ["b"]}]})");
       },
       {"InvalidTableName",
        {"Table {'ghost1', 'ghost2'} specified in foreign_keys relationship doesnt exist or not "
         "provided ",
         "Table {'ghost2', 'ghost1'} specified in foreign_keys relationship doesnt exist or not "
         "provided "},
        {"Table {'ghost1', 'ghost2'} specified in foreign_keys relationship doesnt exist or not "
         "provided "}}},
      {"missing time-index column",
       [](Arguments& a) { a.relationships["time_index"]["orders"] = Json::parse(R"(["nope", "%Y"])"); },
       logged("InvalidColumnName",
              "Table orders specified in time_index relationship doesnt have columns {'nope'}")},
      {"missing key column",
       [&](Arguments& a) { fk(a)["orders"]["products"][0]["right_keys"] = Json::array({"nope"}); },
       logged("InvalidColumnName", "Table products" + fk_missing + "{'nope'}")},
      {"a table of both roles is checked once with all its keys",
       [&](Arguments& a) {
         fk(a)[kPrimary]["orders"][0]["right_keys"] = Json::array({"x1"});
         fk(a)["orders"]["products"][0]["left_keys"] = Json::array({"x2"});
       },
       {"InvalidColumnName",
        {"Table orders" + fk_missing + "{'x1', 'x2'}", "Table orders" + fk_missing + "{'x2', 'x1'}"},
        {"Table orders" + fk_missing + "{'x1', 'x2'}"}}},
      {"key-count mismatch before table checks",
       [&](Arguments& a) {
         fk(a)["ghost"] =
             Json::parse(R"({"orders": [{"left_keys": ["a", "b"], "right_keys": ["c"]}]})");
       },
       {"InvalidArgumentError",
        {"Foreign key relation is not correct for ghost and orders. Please specify same number of "
         "left_keys and right_keys"},
        {"Foreign key relation is not correct for ghost and orders. Please specify same number of "
         "left_keys and right_keys",
         "Table1: ghost with left keys: ['a', 'b'] is not equal to Table2: orders with right keys: "
         "['c']"}}},
      {"relationship entry without keys still names its tables",
       [&](Arguments& a) {
         fk(a)["ghost"] = Json::parse(R"({"orders": [{"left_keys": [], "right_keys": []}]})");
       },
       logged("InvalidTableName",
              "Table {'ghost'} specified in foreign_keys relationship doesnt exist or not provided ")},
      {"time-index tables before key counts",
       [&](Arguments& a) {
         a.relationships["time_index"]["ghost"] = Json::parse(R"(["d", "%Y"])");
         fk(a)["orders"]["products"][0]["left_keys"] = Json::array({"a", "b"});
       },
       logged("InvalidTableName",
              "Table {'ghost'} specified in time_index relationship doesnt exist or not provided ")},
      // A span longer than dates reach is named with its table, not left to the engine.
      {"a window of a billion days",
       [](Arguments& a) { a.fdw_definitions["orders"]["FDWs"][0] = Json::parse(R"([-1000000000, "DAY"])"); },
       silent("InvalidArgumentError",
              "FDW Duration for table orders is too long: -1000000000 DAY is more than 10000 years")},
      {"a gap of twenty thousand years",
       [](Arguments& a) {
         a.fdw_definitions["orders"]["FDWs"][0] = Json::parse(R"([-30, "YEAR"])");
         a.fdw_definitions["orders"]["BHG"][0] = Json::parse(R"([-20000, "YEAR"])");
       },
       silent("InvalidArgumentError", "BHG Duration for table orders is too long: -20000 YEAR is more than 10000 years")},
      {"a rounding of a billion weeks",
       [](Arguments& a) { a.cutoff_rounding["orders"] = Json::parse(R"([1000000000, "WEEK"])"); },
       silent("InvalidArgumentError",
              "Cutoff Rounding Duration for table orders is too long: 1000000000 WEEK is more than 10000 years")},
      {"a window of ten thousand years", [](Arguments& a) {
         a.fdw_definitions["orders"]["FDWs"][0] = Json::parse(R"([-10000, "YEAR"])");
         a.fdw_definitions["orders"]["BHG"][0] = Json::parse(R"([-1, "YEAR"])");
       }, kPasses},
      // A window covers some time; a gap of zero is no gap.
      {"zero-length window",
       [](Arguments& a) { a.fdw_definitions["products"]["FDWs"][0] = Json::parse(R"([0, "HOUR"])"); },
       silent("InvalidArgumentError", "FDW Duration for table products must be a negative integer")},
      {"lower-case time unit",
       [](Arguments& a) { a.fdw_definitions["orders"]["FDWs"][1] = Json::parse(R"([-7, "day"])"); },
       silent("InvalidArgumentError", "Invalid FDW time unit day for table orders. Must be one of " + units)},
      {"positive window",
       [](Arguments& a) { a.fdw_definitions["orders"]["FDWs"][0] = Json::parse(R"([30, "DAY"])"); },
       silent("InvalidArgumentError", "FDW Duration for table orders must be a non-positive integer")},
      {"whole float window",
       [](Arguments& a) { a.fdw_definitions["orders"]["FDWs"][0] = Json::parse(R"([-7.0, "DAY"])"); },
       silent("InvalidArgumentError", "FDW Duration for table orders must be a non-positive integer")},
      {"positive single gap",
       [](Arguments& a) { a.fdw_definitions["products"]["BHG"] = Json::parse(R"([1, "HOUR"])"); },
       silent("InvalidArgumentError", "BHG Duration for table products must be a non-positive integer")},
      {"gap list shorter than the windows",
       [](Arguments& a) { a.fdw_definitions["orders"]["BHG"] = Json::array({Json::array({-1, "DAY"})}); },
       silent("InvalidArgumentError", "FDW and BHG should have same length for table orders")},
      {"gap list against no windows",
       [](Arguments& a) { a.fdw_definitions["products"] = Json::parse(R"({"FDWs": [], "BHG": [null]})"); },
       silent("InvalidArgumentError", "FDW and BHG should have same length for table products")},
      {"empty gap list against no windows",
       [](Arguments& a) { a.fdw_definitions["products"] = Json::parse(R"({"FDWs": [], "BHG": []})"); },
       kPasses},
      {"gap of another, unknown unit",
       [](Arguments& a) { a.fdw_definitions["orders"]["BHG"][0] = Json::parse(R"([-1, "days"])"); },
       silent("InvalidArgumentError", "FDW and BHG should have same time_unit for table orders")},
      {"rounding in MONTH",
       [](Arguments& a) { a.cutoff_rounding["orders"] = Json::parse(R"([1, "MONTH"])"); },
       silent("InvalidArgumentError",
              "Invalid time unit MONTH for table orders. (YEAR,QUARTER,MONTH) are invalid time "
              "units for cutoff rounding.")},
      {"rounding of zero months reports the quantity",
       [](Arguments& a) { a.cutoff_rounding["orders"] = Json::parse(R"([0, "MONTH"])"); },
       silent("InvalidArgumentError", "Cutoff Rounding Duration for table orders must be a positive integer")},
      {"boolean rounding",
       [](Arguments& a) { a.cutoff_rounding["orders"] = Json::parse(R"([true, "DAY"])"); },
       silent("InvalidArgumentError", "Cutoff Rounding Duration for table orders must be a positive integer")},
      {"rounding with a bad unit",
       [](Arguments& a) { a.cutoff_rounding["products"] = Json::parse(R"([1, "Week"])"); },
       silent("InvalidArgumentError",
              "Invalid Cutoff Rounding time unit Week for table products. Must be one of " + units)},
  };
  for (const Case& c : cases) {
    const SQLContext context = make_context(three_tables());
    const InputAuditor auditor(context);
    Arguments arguments = valid_arguments();
    c.change(arguments);
    expect_outcome(
        c.label,
        [&] {
          auditor.validate_arguments(arguments.fdw_definitions, arguments.relationships,
                                     arguments.cutoff_rounding);
        },
        c.outcome, context);
  }
}

TEST(InputAuditorTest, ValidDocumentPassesEveryCheck) {
  const SQLContext context = make_context(three_tables());
  const auto before = snapshot(context);
  const InputAuditor auditor(context);
  const Arguments a = valid_arguments();
  LogCapture capture("torma.common.input_auditor", DEBUG);
  auditor.validate_arguments(a.fdw_definitions, a.relationships, a.cutoff_rounding);
  auditor.validate_time_index_format(a.relationships["time_index"]);
  auditor.validate_relationships("orders", kPrimary, {"customer_id"}, {"customer_id"},
                                 Relationships::FK_COLLECTION_RELATION);
  auditor.validate_relationships(kPrimary, "orders", {"customer_id"}, {"customer_id"},
                                 Relationships::FK_LOOKUP_RELATION);
  auditor.validate_relationships("products", "orders", {"product_id"}, {"product_id"},
                                 Relationships::FK_LOOKUP_RELATION);
  auditor.validate_primary_table_data("y", std::nullopt, std::nullopt);
  auditor.validate_column_names();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(snapshot(context), before);
}

}  // namespace
}  // namespace torma::common
