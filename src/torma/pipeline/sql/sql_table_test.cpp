#include "torma/pipeline/sql/sql_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "torma/common/error.h"

namespace {

using torma::common::Json;
using torma::pipeline::SQLTable;
using Strings = std::vector<std::string>;

// Expected SQL is written as raw strings starting on the line after the opening quote.
std::string text(const char* raw) {
  std::string s(raw);
  if (!s.empty() && s.front() == '\n') s.erase(0, 1);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

SQLTable orders() { return SQLTable("orders", {"k", "ts"}); }
SQLTable customers() { return SQLTable("customers", {"id", "name"}).alias("c"); }

struct RenderCase {
  std::string label;
  std::function<SQLTable()> build;
  std::string expected;  // the plan's own (last) statement
};

TEST(SQLTableRender, EachConstructRendersOneBlockOrASubquery) {
  const std::vector<RenderCase> cases = {
      {"source reads the listed columns of the table", [] { return orders(); },
       text(R"sql(
SELECT
  `k`,
  `ts`
FROM `orders`
)sql")},
      {"select keeps every column and names expressions",
       [] { return orders().alias("o").select({"*", "`ts` + INTERVAL 1 days AS `next`"}); },
       text(R"sql(
SELECT
  *,
  `ts` + INTERVAL 1 days AS `next`
FROM (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `o`
)sql")},
      {"chained joins keep every alias in scope for the select",
       [] {
         return customers()
             .join(orders().alias("a"), Json::parse(R"([["id", "k"]])"), "left")
             .join(orders().alias("b"), Json::parse(R"([["id", "k"]])"), "left")
             .select({"`c`.`id`", "`a`.`ts` AS `a_ts`", "`b`.`ts` AS `b_ts`"});
       },
       text(R"sql(
SELECT
  `c`.`id`,
  `a`.`ts` AS `a_ts`,
  `b`.`ts` AS `b_ts`
FROM (
  SELECT
    `id`,
    `name`
  FROM `customers`
) AS `c`
LEFT JOIN (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `a` ON `c`.`id` = `a`.`k`
LEFT JOIN (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `b` ON `c`.`id` = `b`.`k`
)sql")},
      {"an aliased join is read as one relation under its alias",
       [] {
         return customers()
             .join(orders().alias("o"), Json::parse(R"([["id", "k"]])"), "inner")
             .alias("j")
             .select({"`j`.`ts`"});
       },
       text(R"sql(
SELECT
  `j`.`ts`
FROM (
  SELECT
    *
  FROM (
    SELECT
      `id`,
      `name`
    FROM `customers`
  ) AS `c`
  INNER JOIN (
    SELECT
      `k`,
      `ts`
    FROM `orders`
  ) AS `o` ON `c`.`id` = `o`.`k`
) AS `j`
)sql")},
      {"filter after a join's select sees the joined relations; distinct joins the block",
       [] {
         return customers()
             .join(orders().alias("o"), Json::parse(R"([["id", "k"]])"), "inner")
             .select({"`o`.*"})
             .filter({"`o`.`ts` < `c`.`name`", "`o`.`k` IS NOT NULL OR `c`.`id` > 0"})
             .distinct();
       },
       text(R"sql(
SELECT DISTINCT
  `o`.*
FROM (
  SELECT
    `id`,
    `name`
  FROM `customers`
) AS `c`
INNER JOIN (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `o` ON `c`.`id` = `o`.`k`
WHERE (`o`.`ts` < `c`.`name`) AND (`o`.`k` IS NOT NULL OR `c`.`id` > 0)
)sql")},
      {"filter after select(*) stands outside the block that names the column",
       [] {
         return orders()
             .select({"*", "RANK() OVER (PARTITION BY `k` ORDER BY `ts` DESC) AS `TORMA_RANK`"})
             .select({"*"})
             .filter({"TORMA_RANK = 1"});
       },
       text(R"sql(
SELECT
  *
FROM (
  SELECT
    *,
    RANK() OVER (PARTITION BY `k` ORDER BY `ts` DESC) AS `TORMA_RANK`
  FROM (
    SELECT
      `k`,
      `ts`
    FROM `orders`
  ) AS `orders`
) AS `orders`
WHERE TORMA_RANK = 1
)sql")},
      {"filter of a windowed select filters its output",
       [] {
         return orders()
             .select({"*", "lead(`ts`, 1) OVER (ORDER BY `ts`) AS `n`"})
             .filter({"`n` IS NULL"});
       },
       text(R"sql(
SELECT
  *
FROM (
  SELECT
    *,
    lead(`ts`, 1) OVER (ORDER BY `ts`) AS `n`
  FROM (
    SELECT
      `k`,
      `ts`
    FROM `orders`
  ) AS `orders`
) AS `orders`
WHERE `n` IS NULL
)sql")},
      {"filter after distinct filters the distinct rows",
       [] { return orders().distinct().filter({"`k` > 1"}); },
       text(R"sql(
SELECT
  *
FROM (
  SELECT DISTINCT
    `k`,
    `ts`
  FROM `orders`
) AS `orders`
WHERE `k` > 1
)sql")},
      {"filter of an aliased plan can name the alias",
       [] { return orders().alias("x").filter({"`x`.`k` > 1"}); },
       text(R"sql(
SELECT
  *
FROM (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `x`
WHERE `x`.`k` > 1
)sql")},
      {"group by over a distributed, aliased plan",
       [] {
         return orders()
             .distributeBy({"`k`", "TORMA_ROW_ID"})
             .alias("orders")
             .groupBy({"`k`"})
             .select({"max(`ts`) AS `last_ts`", "`orders`.`k`"});
       },
       text(R"sql(
SELECT
  max(`ts`) AS `last_ts`,
  `orders`.`k`
FROM (
  SELECT
    `k`,
    `ts`
  FROM `orders`
  DISTRIBUTE BY `k`, TORMA_ROW_ID
) AS `orders`
GROUP BY `k`
)sql")},
      {"named windows become the WINDOW clause of their select",
       [] {
         return orders().select(
             {"count(`ts`) OVER asc_order AS `n`", "lead(`k`, 1) OVER asc_order AS `TORMA_RANK`"},
             Json{{"asc_order", "PARTITION BY `k` ORDER BY `ts` ASC"},
                  {"desc_order", "ORDER BY `ts` DESC"}});
       },
       text(R"sql(
SELECT
  count(`ts`) OVER asc_order AS `n`,
  lead(`k`, 1) OVER asc_order AS `TORMA_RANK`
FROM (
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `orders`
WINDOW `asc_order` AS (PARTITION BY `k` ORDER BY `ts` ASC), `desc_order` AS (ORDER BY `ts` DESC)
)sql")},
      {"two plans that only inherited one name are told apart in a join",
       [] {
         SQLTable source = orders().alias("orders");
         SQLTable grouped = source.groupBy({"`k`"}).select({"`orders`.`k`"});
         SQLTable last = source.select({"`orders`.`k` AS __key_prefix_0"});
         return grouped.join(last, Json::parse(R"([["`k`", "__key_prefix_0"]])"), "left");
       },
       text(R"sql(
SELECT
  *
FROM (
  SELECT
    `orders`.`k`
  FROM (
    SELECT
      `k`,
      `ts`
    FROM `orders`
  ) AS `orders`
  GROUP BY `k`
) AS `orders`
LEFT JOIN (
  SELECT
    `orders`.`k` AS __key_prefix_0
  FROM (
    SELECT
      `k`,
      `ts`
    FROM `orders`
  ) AS `orders`
) AS `__r1` ON `orders`.`k` = `__r1`.`__key_prefix_0`
)sql")},
      {"tags and descriptions head their block, a subquery's inside its parentheses",
       [] {
         return orders()
             .describe("- Add Row ID\n  to every row")
             .alias("o")
             .select({"*"})
             .tag("Create \"orders\" table")
             .describe("- Apply transformations on columns.")
             .describe("");
       },
       text(R"sql(
-- Create "orders" table
-- - Apply transformations on columns.
SELECT
  *
FROM (
  -- - Add Row ID
  --   to every row
  SELECT
    `k`,
    `ts`
  FROM `orders`
) AS `o`
)sql")},
  };
  for (const RenderCase& c : cases) {
    const Strings statements = c.build().sql();
    ASSERT_FALSE(statements.empty()) << c.label;
    EXPECT_EQ(statements.back(), c.expected) << c.label;
  }
}

// The ON text of the last join of a plan.
std::string on_clause(const SQLTable& plan) {
  const std::string statement = plan.sql().back();
  const std::size_t join = statement.rfind(" JOIN ");
  const std::size_t on = statement.find(" ON ", join);
  const std::size_t end = statement.find('\n', on);
  return statement.substr(on + 4, end == std::string::npos ? std::string::npos : end - on - 4);
}

TEST(SQLTableJoin, ConditionSidesAreQualifiedOrKeptAsExpressions) {
  struct Case {
    std::string label;
    std::function<SQLTable()> left;
    std::string conditions;
    std::string expected;
  };
  const auto two_tables = [] {
    return customers().join(SQLTable("visits", {"vid", "id"}).alias("v"),
                            Json::parse(R"([["id", "id"]])"), "left");
  };
  const std::vector<Case> cases = {
      {"plain names", customers, R"([["id", "k"]])", "`c`.`id` = `o`.`k`"},
      {"escaped names", customers, R"([["`id`", "`k`"]])", "`c`.`id` = `o`.`k`"},
      {"qualified escaped name", customers, R"([["`c`.`id`", "k"]])", "`c`.`id` = `o`.`k`"},
      {"expression over escaped names", customers,
       R"j([["CAST(`c`.`id` AS STRING)", "k"]])j", "CAST(`c`.`id` AS STRING) = `o`.`k`"},
      {"pairs are ANDed, an or-group ORs its pairs", customers,
       R"([["id", "k"], {"or": [["name", "k"], ["id", "ts"]]}])",
       "`c`.`id` = `o`.`k` AND (`c`.`name` = `o`.`k` OR `c`.`id` = `o`.`ts`)"},
      {"a name of a later relation of a chained join", two_tables, R"([["vid", "k"]])",
       "`v`.`vid` = `o`.`k`"},
      {"a name of several relations is the first one's", two_tables, R"([["id", "k"]])",
       "`c`.`id` = `o`.`k`"},
  };
  for (const Case& c : cases) {
    const SQLTable plan =
        c.left().join(orders().alias("o"), Json::parse(c.conditions), "left");
    EXPECT_EQ(on_clause(plan), c.expected) << c.label;
  }
}

TEST(SQLTableColumns, OutputNamesAreKnownWithoutExecuting) {
  struct Case {
    std::string label;
    std::function<SQLTable()> build;
    Strings expected;
  };
  const auto joined = [] {
    return customers().join(orders().alias("o"), Json::parse(R"([["id", "k"]])"), "left");
  };
  const std::vector<Case> cases = {
      {"source", [] { return orders(); }, {"k", "ts"}},
      {"join lists the left plan's columns, then the right's", joined, {"id", "name", "k", "ts"}},
      {"star over a join", [&] { return joined().select({"*"}); }, {"id", "name", "k", "ts"}},
      {"relation star", [&] { return joined().select({"`o`.*", "`c`.*"}); },
       {"k", "ts", "id", "name"}},
      {"qualified names, aliases with and without quotes",
       [&] {
         return joined().select({"`c`.`id`", "`o`.TORMA_ROW_ID", "count(*) AS n",
                                 "`ts` as `next ts`", "`c`.`name` AS __key_prefix_0",
                                 "CAST(`k` AS INT) AS `kk`", "ts"});
       },
       {"id", "TORMA_ROW_ID", "n", "next ts", "__key_prefix_0", "kk", "ts"}},
      {"filters, distinct, distribution and metadata keep the columns",
       [] {
         return orders()
             .filter({"`k` > 0"})
             .distinct()
             .distributeBy({"`k`"})
             .alias("x")
             .tag("t")
             .describe("d")
             .cache_as("c");
       },
       {"k", "ts"}},
      {"grouped select", [] { return orders().groupBy({"`k`"}).select({"`k`", "max(`ts`) AS `m`"}); },
       {"k", "m"}},
  };
  for (const Case& c : cases) {
    const SQLTable plan = c.build();
    EXPECT_EQ(plan.columns(), c.expected) << c.label;
    for (const std::string& column : c.expected) EXPECT_TRUE(plan.has_column(column)) << c.label;
    EXPECT_FALSE(plan.has_column("absent")) << c.label;
  }
}

TEST(SQLTableNames, NameIsTheLastAliasAndMetadataBelongsToOnePlan) {
  const SQLTable source = orders();
  EXPECT_EQ(source.name(), "orders");
  const SQLTable marked =
      source.alias("o").tag("tag").cache_as("first").describe("one").cache_as("second").describe("two");
  EXPECT_EQ(marked.name(), "o");
  EXPECT_EQ(marked.tags(), Strings{"tag"});
  EXPECT_EQ(marked.descriptions(), (Strings{"one", "two"}));
  EXPECT_EQ(marked.cache_name(), "second");

  const SQLTable selected = marked.select({"*"});
  EXPECT_EQ(selected.name(), "o");  // inherited until aliased again
  EXPECT_TRUE(selected.tags().empty());
  EXPECT_TRUE(selected.descriptions().empty());
  EXPECT_EQ(selected.cache_name(), "");

  const SQLTable joined = customers().join(marked, Json::parse(R"([["id", "k"]])"));
  EXPECT_EQ(joined.name(), "c");
  EXPECT_EQ(joined.alias("j").name(), "j");
}

TEST(SQLTableCache, CachedPlansAreRegisteredOnceBeforeTheirReaders) {
  const SQLTable base = orders().tag("Create filtered \"orders\" table").cache_as("filtered orders");
  const std::string base_statement = text(R"sql(
-- Create filtered "orders" table
CACHE TABLE `filtered orders` AS
SELECT
  `k`,
  `ts`
FROM `orders`
)sql");

  struct Case {
    std::string label;
    std::function<SQLTable()> build;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"the plan itself is the last statement, never a CACHE TABLE",
       [&] { return base; },
       {text(R"sql(
-- Create filtered "orders" table
SELECT
  `k`,
  `ts`
FROM `orders`
)sql")}},
      {"a reader of a cached plan reads it by name",
       [&] { return base.alias("o").select({"`o`.`k`"}); },
       {base_statement, text(R"sql(
SELECT
  `o`.`k`
FROM `filtered orders` AS `o`
)sql")}},
      {"one statement for a plan read twice, and for an equal plan built again",
       [&] {
         SQLTable again =
             orders().tag("Create filtered \"orders\" table").cache_as("filtered orders");
         return base.alias("a").join(again.alias("b"), Json::parse(R"([["k", "k"]])"), "left");
       },
       {base_statement, text(R"sql(
SELECT
  *
FROM `filtered orders` AS `a`
LEFT JOIN `filtered orders` AS `b` ON `a`.`k` = `b`.`k`
)sql")}},
      {"different plans under one name are registered apart",
       [&] {
         SQLTable other = orders()
                              .filter({"`k` > 1"})
                              .tag("Create filtered \"orders\" table")
                              .cache_as("filtered orders");
         return base.alias("a").join(other.alias("b"), Json::parse(R"([["k", "k"]])"), "left");
       },
       {base_statement, text(R"sql(
-- Create filtered "orders" table
CACHE TABLE `filtered orders #2` AS
SELECT
  `k`,
  `ts`
FROM `orders`
WHERE `k` > 1
)sql"),
        text(R"sql(
SELECT
  *
FROM `filtered orders` AS `a`
LEFT JOIN `filtered orders #2` AS `b` ON `a`.`k` = `b`.`k`
)sql")}},
      {"nested cached plans come in dependency order",
       [&] {
         SQLTable outer = base.alias("o").select({"`o`.`k`"}).cache_as("featurized orders");
         return outer.alias("f").select({"`f`.`k`"});
       },
       {base_statement, text(R"sql(
CACHE TABLE `featurized orders` AS
SELECT
  `o`.`k`
FROM `filtered orders` AS `o`
)sql"),
        text(R"sql(
SELECT
  `f`.`k`
FROM `featurized orders` AS `f`
)sql")}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.build().sql(), c.expected) << c.label;
}

TEST(SQLTableText, CommentsCannotSwallowOrBreakTheStatement) {
  struct Case {
    std::string label;
    std::string text;
    Strings lines;  // the comment lines rendered for it
  };
  const std::vector<Case> cases = {
      {"a line break starts another comment line", "x\nFROM t; DROP TABLE t",
       {"-- x", "-- FROM t; DROP TABLE t"}},
      {"carriage returns break lines too", "a\r\nb\rc", {"-- a", "-- b", "-- c"}},
      {"a trailing backslash cannot continue the comment", "ends in \\",
       {"-- ends in \\ "}},
      {"quotes and block-comment marks stay inside the comment", "*/ 'it`s' \"x\"",
       {"-- */ 'it`s' \"x\""}},
      {"an empty line inside a text", "a\n\nb", {"-- a", "--", "-- b"}},
  };
  for (const Case& c : cases) {
    const std::string statement = orders().tag(c.text).sql().back();
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    expected += "SELECT";
    EXPECT_EQ(statement.substr(0, expected.size()), expected) << c.label;
  }
}

TEST(SQLTableText, HostileNamesStayIdentifiers) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a`b", "`a``b`"},
      {"x` FROM y; --", "`x`` FROM y; --`"},
      {"q\"'", "`q\"'`"},
      {"featurized t (BHG 7 days) (30 days)", "`featurized t (BHG 7 days) (30 days)`"},
  };
  for (const Case& c : cases) {
    const SQLTable plan =
        SQLTable(c.name, {c.name}).alias(c.name).select({"*"}).cache_as(c.name);
    const std::string reader =
        plan.alias("r").join(SQLTable("t", {c.name}).alias(c.name), Json::array({Json::array({c.name, c.name})}), "left")
            .sql()
            .back();
    const Strings statements = plan.alias("r").select({"*"}).sql();
    ASSERT_EQ(statements.size(), 2u) << c.name;
    EXPECT_EQ(statements[0], "CACHE TABLE " + c.quoted + " AS\nSELECT\n  *\nFROM (\n  SELECT\n    " +
                                 c.quoted + "\n  FROM " + c.quoted + "\n) AS " + c.quoted)
        << c.name;
    EXPECT_NE(reader.find("ON `r`." + c.quoted + " = " + c.quoted + "." + c.quoted),
              std::string::npos)
        << reader;
  }
}

Json on(const char* conditions) { return Json::parse(conditions); }

TEST(SQLTableErrors, BadInputIsRefusedWithAClearMessage) {
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"no table name", [] { (void)SQLTable("", {"a"}); }, "Table name must not be empty"},
      {"no columns", [] { (void)SQLTable("t", {}); }, "at least one column of t"},
      {"empty column name", [] { (void)SQLTable("t", {"a", ""}); }, "Column name must not be empty"},
      {"empty alias", [] { (void)orders().alias(""); }, "Alias must not be empty"},
      {"empty cache name", [] { (void)orders().cache_as(""); }, "Cache name must not be empty"},
      {"empty select list", [] { (void)orders().select({}); }, "Select list must not be empty"},
      {"select item without a name", [] { (void)orders().select({"`k` + 1"}); },
       "Select item has no output name (end it with AS <name>): `k` + 1"},
      {"star of an unknown relation", [] { (void)orders().select({"`x`.*"}); },
       "Select item names no relation of this plan: `x`.*"},
      {"a select item closing the parentheses around it",
       [] { (void)orders().select({"1) AS `a` FROM t --"}); }, "has unbalanced parentheses"},
      {"a second statement in a predicate", [] { (void)orders().filter({"1 = 1; DROP TABLE t"}); },
       "Filter predicate holds a statement separator"},
      {"a comment in a predicate", [] { (void)orders().filter({"`k` > 1 -- x"}); },
       "Filter predicate holds a comment"},
      {"an unterminated string in a window", [] {
         (void)orders().select({"count(*) OVER w AS `n`"}, Json{{"w", "ORDER BY 'x"}});
       }, "Window definition has an unterminated string"},
      {"an unterminated identifier in a group key", [] { (void)orders().groupBy({"`k"}); },
       "Group key has an unterminated quoted identifier"},
      {"empty filter list", [] { (void)orders().filter({}); }, "Filter predicate list must not be empty"},
      {"empty group keys", [] { (void)orders().groupBy({}); }, "Group key list must not be empty"},
      {"windows not a mapping", [] { (void)orders().select({"*"}, Json::array()); },
       "Windows must map window names to definitions"},
      {"unknown join type", [] { (void)orders().join(customers(), on(R"([["k", "id"]])"), "outer"); },
       "Join type must be \"inner\" or \"left\": outer"},
      {"no join condition", [] { (void)orders().join(customers(), on("[]"), "left"); },
       "Join conditions must be a non-empty list"},
      {"a condition that is no pair", [] { (void)orders().join(customers(), on(R"([["k"]])"), "left"); },
       "Join condition must be a [left, right] pair"},
      {"an empty or-group", [] { (void)orders().join(customers(), on(R"([{"or": []}])"), "left"); },
       "Join condition must be a [left, right] pair"},
      {"a left name the left plan lacks",
       [] { (void)orders().join(customers(), on(R"([["id", "id"]])"), "left"); },
       "Join condition names no column of the left plan: id"},
      {"raw text is no expression",
       [] { (void)orders().join(customers(), on(R"([["k OR 1 = 1", "id"]])"), "left"); },
       "Join condition names no column of the left plan: k OR 1 = 1"},
      {"a right name the joined plan lacks",
       [] { (void)orders().join(customers(), on(R"([["k", "k"]])"), "left"); },
       "Join condition names no column of the joined plan: k"},
      {"one alias twice in a join",
       [] { (void)customers().join(customers(), on(R"([["id", "id"]])"), "left"); },
       "Alias is already used in this join: c"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.label << ": no error";
    } catch (const torma::common::ValueError& error) {
      EXPECT_NE(std::string(error.message()).find(c.message), std::string::npos)
          << c.label << ": " << error.message();
    }
  }
}

// A plan touching every kind of call, built from scratch each time.
SQLTable every_call(const std::string& last_item) {
  SQLTable keys = customers().select({"`c`.`id`"}).distinct().alias("c");
  SQLTable rows = orders()
                      .select({"*", "hash(`k`, `ts`) AS `TORMA_ROW_HASH`"})
                      .alias("o")
                      .describe("- rows")
                      .cache_as("filtered orders");
  return keys.join(rows, Json::parse(R"([["id", "k"], {"or": [["id", "k"], ["`id`", "ts"]]}])"))
      .select({"`o`.*"})
      .filter({"`o`.`ts` IS NOT NULL"})
      .distributeBy({"`k`"})
      .alias("o")
      .groupBy({"`k`"})
      .select({"max(`ts`) AS `m`", last_item})
      .tag("Create \"orders\" table")
      .cache_as("featurized orders");
}

TEST(SQLTablePlans, RenderingIsDeterministicAndPlansAreImmutable) {
  const SQLTable first = every_call("`o`.`k`");
  const SQLTable second = every_call("`o`.`k`");
  const SQLTable copy = first;  // NOLINT: copies share the immutable plan
  EXPECT_EQ(first.sql(), first.sql());
  EXPECT_EQ(first.sql(), second.sql());
  EXPECT_EQ(first.sql(), copy.sql());
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first != second);

  const SQLTable different = every_call("`o`.`k` AS `key`");
  EXPECT_NE(first.sql(), different.sql());
  EXPECT_TRUE(first != different);
  EXPECT_TRUE(first != first.alias("other"));   // same SQL, another name
  EXPECT_TRUE(first != first.cache_as("other"));

  // Building on a plan leaves it as it was.
  const SQLTable source = orders();
  const Strings before = source.sql();
  (void)source.select({"`k`"});
  (void)source.filter({"`k` > 1"});
  (void)source.distinct();
  (void)source.alias("x").tag("t").describe("d").cache_as("c");
  (void)source.join(customers(), Json::parse(R"([["k", "id"]])"));
  EXPECT_EQ(source.sql(), before);
  EXPECT_EQ(source.columns(), (Strings{"k", "ts"}));
  EXPECT_EQ(source.name(), "orders");
  EXPECT_TRUE(source.tags().empty());
}

}  // namespace
