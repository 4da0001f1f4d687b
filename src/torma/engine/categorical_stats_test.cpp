// The per-category statistics aggregates, through Spark SQL text on the engine.
#include "torma/engine/categorical_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torma/common/functions_enum.h"
#include "torma/engine/sql_context.h"
#include "torma/engine/test_util.h"

namespace torma::engine {
namespace {

SQLContext& context() {
  static SQLContext ctx = [] {
    SQLContext c;
    // user, cat, val: the example rows, plus a NULL category (skipped), a NULL number (not
    // counted) and a group whose categories are all NULL.
    c.create_or_replace_temp_view(
        "purchases", c.sql("SELECT * FROM VALUES (1, 'credit', 3.0), (1, 'credit', 20.0), (4, 'debit', 20.0), "
                           "(1, 'credit', 3.0), (4, 'credit', 10.0), (5, 'credit', 5.0), (1, NULL, 7.0), "
                           "(5, 'credit', NULL), (4, 'cash', NULL), (6, NULL, 1.0) AS t(user, cat, val)"));
    // The merge example: user, map of (sum, min, max, count, avg).
    c.create_or_replace_temp_view(
        "stat_maps",
        c.sql("SELECT user, CASE WHEN user <> 3 THEN map_from_entries(entries) END AS m FROM VALUES "
              "(1, array(struct('credit', named_struct('sum', 36.0, 'min', 3.0, 'max', 20.0, 'count', 2.0, 'avg', 30.0)))), "
              "(2, array(struct('credit', named_struct('sum', 5.0, 'min', 5.0, 'max', 5.0, 'count', 4.0, 'avg', 5.0)))), "
              "(1, array(struct('credit', named_struct('sum', 10.0, 'min', 10.0, 'max', 10.0, 'count', 4.0, 'avg', 10.0)), "
              "struct('debit', named_struct('sum', 20.0, 'min', 20.0, 'max', 20.0, 'count', 1.0, 'avg', 20.0)))), "
              "(3, array(struct('unused', named_struct('sum', 1.0, 'min', 1.0, 'max', 1.0, 'count', 1.0, 'avg', 1.0)))) "
              "AS t(user, entries)"));
    return c;
  }();
  return ctx;
}

std::string rows(const std::string& spark_sql) { return test::rows_text(context().sql(spark_sql)); }

TEST(CategoricalStatsTest, StatisticsPerCategoryOfEachGroup) {
  const std::string stats =
      "SELECT user, map_keys(m), element_at(m, 'credit').sum, element_at(m, 'credit').min, "
      "element_at(m, 'credit').max, element_at(m, 'credit').count, element_at(m, 'credit').avg = 26.0 / 3, "
      "element_at(m, 'debit').avg, element_at(m, 'cash').count, element_at(m, 'cash').sum "
      "FROM (SELECT user, torma_categorical_stats(cat, val) AS m FROM purchases GROUP BY user) ORDER BY user";
  EXPECT_EQ(rows(stats),
            "1|[credit]|26.0|3.0|20.0|3|true|NULL|NULL|NULL;"
            "4|[cash, credit, debit]|10.0|10.0|10.0|1|false|20.0|0|NULL;"
            "5|[credit]|5.0|5.0|5.0|1|false|NULL|NULL|NULL;"
            "6|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(rows("SELECT element_at(torma_categorical_stats(cat, val), 'credit').avg FROM purchases WHERE user = 1"),
            rows("SELECT 26.0D / 3"));
}

TEST(CategoricalStatsTest, MergedAverageIsMergedSumOverMergedCount) {
  const std::string merged =
      "SELECT user, map_keys(m), element_at(m, 'credit').sum, element_at(m, 'credit').min, "
      "element_at(m, 'credit').max, element_at(m, 'credit').count, element_at(m, 'credit').avg = 46.0 / 6, "
      "element_at(m, 'debit').sum, element_at(m, 'debit').avg "
      "FROM (SELECT user, torma_categorical_stats_merge_map(m) AS m FROM stat_maps GROUP BY user) ORDER BY user";
  EXPECT_EQ(rows(merged),
            "1|[credit, debit]|46.0|3.0|20.0|6|true|20.0|20.0;"
            "2|[credit]|5.0|5.0|5.0|4|false|NULL|NULL;"
            "3|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
  // A merged map merges again, and a category met only with NULL numbers stays at count 0.
  EXPECT_EQ(rows("SELECT map_keys(m2), element_at(m2, 'credit').avg = 41.0 / 5, element_at(m2, 'cash').count, "
                 "element_at(m2, 'cash').avg FROM (SELECT torma_categorical_stats_merge_map(m) AS m2 FROM "
                 "(SELECT user, torma_categorical_stats(cat, val) AS m FROM purchases GROUP BY user))"),
            "[cash, credit, debit]|true|0|NULL");
}

// Keys are the engine's text of the category, whatever its type; literals reach the map as
// escaped Spark strings.
TEST(CategoricalStatsTest, KeysAreTheCategoriesText) {
  struct Case {
    const char* values;  // (category, number) rows
    const char* lookup;  // a Spark literal
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"(true, 1), (false, 2)", "'true'", "2|false|1.0"},
      {"(2, 1), (10, 2)", "'10'", "2|10|2.0"},
      {"(1.5, 1), (2.0, 2)", "'2.0'", "2|1.5|2.0"},
      {"(DATE'2024-01-02', 4)", "'2024-01-02'", "1|2024-01-02|4.0"},
      {"('it\\'s', 1)", "'it\\'s'", "1|it's|1.0"},
      {"('back\\\\slash', 1)", "'back\\\\slash'", "1|back\\slash|1.0"},
      {"('quote\\\\\\'d', 1)", "'quote\\\\\\'d'", "1|quote\\'d|1.0"},
      {"('two\\nlines', 1)", "'two\\nlines'", "1|two\nlines|1.0"},
      {"(\"dq'\", 1)", "'dq\\''", "1|dq'|1.0"},
      {"('Zürich ☃', 1)", "'Zürich ☃'", "1|Zürich ☃|1.0"},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT size(map_keys(m)), element_at(map_keys(m), 1), element_at(m, ") +
                            c.lookup + ").sum FROM (SELECT torma_categorical_stats(c, n) AS m FROM VALUES " +
                            c.values + " AS t(c, n))";
    EXPECT_EQ(rows(sql), c.expected) << sql;
  }
}

// Many groups over many threads against the same statistics written in plain SQL.
TEST(CategoricalStatsTest, AgreesWithPlainSqlOverManyRows) {
  const std::string data =
      "SELECT id % 97 AS g, CASE WHEN id % 13 = 0 THEN NULL ELSE CAST(id % 7 AS STRING) END AS c, "
      "CASE WHEN id % 11 = 0 THEN NULL ELSE CAST(id % 1000 AS DOUBLE) / 8 END AS n FROM range(200000) AS r(id)";
  context().create_or_replace_temp_view("many", context().sql(data));
  context().create_or_replace_temp_view(
      "plain", context().sql("SELECT g, c, sum(n) AS s, min(n) AS lo, max(n) AS hi, count(n) AS k, avg(n) AS a "
                             "FROM many WHERE c IS NOT NULL GROUP BY g, c"));
  const std::string plain = "SELECT g, c, s, lo, hi, k, a FROM plain ORDER BY g, c";
  const std::string expected = rows(plain);
  ASSERT_FALSE(expected.empty());
  // Every (group, category) of the plain result, looked up in the group's map...
  const auto looked_up = [&](const std::string& maps) {
    return rows("SELECT p.g, p.c, element_at(o.m, p.c).sum, element_at(o.m, p.c).min, element_at(o.m, p.c).max, "
                "element_at(o.m, p.c).count, element_at(o.m, p.c).avg FROM plain p JOIN (" + maps +
                ") o ON p.g = o.g ORDER BY p.g, p.c");
  };
  // ...and no category more than the plain result has.
  const auto keys = [&](const std::string& maps) {
    return rows("SELECT sum(size(map_keys(m))) FROM (" + maps + ")");
  };
  const std::string ours = "SELECT g, torma_categorical_stats(c, n) AS m FROM many GROUP BY g";
  EXPECT_EQ(looked_up(ours), expected);
  EXPECT_EQ(keys(ours), rows("SELECT count(*) FROM plain"));
  // Merging per-part maps gives the statistics of the whole.
  const std::string merged =
      "SELECT g, torma_categorical_stats_merge_map(part) AS m FROM (SELECT g, torma_categorical_stats(c, n) AS part "
      "FROM many GROUP BY g, CAST(n AS BIGINT) % 5) GROUP BY g";
  EXPECT_EQ(looked_up(merged), expected);
  EXPECT_EQ(keys(merged), rows("SELECT count(*) FROM plain"));
}

}  // namespace
}  // namespace torma::engine
