#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/quarn_journal/quarn_journal.h"
#include "torma/common/utils.h"
#include "torma/engine/sql_context.h"
#include "torma/vex/relational_schema/schema/relational_schema.h"
#include "torma/vex/relational_schema/table/table_test_support.h"

namespace torma::vex {
namespace {

using common::Json;
using engine::SQLContext;

const std::string P(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
const std::string LOOKUP(common::Relationships::FK_LOOKUP_RELATION);
const std::string COLLECTION(common::Relationships::FK_COLLECTION_RELATION);
const std::string MIXED(common::Relationships::FK_LOOKUP_COLLECTION_RELATION);

using table_testing::RecordingProgress;

class FixedSettings final : public EffectiveSettings {
 public:
  explicit FixedSettings(Json values) : values_(std::move(values)) {}
  Json get_effective_setting_value(const std::string& name) const override {
    return values_.value(name, Json(false));
  }

 private:
  Json values_;
};

// customers (the primary table: a target and a prediction point), orders (several per
// customer, with a time index) and products (one row per product).
const char* CUSTOMERS =
    "SELECT * FROM (VALUES (1, 0, DATE '2024-02-01', 'ann'), (2, 1, DATE '2024-02-03', 'bob'),"
    " (3, 0, DATE '2024-02-05', 'cy'), (4, 1, DATE '2024-02-07', 'dee'))"
    " t(customer_id, target, pp, name)";
const char* ORDERS =
    "SELECT * FROM (VALUES (10, 1, 100, TIMESTAMP '2024-01-01 00:00:00', 5.0),"
    " (11, 1, 101, TIMESTAMP '2024-01-02 00:00:00', 7.5),"
    " (12, 2, 100, TIMESTAMP '2024-01-03 00:00:00', 1.0),"
    " (13, 3, 102, TIMESTAMP '2024-01-04 00:00:00', 2.0),"
    " (14, 3, 100, TIMESTAMP '2024-01-05 00:00:00', 3.0),"
    " (15, 4, 101, TIMESTAMP '2024-01-11 00:00:00', 9.0))"
    " t(order_id, customer_id, product_id, ts, amount)";
const char* PRODUCTS =
    "SELECT * FROM (VALUES (100, 'red', 1.5), (101, 'blue', 2.5), (102, 'red', 3.5),"
    " (103, 'blue', 1.0), (104, 'red', 2.0), (105, 'red', 9.0))"
    " t(product_id, colour, price)";

SQLContext context_with(const std::vector<std::pair<std::string, std::string>>& views) {
  SQLContext context;
  for (const auto& [name, sql] : views) {
    context.create_or_replace_temp_view(common::sql_escape_string(name), context.sql(sql));
  }
  return context;
}

SQLContext three_tables() {
  return context_with({{P, CUSTOMERS}, {"orders", ORDERS}, {"products", PRODUCTS}});
}

Json three_table_document() {
  return Json::parse(R"({
    "foreign_keys": {
      ")" + P + R"(": {"orders": [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]},
      "orders": {"products": [{"left_keys": ["product_id"], "right_keys": ["product_id"],
                               "type": "fk_lookup"}]}
    },
    "time_index": {"orders": ["ts", "%Y-%m-%d %H:%M:%S"]}
  })");
}

// One 10-year window: long enough that repeating keys always make a collection.
FdwDefinitions long_window() {
  return fdw_definitions_from_json(Json::parse(R"({"orders": {"FDWs": [[-3650, "DAY"]]}})"));
}

std::vector<std::string> relationship_texts(const Table& table) {
  std::vector<std::string> out;
  for (const auto& [neighbour, rels] : *table.foreign_keys) {
    for (const auto& rel : rels) {
      out.push_back(neighbour + " " + *rel->rel_type + " " + rel->left_keys->front() + "-" +
                    rel->right_keys->front() + (rel->ambiguous.value_or(false) ? " ambiguous" : ""));
    }
  }
  return out;
}

std::vector<std::string> journal_lines(const common::QuarnJournal& journal) {
  std::vector<std::string> out;
  for (const auto& [event, values] : journal.events()) out.push_back(event.to_text(values));
  return out;
}

TEST(SchemaCreate, ThreeTablesEndToEnd) {
  SQLContext context = three_tables();
  auto windows = long_window();
  common::QuarnJournal journal;
  RecordingProgress progress;
  common::LogCapture logs("torma.vex.relational_schema");
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.quarn_journal = &journal;
  args.progress = &progress;
  const auto schema = RelationalSchema::create(context, three_table_document(), args);

  EXPECT_EQ(schema->tables->keys(), (std::vector<std::string>{P, "orders", "products"}));
  const Table& customers = *schema->tables->at(P);
  const Table& orders = *schema->tables->at("orders");
  const Table& products = *schema->tables->at("products");

  // Both directions of both relationships.
  EXPECT_EQ(relationship_texts(customers),
            (std::vector<std::string>{"orders " + COLLECTION + " customer_id-customer_id"}));
  EXPECT_EQ(relationship_texts(orders),
            (std::vector<std::string>{P + " " + LOOKUP + " customer_id-customer_id",
                                      "products " + LOOKUP + " product_id-product_id"}));
  EXPECT_EQ(relationship_texts(products),
            (std::vector<std::string>{"orders " + COLLECTION + " product_id-product_id"}));

  // Every column of the data, as an original column of its table.
  EXPECT_EQ(customers.columns->keys(),
            (std::vector<std::string>{"customer_id", "target", "pp", "name"}));
  EXPECT_EQ(orders.columns->keys(),
            (std::vector<std::string>{"order_id", "customer_id", "product_id", "ts", "amount"}));
  for (const auto& [name, column] : *orders.columns) {
    EXPECT_TRUE(column->is_original()) << name;
    EXPECT_EQ(column->table_name, "orders");
    EXPECT_EQ(column->definition->inputs, (Inputs{{"orders", name}}));
  }
  EXPECT_EQ(orders.time_index, (std::vector<std::string>{"ts", "yyyy-MM-dd HH:mm:ss"}));

  // Detected types: join keys, the target's two values, dates, texts and numbers.
  using T = common::QVTormaType;
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> types = {
      {P, {T::KEY, T::BINARY_INTEGER, T::DATETIME, T::TEXT}},
      {"orders", {T::LOW_CARD_INTEGER, T::KEY, T::KEY, T::DATETIME, T::NUMERIC}},
      {"products", {T::KEY, T::CATEGORICAL, T::NUMERIC}}};
  for (const auto& [table, expected] : types) {
    std::vector<std::string_view> actual;
    for (const auto& [name, column] : *schema->tables->at(table)->columns) {
      actual.push_back(column->dtype);
    }
    EXPECT_EQ(actual, expected) << table;
  }
  const Json& ts = *orders.columns->at("ts")->metadata;
  EXPECT_EQ(ts.at("time_index"), true);
  EXPECT_EQ(ts.at("date_format"), "yyyy-MM-dd HH:mm:ss");
  EXPECT_EQ(ts.at("median"), 1704283200.0);  // 2024-01-03 12:00 UTC
  EXPECT_EQ(ts.at("nunique"), 6);
  EXPECT_EQ(customers.columns->at("pp")->metadata->at("median"), 1707004800.0);
  EXPECT_EQ(orders.columns->at("customer_id")->metadata->at("max_valcount"), 2.0);
  const Json& colour = *products.columns->at("colour")->metadata;
  EXPECT_EQ(colour.at("nunique"), 2);
  EXPECT_EQ(orders.fdw_windows, (std::vector<Duration>{Duration::create({-3650, "DAY"})}));
  EXPECT_EQ(orders.metadata->at("row_count"), 6);
  EXPECT_EQ(orders.metadata->at("date_range_seconds"), 10 * 86400.0);
  EXPECT_EQ(orders.metadata->at("pushdown_flag"), false);
  EXPECT_EQ(orders.metadata->at("catstats_pairs"), Json::array());
  EXPECT_TRUE(customers.metadata->at("date_range_seconds").is_null());
  EXPECT_EQ(products.is_user_defined_table, true);

  EXPECT_EQ(journal_lines(journal),
            (std::vector<std::string>{
                "Dataset " + P + " has a one-to-many relationship with orders",
                "Dataset orders has a one-to-one relationship with products",
                "Number of original features processed in dataset " + P + ": 3",
                "Number of original features processed in dataset orders: 5",
                "Number of original features processed in dataset products: 3"}));

  // A tenth of the range for the two source tables, then 90 points over the 12 columns.
  ASSERT_EQ(progress.reports.size(), 14u);
  EXPECT_EQ(progress.reports[0].state, common::ProgressState::RELATIONSHIP_ANALYSIS);
  EXPECT_DOUBLE_EQ(progress.reports[0].percent, 5.0);
  EXPECT_EQ(progress.reports[0].message, "Analysing relationships: " + P);
  EXPECT_DOUBLE_EQ(progress.reports[1].percent, 10.0);
  EXPECT_EQ(progress.reports[1].message, "Analysing relationships: orders");
  EXPECT_EQ(progress.reports[2].state, common::ProgressState::TYPE_DETECTION);
  EXPECT_DOUBLE_EQ(progress.reports[2].percent, 17.5);
  EXPECT_EQ(progress.reports[2].message, "Detecting column type: " + P + ".customer_id");
  EXPECT_DOUBLE_EQ(progress.reports[6].percent, 47.5);
  EXPECT_EQ(progress.reports[6].message, "Detecting column type: orders.order_id");
  EXPECT_DOUBLE_EQ(progress.reports.back().percent, 100.0);
  EXPECT_EQ(progress.reports.back().message, "Detecting column type: products.price");

  EXPECT_FALSE(logs.find_containing("Excluded tables"));
  EXPECT_EQ(schema->get_relationships(),
            "  * " + P + " (4)\n    <[customer_id]-[customer_id] orders (5)\n" +
                "      >[product_id]-[product_id] products (3)\n");
}

TEST(SchemaCreate, ProgressCoversTheCallersRange) {
  struct Case {
    double start;
    double end;
    std::vector<double> relationship_reports;
    double first_column_report;
  };
  // Two source tables take a tenth of the range; the 12 columns share the rest.
  const std::vector<Case> cases = {{0, 100, {5, 10}, 17.5}, {20, 60, {22, 24}, 27}};
  for (const auto& c : cases) {
    SQLContext context = three_tables();
    auto windows = long_window();
    RecordingProgress progress;
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.progress = &progress;
    args.progress_start = c.start;
    args.progress_end = c.end;
    RelationalSchema::create(context, three_table_document(), args);
    ASSERT_EQ(progress.reports.size(), 14u);
    EXPECT_DOUBLE_EQ(progress.reports[0].percent, c.relationship_reports[0]);
    EXPECT_DOUBLE_EQ(progress.reports[1].percent, c.relationship_reports[1]);
    EXPECT_DOUBLE_EQ(progress.reports[2].percent, c.first_column_report);
    EXPECT_DOUBLE_EQ(progress.reports.back().percent, c.end);
  }
}

TEST(SchemaCreate, PrimaryTableWithoutRelationships) {
  struct Case {
    std::string title;
    std::string foreign_keys;
    std::vector<std::string> relationship_messages;
  };
  const std::vector<Case> cases = {
      {"no source table: no relationship report", "{}", {}},
      {"a source table without targets still reports", "{\"" + P + "\": {}}",
       {"Analysing relationships: " + P}},
  };
  for (const auto& c : cases) {
    SQLContext context = context_with({{P, CUSTOMERS}});
    common::QuarnJournal journal;
    RecordingProgress progress;
    common::LogCapture logs("torma.vex.relational_schema");
    FixedSettings settings(Json{{"enable_level_metrics", true}});
    SchemaCreateArgs args;
    args.quarn_journal = &journal;
    args.progress = &progress;
    args.quarn_settings = &settings;
    const auto schema = RelationalSchema::create(
        context, Json::parse("{\"foreign_keys\": " + c.foreign_keys + "}"), args);
    EXPECT_EQ(schema->tables->keys(), std::vector<std::string>{P}) << c.title;
    const Table& primary = *schema->tables->at(P);
    EXPECT_TRUE(primary.foreign_keys->empty()) << c.title;
    EXPECT_EQ(primary.metadata->at("catstats_pairs"), Json::array()) << c.title;
    EXPECT_FALSE(logs.find_containing("Excluded tables")) << c.title;
    EXPECT_EQ(journal_lines(journal),
              std::vector<std::string>{"Number of original features processed in dataset " + P +
                                       ": 3"})
        << c.title;
    // The relationship stage takes a tenth of the range only when it has source tables; the
    // four columns share what is left.
    const std::size_t n = c.relationship_messages.size();
    ASSERT_EQ(progress.reports.size(), n + 4) << c.title;
    const double start = n ? 10.0 : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(progress.reports[i].message, c.relationship_messages[i]) << c.title;
      EXPECT_DOUBLE_EQ(progress.reports[i].percent, start) << c.title;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(progress.reports[n + i].percent,
                       start + (100.0 - start) * static_cast<double>(i + 1) / 4.0)
          << c.title;
    }
    EXPECT_EQ(schema->get_relationships(), "  * " + P + " (4)\n") << c.title;
  }
}

// Time-index formats enter in percent directives and are kept as datetime patterns: an integer
// time column, a table with no rows and a time column with no values all read with them.
TEST(SchemaCreate, TimeIndexFormatsAreStoredAsPatternsAndReadAnyColumn) {
  struct Case {
    std::string title;
    std::string orders;
    std::string format;
    std::string pattern;
    Json date_range;  // the orders' "date_range_seconds"
  };
  const std::vector<Case> cases = {
      {"integer dates",
       "SELECT * FROM (VALUES (10, 1, 100, 20240101, 5.0), (11, 2, 101, 20240111, 7.5)) "
       "t(order_id, customer_id, product_id, ts, amount)",
       "%Y%m%d", "yyyyMMdd", 10 * 86400.0},
      {"no rows",
       "SELECT * FROM (VALUES (10, 1, 100, '2024-01-01 00:00:00', 5.0)) "
       "t(order_id, customer_id, product_id, ts, amount) WHERE order_id < 0",
       "%Y-%m-%d %H:%M:%S", "yyyy-MM-dd HH:mm:ss", 0.0},
      {"no time values",
       "SELECT * FROM (VALUES (10, 1, 100, '', 5.0), (11, 2, 101, NULL, 7.5)) "
       "t(order_id, customer_id, product_id, ts, amount)",
       "%b %d %Y", "MMM dd yyyy", 0.0},
  };
  for (const auto& c : cases) {
    SQLContext context = context_with({{P, CUSTOMERS}, {"orders", c.orders}, {"products", PRODUCTS}});
    auto windows = long_window();
    common::QuarnJournal journal;
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.quarn_journal = &journal;
    Json document = three_table_document();
    document["time_index"]["orders"] = Json::array({"ts", c.format});
    std::shared_ptr<RelationalSchema> schema;
    try {
      schema = RelationalSchema::create(context, document, args);
    } catch (const common::Error& e) {
      ADD_FAILURE() << c.title << ": " << e.message();
      continue;
    }
    const Table& orders = *schema->tables->at("orders");
    EXPECT_EQ(orders.time_index, (std::vector<std::string>{"ts", c.pattern})) << c.title;
    EXPECT_EQ(orders.columns->at("ts")->metadata->at("date_format"), c.pattern) << c.title;
    EXPECT_EQ(orders.metadata->at("date_range_seconds"), c.date_range) << c.title;
  }
}

// A time-indexed table without windows is aggregated over all its rows before the prediction
// point, so the kinds of the relationships towards it are judged over its whole history:
// orders' repeated customer keys make a collection however long its span, the primary table's
// unique keys a lookup.
TEST(SchemaCreate, TimeIndexedTablesWithoutWindowsAreJudgedOverTheirWholeHistory) {
  struct Case {
    std::string title;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"time-indexed table without windows", [](Json&) {}},
      {"time-indexed primary table too", [](Json& d) { d["time_index"][P] = Json::array({"pp", nullptr}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SQLContext context = three_tables();
    FdwDefinitions none;
    common::QuarnJournal journal;
    SchemaCreateArgs args;
    args.fdw_definitions = &none;
    args.quarn_journal = &journal;
    Json document = three_table_document();
    c.change(document);
    const auto schema = RelationalSchema::create(context, document, args);
    EXPECT_EQ(relationship_texts(*schema->tables->at(P)),
              (std::vector<std::string>{"orders " + COLLECTION + " customer_id-customer_id"}));
    EXPECT_EQ(relationship_texts(*schema->tables->at("orders")),
              (std::vector<std::string>{P + " " + LOOKUP + " customer_id-customer_id",
                                        "products " + LOOKUP + " product_id-product_id"}));
    EXPECT_FALSE(schema->tables->at("orders")->fdw_windows.has_value());
  }
}

// Input that cannot make a schema is refused with one line naming the table and column.
TEST(SchemaCreate, UnusableInputIsRefusedNamingTableAndColumn) {
  struct Case {
    std::string title;
    std::string customers;  // the primary table's rows
    std::function<void(Json&)> change;
    bool windows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing time-index column", CUSTOMERS,
       [](Json& d) { d["time_index"]["orders"] = Json::array({"when", "%Y-%m-%d"}); }, true,
       "Table orders specified in time_index relationship doesnt have columns {'when'}"},
      {"primary table without rows", std::string(CUSTOMERS) + " WHERE customer_id < 0", [](Json&) {}, true,
       "Table " + P + " (the primary table) has no rows"},
      {"table name in backticks", CUSTOMERS,
       [](Json& d) {
         d["foreign_keys"]["`orders`"] = d["foreign_keys"]["orders"];
         d["foreign_keys"].erase("orders");
       },
       true, "Table name `orders` is written in backticks: give the name without them"},
  };
  for (const auto& c : cases) {
    SQLContext context = context_with({{P, c.customers}, {"orders", ORDERS}, {"products", PRODUCTS}});
    auto windows = long_window();
    FdwDefinitions none;
    common::QuarnJournal journal;
    SchemaCreateArgs args;
    args.fdw_definitions = c.windows ? &windows : &none;
    args.quarn_journal = &journal;
    Json document = three_table_document();
    c.change(document);
    try {
      RelationalSchema::create(context, document, args);
      ADD_FAILURE() << c.title << ": no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.title;
    }
  }
}

TEST(SchemaCreate, WindowsGapsAndRoundingsAreConvertedInPlace) {
  SQLContext context = three_tables();
  auto windows = fdw_definitions_from_json(Json::parse(R"({
      "orders": {"FDWs": [[-3650, "DAY"]], "BHG": [[-1, "DAY"], null]},
      "products": {"FDWs": [], "BHG": [-2, "HOUR"]},
      "other": {"FDWs": [[-1, "WEEK"]]},
      "absent gaps": {"FDWs": [], "BHG": [null]}})"));
  auto rounding = cutoff_rounding_from_json(Json::parse(R"({"orders": [1, "DAY"]})"));
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.cutoff_rounding = &rounding;
  const auto schema = RelationalSchema::create(context, three_table_document(), args);

  const TableWindows& orders = windows.at("orders");
  ASSERT_TRUE(std::holds_alternative<Duration>(orders.FDWs->at(0)));
  const auto& gaps = std::get<GapValues>(orders.BHG);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(std::get<Duration>(*gaps[0]), Duration::create({-1, "DAY"}));
  EXPECT_FALSE(gaps[1].has_value());
  EXPECT_TRUE(windows.at("products").FDWs->empty());
  EXPECT_EQ(std::get<Duration>(std::get<WindowValue>(windows.at("products").BHG)),
            Duration::create({-2, "HOUR"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(windows.at("other").BHG));
  // A list of absent gaps stays a list with its absent element.
  const auto& absent = std::get<GapValues>(windows.at("absent gaps").BHG);
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_FALSE(absent[0].has_value());
  EXPECT_EQ(std::get<Duration>(rounding.at("orders")), Duration::create({1, "DAY"}));

  EXPECT_EQ(schema->tables->at("orders")->cutoff_rounding, Duration::create({1, "DAY"}));
  EXPECT_FALSE(schema->tables->at(P)->cutoff_rounding.has_value());
  // A gap list of distinct gaps stays a list; a single gap is given to every column.
  EXPECT_TRUE(is_gap_list(schema->tables->at("orders")->bhg));
  EXPECT_EQ(schema->tables->at("products")->columns->at("price")->bhg,
            Duration::create({-2, "HOUR"}));
}

TEST(SchemaCreate, DetectedKindsAndTheirExpansion) {
  // orders' customer keys repeat; whether the relationship is mixed depends on the window
  // against the time-index span (10 days): a 1-day window makes it ambiguous.
  struct Case {
    std::string title;
    std::string window;
    bool is_rqa;
    bool time_aware;
    std::vector<std::string> primary_rels;
    std::string journal_line;
  };
  const std::string one_to_many = "Dataset " + P + " has a one-to-many relationship with orders";
  const std::string mixed = "Dataset " + P +
                            " has an ambiguous relationship with orders. Both direct lookup and "
                            "aggregation will be applied";
  const std::vector<Case> cases = {
      {"long window", "[-3650, \"DAY\"]", false, true,
       {"orders " + COLLECTION + " customer_id-customer_id"}, one_to_many},
      {"mixed, time-aware lookups off", "[-1, \"DAY\"]", false, false,
       {"orders " + COLLECTION + " customer_id-customer_id ambiguous"}, mixed},
      {"mixed, time-aware lookups on", "[-1, \"DAY\"]", false, true,
       {"orders " + LOOKUP + " customer_id-customer_id ambiguous",
        "orders " + COLLECTION + " customer_id-customer_id ambiguous"},
       mixed},
      {"mixed in an assessment", "[-1, \"DAY\"]", true, true,
       {"orders " + COLLECTION + " customer_id-customer_id ambiguous"}, mixed},
  };
  for (const auto& c : cases) {
    SQLContext context = three_tables();
    auto windows = fdw_definitions_from_json(
        Json::parse("{\"orders\": {\"FDWs\": [" + c.window + "]}}"));
    FixedSettings settings(Json{{"enable_latest_without_window", c.time_aware}});
    common::QuarnJournal journal;
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.quarn_settings = &settings;
    args.quarn_journal = &journal;
    args.is_rqa = c.is_rqa;
    const auto schema = RelationalSchema::create(context, three_table_document(), args);
    EXPECT_EQ(relationship_texts(*schema->tables->at(P)), c.primary_rels) << c.title;
    EXPECT_EQ(journal_lines(journal).front(), c.journal_line) << c.title;
  }
}

TEST(SchemaCreate, EachDeclarationAddsBothDirectionsOnce) {
  struct Case {
    std::string title;
    std::function<void(Json&)> declare;  // changes to the three-table document
    std::string window;
    // Table to its neighbours, each as "<neighbour>: <records>" (an empty list shows nothing
    // after the colon).
    std::map<std::string, std::vector<std::string>> neighbours;
  };
  const Json key = Json::parse(R"({"left_keys": ["customer_id"], "right_keys": ["customer_id"]})");
  auto with_type = [&](const std::string& type) {
    Json record = key;
    record["type"] = type;
    return record;
  };
  const std::string on_customer = " customer_id-customer_id";
  const std::vector<Case> cases = {
      {"a table is never its own lookup: its pair keeps an empty list",
       [&](Json& d) { d["foreign_keys"][P][P] = Json::array({with_type(LOOKUP)}); },
       "[-3650, \"DAY\"]",
       {{P, {"orders: " + COLLECTION + on_customer, P + ":"}}}},
      {"a collection of a table to itself merges with its own reverse",
       [&](Json& d) { d["foreign_keys"]["orders"]["orders"] = Json::array({with_type(COLLECTION)}); },
       "[-3650, \"DAY\"]",
       {{"orders", {P + ": " + LOOKUP + on_customer, "products: " + LOOKUP + " product_id-product_id",
                    "orders: " + COLLECTION + on_customer}}}},
      {"a relationship declared in both directions merges with the detected reverse",
       [&](Json& d) {
         d["foreign_keys"]["orders"][P] = Json::array({key});
       },
       "[-3650, \"DAY\"]",
       {{P, {"orders: " + COLLECTION + on_customer}},
        {"orders", {P + ": " + LOOKUP + on_customer,
                    "products: " + LOOKUP + " product_id-product_id"}}}},
      {"an equal record that differs only in being ambiguous is not added again",
       [&](Json& d) {
         d["foreign_keys"][P]["orders"] = Json::array({with_type(COLLECTION), key});
       },
       "[-1, \"DAY\"]",
       {{P, {"orders: " + COLLECTION + on_customer + ", " + LOOKUP + on_customer + " ambiguous"}}}},
  };
  for (const auto& c : cases) {
    SQLContext context = three_tables();
    Json document = three_table_document();
    c.declare(document);
    auto windows = fdw_definitions_from_json(
        Json::parse("{\"orders\": {\"FDWs\": [" + c.window + "]}}"));
    FixedSettings settings(Json{{"enable_latest_without_window", true}});
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.quarn_settings = &settings;
    const auto schema = RelationalSchema::create(context, document, args);
    for (const auto& [table, expected] : c.neighbours) {
      std::vector<std::string> actual;
      for (const auto& [neighbour, rels] : *schema->tables->at(table)->foreign_keys) {
        std::string text = neighbour + ":";
        bool first = true;
        for (const auto& rel : rels) {
          text += std::string(first ? " " : ", ") + *rel->rel_type + " " +
                  rel->left_keys->front() + "-" + rel->right_keys->front() +
                  (rel->ambiguous.value_or(false) ? " ambiguous" : "");
          first = false;
        }
        actual.push_back(text);
      }
      EXPECT_EQ(actual, expected) << c.title << ": " << table;
    }
  }
}

TEST(SchemaCreate, LevelMetricBudgetGoesToCollectionTablesOnly) {
  // orders' amount differs clearly between its two channels: a pair once a budget is given.
  const char* orders =
      "SELECT * FROM (VALUES (1, 'web', 1.0), (1, 'web', 1.1), (1, 'web', 0.9), (2, 'web', 1.0),"
      " (2, 'shop', 9.0), (3, 'shop', 9.1), (3, 'shop', 8.9), (4, 'shop', 9.0))"
      " t(customer_id, channel, amount)";
  const Json document = Json::parse(R"({"foreign_keys": {")" + P + R"(": {"orders":
      [{"left_keys": ["customer_id"], "right_keys": ["customer_id"]}]}}})");
  struct Case {
    std::string title;
    std::optional<bool> level_metrics;  // none: no settings at all
    Json orders_pairs;
  };
  const std::vector<Case> cases = {
      {"level metrics on", true, Json::parse(R"([["amount", "channel"]])")},
      {"level metrics off", false, Json::array()},
      {"no settings", std::nullopt, Json::array()},
  };
  for (const auto& c : cases) {
    SQLContext context = context_with({{P, CUSTOMERS}, {"orders", orders}});
    FixedSettings settings(Json{{"enable_level_metrics", c.level_metrics.value_or(false)}});
    SchemaCreateArgs args;
    if (c.level_metrics) args.quarn_settings = &settings;
    const auto schema = RelationalSchema::create(context, document, args);
    EXPECT_EQ(schema->tables->at("orders")->metadata->at("catstats_pairs"), c.orders_pairs)
        << c.title;
    // The primary table is reached by no relationship: it never gets a budget.
    EXPECT_EQ(schema->tables->at(P)->metadata->at("catstats_pairs"), Json::array()) << c.title;
  }
}

TEST(SchemaCreate, OriginalTablesRestoreLookupsAndEnablePushDown) {
  SQLContext context = three_tables();
  // The registered products view is filtered; the caller's full frame has a fourth product.
  const auto full_products = context.sql(std::string(PRODUCTS).replace(
      std::string(PRODUCTS).find("(102, 'red', 3.5)"), 17, "(102, 'red', 3.5), (103, 'tan', 4.5)"));
  std::map<std::string, engine::DataFrame> original_tables;
  original_tables.emplace("products", full_products);
  original_tables.emplace("orders", context.table("orders"));
  original_tables.emplace(P, context.table(common::sql_escape_string(P)));
  auto windows = long_window();
  common::LogCapture logs("torma.vex.relational_schema");
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.original_tables = &original_tables;
  const auto schema = RelationalSchema::create(context, three_table_document(), args);

  const Table& products = *schema->tables->at("products");
  EXPECT_EQ(products.metadata->at("pushdown_flag"), false);
  EXPECT_EQ(products.metadata->at("row_count"), 7);
  EXPECT_TRUE(context.is_cached("`products`"));
  EXPECT_EQ(context.table("`products`").count(), 7);
  EXPECT_EQ(schema->tables->at("orders")->metadata->at("pushdown_flag"), true);
  EXPECT_TRUE(logs.find("Pushdown enabled for table: orders", common::DEBUG));
  // The primary table is reached by no relationship: it is no lookup.
  EXPECT_EQ(schema->tables->at(P)->metadata->at("pushdown_flag"), true);
}

TEST(SchemaCreate, UnconnectedTablesAreLeftOutWithAWarning) {
  SQLContext context = context_with({{P, CUSTOMERS},
                                     {"orders", ORDERS},
                                     {"products", PRODUCTS},
                                     {"x", "SELECT 1 AS k"},
                                     {"y", "SELECT 1 AS k"}});
  Json document = three_table_document();
  document["foreign_keys"]["x"] =
      Json::parse(R"({"y": [{"left_keys": ["k"], "right_keys": ["k"]}]})");
  auto windows = long_window();
  common::LogCapture logs("torma.vex.relational_schema");
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  const auto schema = RelationalSchema::create(context, document, args);
  EXPECT_EQ(schema->tables->keys(), (std::vector<std::string>{P, "orders", "products"}));
  auto warning = logs.find("Excluded tables not connected to primary table: x,y", common::WARNING);
  EXPECT_TRUE(warning);
}

TEST(SchemaCreate, SkippedColumnsAreNotCountedAsFeatures) {
  SQLContext context = three_tables();
  auto windows = long_window();
  common::QuarnJournal journal;
  const Json skip = Json::parse(R"([["orders", "amount"], ["orders", "amount"],
                                    ["orders", "zz"], [")" + P + R"(", "name"]])");
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.quarn_journal = &journal;
  args.skip_columns = &skip;
  RelationalSchema::create(context, three_table_document(), args);
  const auto lines = journal_lines(journal);
  EXPECT_EQ(lines[2], "Number of original features processed in dataset " + P + ": 2");
  EXPECT_EQ(lines[3], "Number of original features processed in dataset orders: 3");
}

TEST(SchemaCreate, SearchForAdditionalWindowsOnlyWithSingleWindows) {
  struct Case {
    std::string title;
    std::string windows;
    bool is_rqa;
    bool searched;
  };
  const std::vector<Case> cases = {
      {"single windows", R"({"orders": {"FDWs": [[-30, "DAY"]]}})", false, true},
      {"another table has two windows",
       R"({"orders": {"FDWs": [[-30, "DAY"]]}, "x": {"FDWs": [[-7, "DAY"], [-1, "DAY"]]}})",
       false, false},
      {"two windows in an assessment",
       R"({"orders": {"FDWs": [[-30, "DAY"]]}, "x": {"FDWs": [[-7, "DAY"], [-1, "DAY"]]}})",
       true, true},
  };
  for (const auto& c : cases) {
    SQLContext context = three_tables();
    auto windows = fdw_definitions_from_json(Json::parse(c.windows));
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.search_additional_fdws = true;
    args.is_rqa = c.is_rqa;
    const auto schema = RelationalSchema::create(context, three_table_document(), args);
    const auto& found = schema->tables->at("orders")->fdw_windows;
    ASSERT_TRUE(found.has_value()) << c.title;
    EXPECT_EQ(found->size() > 1, c.searched) << c.title;
  }
}

TEST(SchemaCreate, ProfilingMetadataReachesItsTable) {
  SQLContext context = three_tables();
  auto windows = long_window();
  const Json eda = Json::parse(R"({"products": {"columns": [{"name": "colour"}],
                                                "typeConvert": {"colour": null},
                                                "var_types": ["C"]}})");
  SchemaCreateArgs args;
  args.fdw_definitions = &windows;
  args.eda_metadata = &eda;
  const auto schema = RelationalSchema::create(context, three_table_document(), args);
  const std::string key(common::MetadataKeys::EDA_METADATA);
  EXPECT_EQ(schema->tables->at("products")->columns->at("colour")->metadata->at(key).at("var_types"),
            "C");
  EXPECT_FALSE(schema->tables->at("orders")->columns->at("amount")->metadata->contains(key));
}

TEST(SchemaCreate, LevelMetricBudgetIsSharedByCollectionTables) {
  struct Case {
    long long n;
    std::optional<int> budget;
  };
  const std::vector<Case> cases = {{0, std::nullopt}, {1, 30}, {5, 30}, {6, 25}, {7, 21},
                                   {10, 15},          {20, 7}, {50, 3}, {75, 2}, {150, 1},
                                   {151, 0},          {400, 0}};
  for (const auto& c : cases) EXPECT_EQ(catstats_budget(c.n), c.budget) << c.n;
}

TEST(SchemaCreate, FailuresReachTheCaller) {
  struct Case {
    std::string title;
    Json document;
    Json skip;
    std::function<void()> expect_throw;
  };
  auto run = [](const Json& document, const Json* skip, common::QuarnJournal& journal,
                FdwDefinitions& windows) {
    SQLContext context = three_tables();
    SchemaCreateArgs args;
    args.fdw_definitions = &windows;
    args.quarn_journal = &journal;
    args.skip_columns = skip;
    RelationalSchema::create(context, document, args);
  };
  {
    common::QuarnJournal journal;
    auto windows = long_window();
    EXPECT_THROW(run(Json::parse(R"({"time_index": {}})"), nullptr, journal, windows),
                 common::Error);
    // Nothing was converted before the document was refused.
    EXPECT_TRUE(std::holds_alternative<Json>(windows.at("orders").FDWs->at(0)));
  }
  {
    common::QuarnJournal journal;
    auto windows = long_window();
    Json document = three_table_document();
    document["time_index"]["orders"] = Json::array({"ts", "%d/%m/%Y"});
    document["time_index"]["products"] = Json::array({"colour", "%d/%m/%Y"});
    EXPECT_THROW(run(document, nullptr, journal, windows), common::InvalidTimeIndexFormat);
    // The format check runs last: the windows are converted already.
    EXPECT_TRUE(std::holds_alternative<Duration>(windows.at("orders").FDWs->at(0)));
  }
  {
    common::QuarnJournal journal;
    auto windows = long_window();
    const Json skip = Json::parse(R"([["orders", "amount", "extra"]])");
    EXPECT_THROW(run(three_table_document(), &skip, journal, windows), common::ValueError);
    EXPECT_EQ(journal.events().size(), 2u);  // the two relationships, no table profiled
  }
  {
    common::QuarnJournal journal;
    auto windows = long_window();
    Json document = three_table_document();
    document["foreign_keys"]["orders"]["products"][0]["right_keys"] = Json::array({"colour"});
    EXPECT_THROW(run(document, nullptr, journal, windows), common::NonUniqueKey);
  }
  {
    common::QuarnJournal journal;
    auto windows = long_window();
    Json document = three_table_document();
    document["foreign_keys"]["orders"]["missing"] = document["foreign_keys"]["orders"]["products"];
    EXPECT_THROW(run(document, nullptr, journal, windows), common::Error);
  }
}

TEST(LogDetectedRelationship, ChoosesTheEventByKind) {
  struct Case {
    std::string kind;
    std::string line;
  };
  const std::vector<Case> cases = {
      {LOOKUP, "Dataset a has a one-to-one relationship with b"},
      {COLLECTION, "Dataset a has a one-to-many relationship with b"},
      {MIXED,
       "Dataset a has an ambiguous relationship with b. Both direct lookup and aggregation will "
       "be applied"},
  };
  for (const auto& c : cases) {
    common::QuarnJournal journal;
    log_detected_relationship(journal, "a", "b", c.kind);
    EXPECT_EQ(journal_lines(journal), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace torma::vex
