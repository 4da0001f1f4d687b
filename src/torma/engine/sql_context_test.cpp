#include "torma/engine/sql_context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torma/common/exceptions.h"
#include "torma/engine/frame.h"
#include "torma/engine/frame_duckdb.h"
#include "torma/engine/session.h"
#include "torma/engine/test_util.h"
#include "torma/engine/translator.h"

namespace torma::engine {
namespace {

using test::rows_text;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("torma-engine-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  void register_rows(const std::string& name, const std::string& values, const std::string& columns = "x") {
    ctx_.create_or_replace_temp_view(name, ctx_.sql("SELECT * FROM (VALUES " + values + ") AS v(" + columns + ")"));
  }
  std::int64_t internal_relations() {
    const Frame f = ctx_.sql("SELECT count(*) AS n FROM duckdb_views() WHERE view_name LIKE '__torma_rel_%'").collect();
    const Frame g = ctx_.sql("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name LIKE '__torma_rel_%'").collect();
    return f.column(0).at(0).as_int() + g.column(0).at(0).as_int();
  }

  SQLContext ctx_;
  std::filesystem::path dir_;
};

// ---- plan capture -------------------------------------------------------------------------

TEST_F(ContextTest, ReplacingAViewWithAFrameOfItselfWorks) {
  register_rows("t", "(1), (2), (3)");
  ctx_.create_or_replace_temp_view("t", ctx_.table("t").filter("x > 1"));
  EXPECT_EQ(rows_text(ctx_.table("t")), "2;3");
  ctx_.create_or_replace_temp_view("t", ctx_.sql("SELECT x * 10 AS x FROM t"));
  EXPECT_EQ(rows_text(ctx_.table("t")), "20;30");
  ctx_.create_or_replace_temp_view("t", ctx_.table("t").with_column("x", "x + 1"));
  EXPECT_EQ(rows_text(ctx_.table("t")), "21;31");
}

TEST_F(ContextTest, HeldFramesKeepTheirRowsAcrossReplacements) {
  register_rows("t", "(1), (2)");
  const DataFrame held_table = ctx_.table("t");
  const DataFrame held_sql = ctx_.sql("SELECT x FROM t WHERE x > 1");
  register_rows("t", "(7), (8), (9)");
  EXPECT_EQ(rows_text(held_table), "1;2");
  EXPECT_EQ(rows_text(held_sql), "2");
  ctx_.drop_temp_view("t");
  EXPECT_EQ(held_table.count(), 2);
  // Re-registering a held frame restores the view.
  ctx_.create_or_replace_temp_view("t", held_table);
  EXPECT_EQ(rows_text(ctx_.table("t")), "1;2");
  ctx_.create_or_replace_temp_view("copy", held_sql);
  EXPECT_EQ(rows_text(ctx_.table("copy")), "2");
}

// A statement reads each view it names as the view stands when the statement is made, however
// the text names it; a table name in a FROM or JOIN clause reads the view's relation itself
// rather than a CTE over a star of it (binding that costs DuckDB time quadratic in the columns).
TEST_F(ContextTest, StatementsReadTheViewsTheyNameWhereverTheyNameThem) {
  register_rows("t", "(1), (2), (3)");
  register_rows("u", "(2, 'b'), (3, 'c'), (4, 'd')", "k, y");
  register_rows("y", "(50)", "z");  // a view named like a column of u
  ctx_.create_or_replace_temp_view("cached", ctx_.sql("SELECT k * 10 AS k FROM u"));
  ctx_.cache_table("cached");
  const struct {
    const char* spark_sql;
    const char* rows;
    bool binds_relations;  // every view it names is a table name of a FROM or JOIN clause
  } cases[] = {
      {"SELECT x FROM t ORDER BY x", "1;2;3", true},
      {"SELECT a.x FROM t AS a WHERE a.x > 1 ORDER BY a.x", "2;3", true},
      {"SELECT a.x FROM t a ORDER BY 1", "1;2;3", true},
      {"SELECT t.x FROM t WHERE t.x < 3 ORDER BY t.x", "1;2", true},
      {"SELECT T.x FROM T ORDER BY T.X", "1;2;3", true},
      {"SELECT `t`.`x` FROM `t` ORDER BY `t`.`x` DESC", "3;2;1", true},
      {"SELECT a.x, b.x FROM t a JOIN t AS b ON a.x = b.x + 1 ORDER BY a.x", "2|1;3|2", true},
      {"SELECT t.x, u.y FROM t LEFT JOIN u ON t.x = u.k ORDER BY t.x", "1|NULL;2|b;3|c", true},
      {"SELECT x FROM t WHERE x IN (SELECT k FROM u) ORDER BY x", "2;3", true},
      {"SELECT x FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.x + 1) ORDER BY x", "1;2;3", true},
      {"SELECT s.x FROM (SELECT x FROM t WHERE x > 1) s ORDER BY s.x", "2;3", true},
      {"SELECT u.x FROM (SELECT x FROM t WHERE x > 2) AS u", "3", true},  // an alias named like a view
      {"SELECT x FROM t UNION ALL SELECT k FROM u ORDER BY 1", "1;2;2;3;3;4", true},
      {"SELECT k FROM cached ORDER BY k", "20;30;40", true},
      {"SELECT z FROM y", "50", true},
      {"SELECT z, (SELECT max(x) FROM t) AS m FROM y", "50|3", true},
      // Where a view is named otherwise, it is still read.
      {"SELECT t.x, u.y FROM t, u WHERE t.x = u.k ORDER BY t.x", "2|b;3|c", false},
      {"SELECT k FROM u WHERE 'c' IS DISTINCT FROM y ORDER BY k", "2;4", false},
      // A name the text defines itself is the text's own.
      {"WITH t AS (SELECT 100 AS x) SELECT x FROM t", "100", false},
      {"SELECT * FROM (WITH u AS (SELECT 7 AS k) SELECT k FROM u) AS q", "7", false},
  };
  for (const auto& c : cases) {
    const DataFrame frame = ctx_.sql(c.spark_sql);
    EXPECT_EQ(rows_text(frame), c.rows) << c.spark_sql;
    if (c.binds_relations) EXPECT_EQ(frame.sql().find("WITH"), std::string::npos) << c.spark_sql << "\n" << frame.sql();
  }
}

TEST_F(ContextTest, CacheThenUncacheKeepsRows) {
  register_rows("t", "(1), (2)");
  ctx_.cache_table("`t`");
  EXPECT_TRUE(ctx_.is_cached("t"));
  const DataFrame cached = ctx_.table("t");
  ctx_.uncache_table("t");
  EXPECT_FALSE(ctx_.is_cached("t"));
  EXPECT_EQ(rows_text(cached), "1;2");
  EXPECT_EQ(rows_text(ctx_.table("t")), "1;2");
  // A cached view's rows are materialised: generated ids stay the same from query to query.
  ctx_.create_or_replace_temp_view("ids", ctx_.sql("SELECT x, monotonically_increasing_id() AS id FROM t"));
  ctx_.cache_table("ids");
  const std::string first = rows_text(ctx_.sql("SELECT * FROM ids ORDER BY id"));
  EXPECT_EQ(rows_text(ctx_.sql("SELECT * FROM ids ORDER BY id")), first);
  ctx_.clear_cache();
  EXPECT_FALSE(ctx_.is_cached("ids"));
  EXPECT_EQ(ctx_.table("ids").count(), 2);
}

// A cached frame is computed once: it keeps its rows when the view it came from is replaced,
// reads a table of its own, and can be derived from and registered like any frame.
TEST_F(ContextTest, CachedFrameIsComputedOnce) {
  register_rows("t", "(1), (2), (3)");
  const DataFrame sampled = ctx_.table("t").filter("x > 1").cache();
  const std::int64_t before = internal_relations();
  EXPECT_EQ(sampled.count(), 2);
  EXPECT_EQ(rows_text(sampled.select({"x"})), "2;3");
  EXPECT_EQ(internal_relations(), before);  // no new relation per query on the cached frame
  register_rows("t", "(9)");
  EXPECT_EQ(rows_text(sampled), "2;3");
  EXPECT_EQ(sampled.columns(), std::vector<std::string>{"x"});
  ctx_.create_or_replace_temp_view("kept", sampled.with_column("y", "x * 2"));
  EXPECT_EQ(rows_text(ctx_.table("kept")), "2|4;3|6");
  // Caching what already reads one table returns the frame itself.
  EXPECT_EQ(sampled.cache().sql(), sampled.sql());
}

TEST_F(ContextTest, CacheStatementsRegisterAndCacheViews) {
  register_rows("orders", "(1, 10), (2, 20)", "k, amount");
  // As the SQL builder writes them: comment lines, then the statement over several lines.
  const DataFrame answer = ctx_.sql(
      "-- Create filtered \"orders\" table\nCACHE TABLE `big ``orders``` AS\nSELECT * FROM orders WHERE amount > 15");
  EXPECT_TRUE(answer.columns().empty());
  EXPECT_EQ(answer.count(), 0);
  EXPECT_EQ(answer.collect().num_columns(), 0u);
  EXPECT_TRUE(ctx_.is_cached("big `orders`"));
  EXPECT_EQ(rows_text(ctx_.table("`big ``orders```")), "2|20");
  // The query was bound when the statement ran.
  register_rows("orders", "(3, 30)", "k, amount");
  EXPECT_EQ(rows_text(ctx_.sql("SELECT k FROM `big ``orders```")), "2");
  ctx_.sql("UNCACHE TABLE `big ``orders```;");
  EXPECT_FALSE(ctx_.is_cached("big `orders`"));
  EXPECT_EQ(rows_text(ctx_.table("`big ``orders```")), "2|20");
  // An existing view, keywords in any case, AS left out, IF EXISTS on a missing view.
  ctx_.sql("cache lazy table orders");
  EXPECT_TRUE(ctx_.is_cached("orders"));
  ctx_.sql("Cache Table plain SELECT 1 AS x");
  EXPECT_TRUE(ctx_.is_cached("plain"));
  EXPECT_EQ(rows_text(ctx_.table("plain")), "1");
  ctx_.sql("UNCACHE TABLE IF EXISTS missing");
  ctx_.sql("uncache table if exists plain");
  EXPECT_FALSE(ctx_.is_cached("plain"));
}

// A view cached from a query has the columns (names and types) that the query itself describes,
// and a query that cannot be cached fails with the error of the query alone.
TEST_F(ContextTest, CachedViewsHaveTheColumnsAndErrorsOfTheirQuery) {
  register_rows("orders", "(1, 10)", "k, amount");
  const char* queries[] = {
      "SELECT k, amount FROM orders",
      "SELECT CAST(k AS DOUBLE) AS d, 'x' AS s, NULL AS n, k > 0 AS b FROM orders",
      "SELECT TIMESTAMP '2024-01-02 03:04:05' AS t, DATE '2024-01-02' AS d, CAST(1.5 AS DECIMAL(10,2)) AS m",
      "SELECT array(1, 2) AS xs, map('a', 1) AS m, named_struct('a', 1, 'b', 'x') AS s",
      "SELECT `k` AS `a b`, amount * 2 FROM orders WHERE false",
  };
  int n = 0;
  for (const char* query : queries) {
    const std::string name = "cached_" + std::to_string(n++);
    ctx_.sql("CACHE TABLE " + name + " AS " + query);
    const DataFrame cached_frame = ctx_.table(name), query_frame = ctx_.sql(query);
    const auto& cached = cached_frame.schema().fields;
    const auto& described = query_frame.schema().fields;
    ASSERT_EQ(cached.size(), described.size()) << query;
    for (std::size_t i = 0; i < cached.size(); ++i) {
      EXPECT_EQ(cached[i].name, described[i].name) << query;
      EXPECT_EQ(cached[i].data_type.simple_string, described[i].data_type.simple_string) << query;
    }
  }
  for (const char* query : {"SELECT no_such_column FROM orders", "SELECT k FROM no_such_table", "SELECT k + 'x' FROM orders"}) {
    std::string alone;
    try {
      ctx_.sql(query);
    } catch (const SQLError& e) {
      alone = e.engine_message();
    }
    ASSERT_FALSE(alone.empty()) << query;
    try {
      ctx_.sql(std::string("CACHE TABLE fresh AS ") + query);
      ADD_FAILURE() << "cached: " << query;
    } catch (const SQLError& e) {
      EXPECT_EQ(e.engine_message(), alone) << query;
    }
  }
}

TEST_F(ContextTest, FailingCacheStatementsRegisterNothing) {
  register_rows("orders", "(1, 10)", "k, amount");
  ctx_.sql("CACHE TABLE cached AS SELECT k FROM orders");
  const std::vector<std::string> names = ctx_.table_names();
  const std::int64_t relations = internal_relations();
  const std::pair<const char*, const char*> cases[] = {
      {"CACHE TABLE cached AS SELECT 2 AS k", "Temporary view 'cached' already exists"},
      {"CACHE TABLE fresh AS SELECT no_such_column FROM orders", nullptr},
      {"CACHE TABLE fresh AS SELECT CAST(error('boom ' || k) AS INT) AS e FROM orders", "Invalid Input Error: boom 1"},
      {"CACHE TABLE fresh AS CACHE TABLE other AS SELECT 1", nullptr},
      {"CACHE TABLE fresh AS DROP VIEW orders", nullptr},
      {"CACHE TABLE db.fresh AS SELECT 1", "A temporary view name cannot have a database prefix"},
      {"CACHE TABLE fresh OPTIONS ('storageLevel' 'DISK_ONLY') SELECT 1", "CACHE TABLE ... OPTIONS is not supported"},
      {"CACHE TABLE __torma_rel_1 AS SELECT 1", nullptr},
      {"CACHE TABLE", "Expected: CACHE [LAZY] TABLE <name> [[AS] <query>]"},
      {"CACHE TABLE fresh AS", "Expected: CACHE [LAZY] TABLE <name> [[AS] <query>]"},
      {"CACHE orders", "Expected: CACHE [LAZY] TABLE <name> [[AS] <query>]"},
      {"CACHE TABLE missing", "Table or view not found: missing"},
      {"UNCACHE TABLE missing", "Table or view not found: missing"},
      {"UNCACHE TABLE IF orders", "Expected: UNCACHE TABLE [IF EXISTS] <name>"},
      {"UNCACHE TABLE orders AS SELECT 1", "Expected: UNCACHE TABLE [IF EXISTS] <name>"},
  };
  for (const auto& [statement, message] : cases) {
    try {
      ctx_.sql(statement);
      ADD_FAILURE() << "ran: " << statement;
    } catch (const SQLError& e) {
      EXPECT_EQ(e.spark_sql(), statement);
      if (message) {
        EXPECT_EQ(e.engine_message(), message) << statement;
      }
    }
    EXPECT_EQ(ctx_.table_names(), names) << statement;
    EXPECT_EQ(internal_relations(), relations) << statement;
  }
  EXPECT_EQ(rows_text(ctx_.table("cached")), "1");
  EXPECT_TRUE(ctx_.is_cached("cached"));
}

TEST_F(ContextTest, AFailedStatementsMessageIsOneLineThatNamesItAndItsTraceHoldsItWhole) {
  struct Case {
    std::string statement;
    std::string message;  // the whole one-line message
  };
  const std::string long_select =
      "SELECT " + std::string(150, 'x') + " FROM orders";
  const std::vector<Case> cases = {
      {"-- Create \"t\" with its features\nCACHE TABLE `featurized t (lookup only)` AS\nSELECT\n  `nope`\nFROM orders",
       "Binder Error: Referenced column \"nope\" not found in FROM clause! Candidate bindings: \"id\" "
       "(in the statement CACHE TABLE `featurized t (lookup only)`)"},
      {"CACHE TABLE `a``b` AS SELECT nope FROM orders",
       "Binder Error: Referenced column \"nope\" not found in FROM clause! Candidate bindings: \"id\" "
       "(in the statement CACHE TABLE `a``b`)"},
      {"\n  SELECT nope\n  FROM orders",
       "Binder Error: Referenced column \"nope\" not found in FROM clause! Candidate bindings: \"id\" "
       "(in the statement SELECT nope)"},
      {long_select, "Binder Error: Referenced column \"" + std::string(150, 'x') +
                        "\" not found in FROM clause! Candidate bindings: \"id\" (in the statement SELECT " +
                        std::string(73, 'x') + "...)"},
      {"CACHE TABLE missing", "Table or view not found: missing (in the statement CACHE TABLE missing)"},
  };
  ctx_.create_or_replace_temp_view("orders", ctx_.sql("SELECT 1 AS id"));
  for (const auto& c : cases) {
    try {
      ctx_.sql(c.statement);
      ADD_FAILURE() << "ran: " << c.statement;
    } catch (const SQLError& e) {
      EXPECT_EQ(e.message(), c.message) << c.statement;
      EXPECT_EQ(e.message().find('\n'), std::string::npos);
      // Nothing is lost: the engine's whole text and the statement are in the trace.
      const std::string trace = torma::common::format_traceback(std::make_exception_ptr(e));
      EXPECT_NE(trace.find(c.statement), std::string::npos) << trace;
      EXPECT_NE(trace.find(e.engine_message()), std::string::npos) << trace;
      EXPECT_EQ(trace.substr(trace.rfind('\n', trace.size() - 2) + 1), "AnalysisException: " + c.message + "\n");
    }
  }
}

TEST_F(ContextTest, LongChainsOfSelfReplacementsStayCorrect) {
  register_rows("t", "(0), (10)");
  const DataFrame first = ctx_.table("t");
  for (int i = 0; i < 120; ++i) ctx_.create_or_replace_temp_view("t", ctx_.table("t").with_column("x", "x + 1"));
  EXPECT_EQ(rows_text(ctx_.table("t")), "120;130");
  EXPECT_EQ(rows_text(first), "0;10");
  // Only the relations the view and the held frame need are kept.
  EXPECT_LT(internal_relations(), 60);
}

TEST_F(ContextTest, InternalRelationsAreDroppedWhenUnreferenced) {
  const std::int64_t before = internal_relations();
  {
    register_rows("t", "(1), (2)");
    ctx_.create_or_replace_temp_view("u", ctx_.table("t").filter("x > 1"));
    ctx_.cache_table("u");
    EXPECT_GT(internal_relations(), before);
    ctx_.drop_temp_view("t");
    ctx_.drop_temp_view("u");
  }
  EXPECT_EQ(internal_relations(), before);
}

TEST_F(ContextTest, RegisteringAPlainTableFrameAddsNoRelation) {
  register_rows("t", "(1)");
  const std::int64_t before = internal_relations();
  ctx_.create_or_replace_temp_view("alias_of_t", ctx_.table("t"));
  EXPECT_EQ(internal_relations(), before);
  EXPECT_EQ(rows_text(ctx_.table("alias_of_t")), "1");
}

// ---- views -------------------------------------------------------------------------------

TEST_F(ContextTest, ViewsAreListedDroppedAndFoundCaseInsensitively) {
  register_rows("b", "(1)");
  register_rows("A", "(2)");
  EXPECT_EQ(ctx_.table_names(), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(rows_text(ctx_.table("a")), "2");
  EXPECT_TRUE(ctx_.table_exists("B"));
  EXPECT_TRUE(ctx_.drop_temp_view("b"));
  EXPECT_FALSE(ctx_.drop_temp_view("b"));
  EXPECT_FALSE(ctx_.table_exists("b"));
  try {
    ctx_.table("b");
    FAIL();
  } catch (const SQLError& e) {
    EXPECT_EQ(e.engine_message(), "Table or view not found: b");
  }
  EXPECT_THROW(ctx_.uncache_table("missing"), SQLError);
  EXPECT_THROW(ctx_.create_or_replace_temp_view("__torma_rel_1", ctx_.table("a")), torma::common::ValueError);
}

TEST_F(ContextTest, NewSessionsShareTheDatabaseButNotTheViews) {
  register_rows("t", "(1)");
  SQLContext other = ctx_.new_session();
  EXPECT_FALSE(other.table_exists("t"));
  EXPECT_EQ(other.session(), ctx_.session());
  EXPECT_THROW(other.create_or_replace_temp_view("t", ctx_.table("t")), torma::common::ValueError);
}

// ---- hostile names -----------------------------------------------------------------------

TEST_F(ContextTest, HostileNamesAreOnlyIdentifiers) {
  const std::vector<std::string> names = {"x; DROP TABLE t", "a`b", "a\"b", "it's", "a b", "\"; DROP TABLE t; --"};
  register_rows("t", "(1)");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // As a view name, plain and backtick-quoted.
    ctx_.create_or_replace_temp_view(name, ctx_.table("t").with_column(name, "x + 1"));
    ctx_.create_or_replace_temp_view(spark_quote_identifier(name), ctx_.table(spark_quote_identifier(name)));
    EXPECT_TRUE(ctx_.table_exists(name));
    EXPECT_EQ(rows_text(ctx_.table(name)), "1|2");
    // As a column name, through every operation that names columns.
    const DataFrame df = ctx_.table(name);
    EXPECT_EQ(df.columns(), (std::vector<std::string>{"x", name}));
    EXPECT_EQ(rows_text(df.select({spark_quote_identifier(name)})), "2");
    EXPECT_EQ(rows_text(df.select_expr({spark_quote_identifier(name) + " * 2 AS " + spark_quote_identifier(name)})), "4");
    EXPECT_EQ(rows_text(df.filter(spark_quote_identifier(name) + " = 2").drop({name})), "1");
    EXPECT_EQ(rows_text(df.join(df, {name}, "inner").select({"x"}).limit(1)), "1");
    EXPECT_EQ(rows_text(ctx_.sql("SELECT " + spark_quote_identifier(name) + " FROM " + spark_quote_identifier(name))),
              "2");
    EXPECT_EQ(ctx_.table("t").count(), 1);
  }
  auto listed = ctx_.table_names();
  for (const auto& name : names) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
}

TEST_F(ContextTest, OnlyQueriesRunThroughSql) {
  register_rows("t", "(1)");
  EXPECT_THROW(ctx_.sql("DROP VIEW t"), SQLError);
  EXPECT_THROW(ctx_.sql("CREATE TABLE z AS SELECT 1"), SQLError);
  EXPECT_THROW(ctx_.sql("SELECT 1; DROP VIEW t"), SQLError);
  EXPECT_EQ(rows_text(ctx_.table("t")), "1");
}

// ---- DataFrame operations ----------------------------------------------------------------

TEST_F(ContextTest, FrameOperations) {
  register_rows("t", "(1, 'a'), (2, 'b'), (2, 'b'), (NULL, 'c')", "k, v");
  const DataFrame t = ctx_.table("t");
  EXPECT_EQ(rows_text(t.select({"v", "t.k"}).filter("k = 1")), "a|1");
  EXPECT_EQ(rows_text(t.select_expr({"k + 1 AS k1"}).where("k1 > 2")), "3;3");
  EXPECT_EQ(rows_text(t.distinct().filter("k = 2")), "2|b");
  EXPECT_EQ(t.limit(2).count(), 2);
  EXPECT_EQ(t.limit(3).limit(5).count(), 3);
  EXPECT_EQ(t.union_all(t).count(), 8);
  const DataFrame with = ctx_.sql("WITH w AS (SELECT k FROM t WHERE k = 1) SELECT k, 'w' AS v FROM w");
  EXPECT_EQ(rows_text(with.union_all(with).union_all(t.filter("k = 1")).select_expr({"string_agg(v, ',' ORDER BY v)"})),
            "a,w,w");
  EXPECT_EQ(rows_text(t.filter("v = 'c'").drop({"K", "missing"})), "c");
  // withColumn replaces in place, or appends.
  EXPECT_EQ(t.with_column("k", "coalesce(k, 0)").columns(), (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(rows_text(t.with_column("k", "coalesce(k, 0)").filter("v = 'c'")), "0|c");
  EXPECT_EQ(t.with_column("n", "1").columns(), (std::vector<std::string>{"k", "v", "n"}));
  EXPECT_EQ(t.with_column("n", "1").schema()["n"].data_type.name, "IntegerType");
  // Qualified names through aliases.
  EXPECT_EQ(rows_text(t.alias("q").filter("q.k = 1").select_expr({"q.v"})), "a");
}

// A typed NULL column whose columns are not bound must have the columns binding gives: the
// same text as with_column, and the same names and types, over columns of every kind (and
// types whose Spark name stands for another engine type) replaced, and names not there.
TEST_F(ContextTest, TypedNullColumnsHaveTheColumnsBindingGives) {
  ctx_.create_or_replace_temp_view(
      "t", ctx_.sql("SELECT 1 AS i, CAST(2 AS bigint) AS b, CAST(3 AS smallint) AS s, CAST(4 AS tinyint) AS y, "
                    "1.5D AS d, CAST(2.5 AS float) AS f, CAST(1.25 AS decimal(10,2)) AS m, 'a' AS v, true AS o, "
                    "CAST('2024-01-02' AS date) AS dt, CAST('2024-01-02 03:04:05' AS timestamp) AS ts, "
                    "CAST('ab' AS binary) AS bin, now() AS tz")
                    .cache());
  ctx_.create_or_replace_temp_view("h", ctx_.sql("SELECT sum(CAST(1 AS bigint)) AS big, 'x' AS Mixed FROM t"));
  struct Case {
    std::string table, column, type;
  };
  std::vector<Case> cases;
  for (const auto& field : ctx_.table("t").schema().fields) {
    cases.push_back({"t", field.name, field.data_type.simple_string});  // its own type
    cases.push_back({"t", field.name, "double"});
    cases.push_back({"t", field.name, "string"});
  }
  for (const std::string type : {"double", "int", "bigint", "string", "boolean", "date", "timestamp", "decimal(12,3)", "float"}) {
    cases.push_back({"t", "absent", type});
  }
  cases.push_back({"h", "big", "bigint"});  // a HUGEINT that Spark calls a long
  cases.push_back({"h", "mixed", "string"});  // found whatever the case
  cases.push_back({"h", "MIXED", "int"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column + " as " + c.type);
    const DataFrame frame = ctx_.table(c.table);
    const DataFrame typed = frame.with_null_column(c.column, c.type);
    const DataFrame bound = frame.with_column(c.column, "CAST(NULL AS " + c.type + ")");
    EXPECT_EQ(typed.sql(), bound.sql());
    const auto& got = typed.schema().fields;
    const auto& want = bound.schema().fields;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].data_type, want[i].data_type) << got[i].data_type.engine_type << " / " << want[i].data_type.engine_type;
      EXPECT_EQ(got[i].data_type.simple_string, want[i].data_type.simple_string);
    }
    EXPECT_EQ(rows_text(typed), rows_text(bound));
  }
}

TEST_F(ContextTest, OrderedFramesKeepTheirOrderThroughLaterOperations) {
  register_rows("t", "(3, 'c'), (NULL, 'n'), (1, 'a'), (2, 'b'), (5, 'z')", "k, v");
  const DataFrame ordered = ctx_.table("t").order_by({"k"});
  // Each operation after the order against the same operation written by hand.
  const struct {
    DataFrame frame;
    const char* query;
  } cases[] = {
      {ordered.select({"v"}), "SELECT v FROM t ORDER BY k NULLS FIRST"},
      {ordered.select({"v", "k"}).filter("k > 1"), "SELECT v, k FROM t WHERE k > 1 ORDER BY k"},
      {ordered.filter("v <> 'c'").select({"v"}), "SELECT v FROM t WHERE v <> 'c' ORDER BY k NULLS FIRST"},
      {ordered.limit(2).select({"k"}), "SELECT k FROM t ORDER BY k NULLS FIRST LIMIT 2"},
      {ordered.select_expr({"k * 10 AS k"}), "SELECT k * 10 AS k FROM t ORDER BY k NULLS FIRST"},
      {ordered.with_column("v", "upper(v)").drop({"k"}), "SELECT upper(v) AS v FROM t ORDER BY k NULLS FIRST"},
      {ctx_.table("t").select_expr({"-k AS k", "v"}).order_by({"k"}).select({"v"}),
       "SELECT v FROM t ORDER BY -k NULLS FIRST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_text(c.frame), rows_text(ctx_.sql(c.query))) << c.query;
  }
}

TEST_F(ContextTest, ColumnsPickedByNameHaveTheColumnsTheEngineGives) {
  ctx_.create_or_replace_temp_view(
      "t", ctx_.sql("SELECT 1 AS k, 'a' AS v, 1.5D AS `a.b`, CAST('2020-01-02' AS DATE) AS day, 2L AS `K2`"));
  const DataFrame t = ctx_.table("t");
  const std::vector<std::vector<std::string>> lists = {
      {"v", "k"}, {"`a.b`"}, {"day", "K2", "v"}, {"K"}, {"k2"}, {"t.k", "v"}, {"`v`"}, {"*"},
  };
  for (const auto& list : lists) {
    for (const DataFrame& frame : {t.select(list), t.order_by({"k"}).select(list), t.filter("k = 1").select(list)}) {
      // The columns the engine describes for the same query.
      const DataFrame described = ctx_.from_engine_query(frame.sql(), false, "the same query");
      const StructType& engine = described.schema();
      EXPECT_EQ(frame.schema().simple_string(), engine.simple_string()) << frame.sql();
      EXPECT_EQ(frame.columns(), engine.names()) << frame.sql();
    }
  }
  EXPECT_THROW(t.select({"missing"}), SQLError);
  EXPECT_THROW(t.order_by({"missing"}), SQLError);
}

TEST_F(ContextTest, RowsBehindViewsCountEachTableOnceAndOnlyWhenAllAreTables) {
  EXPECT_EQ(ctx_.rows_behind_views(), 0);
  ctx_.create_or_replace_temp_view("a", ctx_.create_data_frame(Frame({Series::int64("x", {1, 2, 3})})));
  write_file("b.csv", "y\n1\n2\n3\n4\n5\n");
  ctx_.create_or_replace_temp_view("b", ctx_.read_csv(path("b.csv")));
  // Views over the tables, a join of both and a cached query add no rows of their own.
  ctx_.create_or_replace_temp_view("a_again", ctx_.table("a").filter("x > 1"));
  ctx_.create_or_replace_temp_view("both", ctx_.table("a").join_expr(ctx_.table("b"), "a.x = b.y"));
  ctx_.sql("CACHE TABLE c AS SELECT x FROM a WHERE x = 1");
  // The tables' rows, counted by the engine.
  const std::int64_t rows = ctx_.sql("SELECT (SELECT count(*) FROM a) + (SELECT count(*) FROM b) + 1").collect()
                                .column(0).at(0).as_int();
  EXPECT_EQ(ctx_.rows_behind_views(), rows);
  // A view over a query the engine would have to run to know its size.
  ctx_.create_or_replace_temp_view("live", ctx_.from_engine_query("SELECT * FROM range(10)", false, "range"));
  EXPECT_EQ(ctx_.rows_behind_views(), std::nullopt);
  ctx_.drop_temp_view("live");
  EXPECT_EQ(ctx_.rows_behind_views(), rows);
}

TEST_F(ContextTest, ThreadsCanBeLimitedAndGiveTheSameRows) {
  register_rows("t", "(1, 0.1D), (2, 0.2D), (3, 0.3D)", "k, d");
  const std::string before = rows_text(ctx_.sql("SELECT sum(d) AS s, count(*) AS n FROM t"));
  ctx_.limit_threads(1);
  EXPECT_EQ(rows_text(ctx_.sql("SELECT current_setting('threads') AS threads")), "1");
  EXPECT_EQ(rows_text(ctx_.sql("SELECT sum(d) AS s, count(*) AS n FROM t")), before);
  EXPECT_THROW(ctx_.limit_threads(0), torma::common::ValueError);
}

// A session opened on fewer threads than its options ask for (OpeningThreads) runs on those
// until restore_threads gives it the options' own, or DuckDB's default when they name none;
// the hint ends with its scope, and a session opened on the options' threads keeps them.
TEST(SessionThreadsTest, AnOpeningHintHoldsUntilTheThreadsAreRestored) {
  const std::string default_threads = [] {
    SQLContext plain(Session::create());
    return rows_text(plain.sql("SELECT current_setting('threads') AS threads"));
  }();
  ASSERT_NE(default_threads, "1") << "the machine needs more than one core for this test";
  struct Case {
    const char* name;
    int options_threads;
    int hint;  // 0: none
    int opened;
    std::string opened_setting;
    std::string restored_setting;
  };
  const std::vector<Case> cases = {
      {"default threads, no hint", 0, 0, 0, default_threads, default_threads},
      {"default threads, opened on one", 0, 1, 1, "1", default_threads},
      {"three threads, opened on one", 3, 1, 1, "1", "3"},
      {"three threads, opened on two", 3, 2, 2, "2", "3"},
      {"two threads, no hint", 2, 0, 2, "2", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions options;
    options.threads = c.options_threads;
    std::shared_ptr<Session> session;
    {
      std::optional<OpeningThreads> hint;
      if (c.hint > 0) hint.emplace(c.hint);
      session = Session::create(options);
    }
    EXPECT_EQ(session->opened_threads(), c.opened);
    EXPECT_EQ(session->options().threads, c.options_threads);
    SQLContext context(session);
    EXPECT_EQ(rows_text(context.sql("SELECT current_setting('threads') AS threads")), c.opened_setting);
    context.restore_threads();
    EXPECT_EQ(rows_text(context.sql("SELECT current_setting('threads') AS threads")), c.restored_setting);
    context.limit_threads(1);
    context.restore_threads();
    EXPECT_EQ(rows_text(context.sql("SELECT current_setting('threads') AS threads")), c.restored_setting);
  }
  // Out of the hint's scope a session opens on its options' threads again.
  SQLContext after(Session::create());
  EXPECT_EQ(rows_text(after.sql("SELECT current_setting('threads') AS threads")), default_threads);
  EXPECT_THROW(OpeningThreads(0), SQLError);
}

TEST_F(ContextTest, Joins) {
  register_rows("l", "(1, 'a'), (2, 'b'), (3, 'c')", "k, lv");
  register_rows("r", "(2, 'x'), (3, 'y'), (3, 'z'), (4, 'w')", "k, rv");
  const DataFrame l = ctx_.table("l"), r = ctx_.table("r");
  const DataFrame inner = l.join(r, {"k"});
  EXPECT_EQ(inner.columns(), (std::vector<std::string>{"k", "lv", "rv"}));
  EXPECT_EQ(inner.count(), 3);
  EXPECT_EQ(rows_text(l.join(r, {"k"}, "left").filter("l.k = 1")), "1|a|NULL");
  EXPECT_EQ(rows_text(l.join(r, {"k"}, "left_semi")), "2|b;3|c");
  EXPECT_EQ(rows_text(l.join(r, {"k"}, "left_anti")), "1|a");
  EXPECT_EQ(l.join(r, {"k"}, "leftsemi").columns(), (std::vector<std::string>{"k", "lv"}));
  // On an expression, with qualifiers; filters after the join still see them.
  const DataFrame on = l.alias("a").join_expr(r.alias("b"), "a.k = b.k AND b.rv <> 'z'", "inner");
  EXPECT_EQ(rows_text(on.filter("a.k = 3").select_expr({"a.lv", "b.rv"})), "c|y");
  EXPECT_EQ(rows_text(l.join_expr(r, "l.k = r.k", "left_semi")), "2|b;3|c");
  EXPECT_THROW(l.join(r, {"lv"}), SQLError);
  EXPECT_THROW(l.join(r, {"k"}, "sideways"), torma::common::ValueError);
}

TEST_F(ContextTest, SampleDependsOnContentNotOrder) {
  ctx_.create_or_replace_temp_view("a", ctx_.sql("SELECT i % 50 AS k, i AS v FROM range(2000) AS r(i)"));
  ctx_.create_or_replace_temp_view("b", ctx_.sql("SELECT * FROM a ORDER BY v DESC"));
  // Duplicated rows are drawn one by one.
  ctx_.create_or_replace_temp_view("d", ctx_.sql("SELECT 1 AS k, 1 AS v FROM range(2000)"));
  auto sampled = [&](const std::string& view, double fraction, std::int64_t seed) {
    return rows_text(ctx_.table(view).sample(fraction, seed).select_expr({"string_agg(CAST(v AS STRING), ',' ORDER BY v)"}));
  };
  const std::string s = sampled("a", 0.3, 0);
  EXPECT_EQ(sampled("b", 0.3, 0), s);
  EXPECT_NE(sampled("a", 0.3, 1), s);
  const std::int64_t n = ctx_.table("a").sample(0.3, 0).count();
  EXPECT_GT(n, 450);
  EXPECT_LT(n, 750);
  const std::int64_t dups = ctx_.table("d").sample(0.5, 0).count();
  EXPECT_GT(dups, 800);
  EXPECT_LT(dups, 1200);
  EXPECT_EQ(ctx_.table("a").sample(0.0).count(), 0);
  EXPECT_EQ(ctx_.table("a").sample(1.0).count(), 2000);
  EXPECT_EQ(ctx_.table("a").sample(0.3, 0).filter("k = 1").count(),
            ctx_.sql("SELECT * FROM a").sample(0.3, 0).filter("k = 1").count());
  EXPECT_THROW(ctx_.table("a").sample(1.5), torma::common::ValueError);
}

// The kept rows come in the order of the input's scan, on any number of threads: a reader of
// the sample in order (the first appearance of a value) sees the same list on every run. Among
// identical rows, which of them are kept does not show either.
TEST(ContextSample, KeepsTheInputsOrderOnAnyNumberOfThreads) {
  const std::string data =
      "SELECT CAST(hash(i) % 1000 AS BIGINT) AS k, CAST(i AS BIGINT) AS v FROM range(400000) AS r(i) ORDER BY i";
  std::vector<std::string> first;
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    SessionOptions options;
    options.threads = threads;
    SQLContext ctx(Session::create(options));
    ctx.create_or_replace_temp_view("t", ctx.from_engine_query(data, true, "t"));
    for (double fraction : {0.01, 0.3, 0.9}) {
      const Frame kept = ctx.table("t").sample(fraction, 0).collect();
      ASSERT_GT(kept.num_rows(), 1000u);
      std::size_t out_of_order = 0;
      for (std::size_t r = 1; r < kept.num_rows(); ++r) {
        out_of_order += kept["v"].at(r - 1).as_int() < kept["v"].at(r).as_int() ? 0 : 1;
      }
      EXPECT_EQ(out_of_order, 0u) << fraction;
      // Rows of repeated content: only k is kept, so the rows differ in nothing but their place.
      const Frame keys = ctx.table("t").select({"k"}).sample(fraction, 3).collect();
      std::string text;
      for (std::size_t r = 0; r < keys.num_rows(); ++r) text += std::to_string(keys["k"].at(r).as_int()) + ",";
      if (threads == 1) {
        first.push_back(text);
      } else {
        const std::string& expected = first.at(fraction == 0.01 ? 0 : fraction == 0.3 ? 1 : 2);
        EXPECT_TRUE(text == expected) << fraction << ": the keys differ from those on one thread from position "
                                      << std::distance(text.begin(), std::mismatch(text.begin(), text.end(),
                                                                                   expected.begin(), expected.end()).first);
      }
    }
  }
}

// The rows kept are those of the definition: per row a hash of (seed, content, rank among
// identical rows), the rank numbered over every row, computed here straight on DuckDB.
TEST_F(ContextTest, SampleKeepsTheRowsOfItsDefinition) {
  const std::string data =
      "SELECT CAST(i % 37 AS BIGINT) AS k, CASE WHEN i % 5 = 0 THEN NULL ELSE CAST(i % 11 AS BIGINT) END AS v, "
      "CAST(i AS BIGINT) % 4 = 0 AS b FROM range(3000) AS r(i)";
  ctx_.create_or_replace_temp_view("t", ctx_.sql(data));
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  const auto sorted_rows = [](const Frame& f) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < f.num_rows(); ++i) {
      rows.push_back(py_repr(f["k"].at(i)) + "|" + py_repr(f["v"].at(i)) + "|" + py_repr(f["b"].at(i)));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const double fraction : {0.0, 0.05, 0.3, 0.77, 1.0}) {
    for (const std::int64_t seed : {0, 5}) {
      const auto threshold = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
      const std::string reference = fmt::format(
          "SELECT k, v, b FROM (SELECT *, row_number() OVER (PARTITION BY h) AS n FROM "
          "(SELECT *, hash({}, k, v, b) AS h FROM ({}))) WHERE (hash(h, n) >> 11) < {}",
          seed, data, threshold);
      const auto expected = sorted_rows(frame_from_duckdb_query(con, reference));
      const auto got = sorted_rows(ctx_.table("t").sample(fraction, seed).collect());
      EXPECT_EQ(got, expected) << fraction << " " << seed;
    }
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

// Under a memory limit the sample spills rather than fails, over a column with many repeated
// values (the rows the sample ranks) and many single ones; the rows kept are those of its
// definition (SampleKeepsTheRowsOfItsDefinition), counted here on DuckDB straight.
TEST(Session, SampleOfManyRepeatedRowsSpillsUnderAMemoryLimit) {
  SessionOptions options;
  options.threads = 4;
  options.memory_limit = "600MB";
  SQLContext ctx(Session::create(options));
  // 20 million times of 12.6 million distinct values: 7.4 million of them occur twice.
  const std::string data =
      "SELECT TIMESTAMP '2023-01-01 00:00:00' + to_seconds(CAST((range * 40503) % 12600000 AS BIGINT)) AS t "
      "FROM range(20000000)";
  ctx.create_or_replace_temp_view("times", ctx.from_engine_query(data, true, "times"));
  const double fraction = 0.0005;
  std::int64_t got = -1;
  ASSERT_NO_THROW(got = ctx.table("times").sample(fraction, 1234).count());
  const auto threshold = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const std::string reference = fmt::format(
      "SELECT count(*) AS n FROM (SELECT *, row_number() OVER (PARTITION BY h) AS n FROM "
      "(SELECT *, hash(1234, t) AS h FROM ({}))) WHERE (hash(h, n) >> 11) < {}",
      data, threshold);
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  const Frame expected = frame_from_duckdb_query(con, reference);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  EXPECT_EQ(got, expected["n"].at(0).as_int());
  EXPECT_GT(got, 8000);
}

TEST_F(ContextTest, SchemaUsesSparkTypeNames) {
  const DataFrame df = ctx_.sql(
      "SELECT 'a' AS s, 1 AS i, 10L AS l, 1.5D AS d, true AS b, TIMESTAMP '2020-01-01 00:00:00' AS ts, "
      "DATE '2020-01-01' AS dt, CAST(1 AS DECIMAL(10,2)) AS dec, array(1, 2) AS arr, map('k', 1.5D) AS m, "
      "CAST(1 AS FLOAT) AS f, CAST(1 AS SMALLINT) AS sh");
  std::vector<std::string> names, simple;
  for (const auto& f : df.schema().fields) {
    names.push_back(f.data_type.name);
    simple.push_back(f.data_type.simple_string);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"StringType", "IntegerType", "LongType", "DoubleType", "BooleanType",
                                             "TimestampType", "DateType", "DecimalType(10,2)",
                                             "ArrayType(IntegerType,true)", "MapType(StringType,DoubleType,true)",
                                             "FloatType", "ShortType"}));
  EXPECT_EQ(simple, (std::vector<std::string>{"string", "int", "bigint", "double", "boolean", "timestamp", "date",
                                              "decimal(10,2)", "array<int>", "map<string,double>", "float",
                                              "smallint"}));
  EXPECT_EQ(df.schema()["DEC"].data_type.type_name(), "DecimalType");
  EXPECT_EQ(df.select({"s", "i"}).schema().simple_string(), "struct<s:string,i:int>");
  EXPECT_THROW(df.schema()["nope"], torma::common::KeyError);
}

// A frame's columns are read without optimising its query; they must be those of the rows the
// optimised query gives. The cases are shapes the optimiser rewrites: folded constants, a
// filter that is never true, unused columns and joins, NULLs whose type comes from elsewhere,
// repeated expressions, aggregates of nothing.
TEST_F(ContextTest, SchemaIsTheSchemaOfTheRowsTheQueryGives) {
  // The rows are part of each query: another connection sees no view of this context.
  const std::string rows =
      "WITH t AS (SELECT * FROM (VALUES (1, 'a', 1.5D), (2, NULL, NULL)) AS v(i, s, d)), "
      "u AS (SELECT * FROM (VALUES (1, 10L)) AS w(i, l)) ";
  const char* const cases[] = {
      "SELECT 1 + 2 AS three, concat('a', 'b') AS ab, CAST('2020-01-02' AS DATE) AS day",
      "SELECT i, s, d FROM t WHERE 1 = 0",
      "SELECT i + 1 AS j FROM (SELECT i, s, d, i * 2 AS unused FROM t)",
      "SELECT t.i, u.l FROM t LEFT JOIN u ON t.i = u.i",
      "SELECT t.i FROM t LEFT JOIN u ON t.i = u.i",
      "SELECT CASE WHEN true THEN NULL ELSE d END AS x, coalesce(NULL, i) AS y, NULL AS z FROM t",
      "SELECT d * d + d * d AS twice, sum(d * d) AS total FROM t GROUP BY d * d",
      "SELECT count(*) AS n, sum(d) AS total, max(s) AS top, avg(i) AS mean FROM t WHERE false",
      "SELECT i FROM t UNION ALL SELECT l FROM u",
      "SELECT array(i, i + 1) AS arr, map(s, d) AS m FROM t WHERE s IS NOT NULL",
  };
  std::vector<std::string> bodies(std::begin(cases), std::end(cases));
  // A result this wide has its columns described in one piece, by the types' texts: every kind of
  // type and of name must come back as the rows have it.
  const char* const wide_columns[] = {
      "i", "s", "d", "CAST(i AS DECIMAL(12,3))", "CAST(i AS TINYINT)", "CAST(i AS BIGINT)", "CAST(d AS FLOAT)",
      "CAST('2020-01-02 03:04:05' AS TIMESTAMP)", "CAST('2020-01-02' AS DATE)", "s IS NULL", "array(s, 'x')",
      "map(i, array(d))", "CAST(NULL AS STRING)", "NULL", "CAST(i AS DECIMAL(38,0))"};
  std::string wide = "SELECT ";
  for (int c = 0; c < 300; ++c) {
    const char* const names[] = {"c", "with space ", "quote\"d ", "Mixed Case "};
    wide += fmt::format("{}{} AS `{}{}`", c ? ", " : "", wide_columns[c % std::size(wide_columns)], names[c % 4], c);
  }
  bodies.push_back(wide + " FROM t");
  for (const std::string& body : bodies) {
    const std::string query = rows + body;
    const DataFrame df = ctx_.sql(query);
    // The types of the result rows, read from the engine's own answer on another connection.
    Connection other = ctx_.session()->connect();
    QueryResult result;
    ASSERT_NE(duckdb_query(other.get(), df.sql().c_str(), result.fill()), DuckDBError)
        << query << ": " << duckdb_result_error(result.get());
    std::vector<std::string> expected, actual;
    for (idx_t c = 0; c < duckdb_column_count(result.get()); ++c) {
      duckdb_logical_type type = duckdb_column_logical_type(result.get(), c);
      expected.push_back(std::string(duckdb_column_name(result.get(), c)) + " " + data_type_from_duckdb(type).name);
      duckdb_destroy_logical_type(&type);
    }
    for (const auto& f : df.schema().fields) actual.push_back(f.name + " " + f.data_type.name);
    EXPECT_EQ(actual, expected) << query;
  }
}

// ---- errors ------------------------------------------------------------------------------

TEST_F(ContextTest, FailingStatementsRaiseOneErrorWithTheText) {
  register_rows("t", "(1)");
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { ctx_.sql("SELECT nope FROM t"); }, "SELECT nope FROM t"},
      {[&] { ctx_.sql("SELEC 1"); }, "SELEC 1"},
      {[&] { ctx_.table("t").filter("nope > 1"); }, "nope > 1"},
      {[&] { ctx_.table("t").with_column("y", "x +"); }, "x +"},
      {[&] { ctx_.table("t").select_expr({"missing_function(x)"}); }, "missing_function(x)"},
      {[&] { ctx_.sql("SELECT * FROM t WHERE error('boom') IS NULL").count(); }, "SELECT * FROM t WHERE error('boom') IS NULL"},
  };
  for (const auto& [run, text] : cases) {
    try {
      run();
      ADD_FAILURE() << "no error for " << text;
    } catch (const SQLError& e) {
      EXPECT_EQ(e.spark_sql(), text);
      EXPECT_FALSE(e.engine_message().empty());
      EXPECT_EQ(e.kind(), "AnalysisException");
    }
  }
}

// ---- readers and writers -----------------------------------------------------------------

TEST_F(ContextTest, ReadsCsv) {
  write_file("in.csv", "key,ts,num,cat,`odd \"name\"`\n1,2020-01-01 10:00:00,1.5,a,x\n2,2020-01-02 11:00:00,,b,y\n");
  const DataFrame inferred = ctx_.read_csv(path("in.csv"));
  EXPECT_EQ(inferred.columns(), (std::vector<std::string>{"key", "ts", "num", "cat", "`odd \"name\"`"}));
  std::vector<std::string> types;
  for (const auto& f : inferred.schema().fields) types.push_back(f.data_type.simple_string);
  EXPECT_EQ(types, (std::vector<std::string>{"bigint", "timestamp", "double", "string", "string"}));
  EXPECT_EQ(rows_text(inferred.filter("key = 2").select({"num", "cat"})), "NULL|b");

  CsvReadOptions as_text;
  as_text.infer_schema = false;
  const DataFrame text = ctx_.read_csv(path("in.csv"), as_text);
  for (const auto& f : text.schema().fields) EXPECT_EQ(f.data_type.name, "StringType");

  CsvReadOptions given;
  given.schema = {{"id", "int"}, {"when", "timestamp"}, {"n", "double"}, {"c", "string"}, {"o", "StringType"}};
  const DataFrame typed = ctx_.read_csv(path("in.csv"), given);
  EXPECT_EQ(typed.columns(), (std::vector<std::string>{"id", "when", "n", "c", "o"}));
  EXPECT_EQ(typed.schema()["id"].data_type.name, "IntegerType");
  EXPECT_EQ(rows_text(typed.select({"id", "when"}).limit(1)), "1|2020-01-01 10:00:00");

  // The rows are loaded: a later change to the file is not seen.
  write_file("in.csv", "key\n9\n");
  EXPECT_EQ(inferred.count(), 2);

  CsvReadOptions bad_type;
  bad_type.schema = {{"id", "intt"}};
  EXPECT_THROW(ctx_.read_csv(path("in.csv"), bad_type), torma::common::ValueError);
}

// A file read with inferred types holds what DuckDB's own detection reads from it, given the
// columns kept as text (and, where the file's sample holds dates in another order, the dates
// pinned to ISO): column names (but for the blanks around a header cell, which DuckDB trims and
// the name keeps), types and every value, whatever the file's shape.
TEST_F(ContextTest, CsvReadsWhatDuckDbsOwnDetectionReads) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> text_columns;
    std::string own_options;  // beyond the format, for DuckDB's own read
    bool header = true;
  };
  std::string many = "id,v,when\n";
  for (int i = 1; i <= 30000; ++i) many += fmt::format("{},{},2024-01-{:02d} 10:{:02d}:00\n", i, i % 97, i % 28 + 1, i % 60);
  // Columns of every kind side by side, many of them, and a declared text column named in
  // another case than the header's.
  std::string wide = "Label";
  for (int c = 1; c < 1200; ++c) wide += fmt::format(",c{}", c);
  wide += "\n";
  for (int row = 0; row < 5; ++row) {
    wide += fmt::format("{}", row);
    for (int c = 1; c < 1200; ++c) {
      const int kind = (c + row / 4) % 4;
      if (kind == 0) wide += fmt::format(",{}", c * 7 + row);
      if (kind == 1) wide += fmt::format(",{}.{}", c, row);
      if (kind == 2) wide += fmt::format(",2024-0{}-1{} 0{}:00:00", row + 1, c % 10, row);
      if (kind == 3) wide += fmt::format(",w{}", c + row);
    }
    wide += "\n";
  }
  const std::vector<Case> cases = {
      {"plain", "a,b,c\n1,x,2.5\n2,y,3\n", {}, ""},
      {"crlf", "a,b\r\n1,2024-01-05\r\n2,2024-02-06\r\n", {}, ""},
      {"bom and names with blanks", "\xEF\xBB\xBF a ,B\n1,true\n2,false\n", {}, ""},
      {"quoted delimiters and breaks", "a,b\n1,\"x,\ny\"\n2,\"say \"\"hi\"\"\"\n", {}, ""},
      {"no final line break", "a,b\n1,2", {}, ""},
      {"one column", "only\n1\n2\n", {}, ""},
      {"header only", "a,b\n", {}, ""},
      {"times and dates", "t,d,n\n10:00,2024-01-05,1\n11:00:01,2024-02-06,2\n", {}, ""},
      {"declared text among dates", "a,b,c\n2024-01-05 10:00,2024-01-05,1\n2024-01-06 11:00:01,2024-02-06,2\n",
       {"A"}, ", types = {'a': 'VARCHAR'}"},
      {"declared text holding other dates",
       "a,b,c\n01/02/2024,2024-01-05,x\n03/04/2024,2024-02-06,y\n", {"a"},
       ", types = {'a': 'VARCHAR'}, dateformat = '%Y-%m-%d'"},
      {"no header", "1,x\n2,y\n", {}, "", false},
      {"more rows than the sample", many, {}, ""},
      {"many columns of every kind", wide, {"LABEL"}, ", types = {'Label': 'VARCHAR'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("shape.csv", c.text);
    CsvReadOptions options;
    options.text_columns = c.text_columns;
    options.header = c.header;
    const DataFrame ours = ctx_.read_csv(path("shape.csv"), options);
    const DataFrame own = ctx_.from_engine_query(
        "SELECT * FROM read_csv('" + path("shape.csv") + "', header = " + (c.header ? "true" : "false") +
            ", delim = ',', quote = '\"', escape = '\"', nullstr = ''" + c.own_options + ")",
        true, "check");
    ASSERT_EQ(ours.schema().fields.size(), own.schema().fields.size());
    for (std::size_t i = 0; i < own.schema().fields.size(); ++i) {
      const std::string& name = ours.schema().fields[i].name;
      const auto first = name.find_first_not_of(' ');
      EXPECT_EQ(first == std::string::npos ? name : name.substr(first, name.find_last_not_of(' ') - first + 1),
                own.schema().fields[i].name);
      EXPECT_EQ(ours.schema().fields[i].data_type.simple_string, own.schema().fields[i].data_type.simple_string)
          << own.schema().fields[i].name;
    }
    EXPECT_EQ(rows_text(ours), rows_text(own));
  }
}

// A read whose sniff was started ahead gives what the read without it gives: the same table,
// or the same refusal.
TEST_F(ContextTest, ACsvReadWhoseSniffRanAheadReadsTheSame) {
  const std::vector<std::string> files = {
      "id,when,what\n1,2024-01-05 10:00:00,a\n2,2024-01-06 11:00:00,b\n",
      "a,b\n1,2\n3\n4,5\n",
      "a,b\n1,caf\xE9\n",
      "a,b,a\n1,2,3\n",
  };
  const auto outcome = [&](bool ahead) {
    if (ahead) ctx_.prefetch_csv(path("ahead.csv"));
    try {
      return rows_text(ctx_.read_csv(path("ahead.csv")));
    } catch (const SQLError& e) {
      return "error: " + e.message();
    }
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    write_file("ahead.csv", text);
    const std::string alone = outcome(false);
    EXPECT_EQ(outcome(true), alone);
    // Taken once: a later read sniffs the file again.
    EXPECT_EQ(outcome(false), alone);
  }
}

// ISO dates and timestamps in every form the reader takes hold what DuckDB's own reading
// gives them, beside integers and a late empty value.
TEST_F(ContextTest, IsoDatesAndTimestampsReadAsDuckDbReadsThem) {
  const std::vector<std::string> forms = {
      "2024-01-{:02d}",          "2024-1-{}",                  "2024-01-{:02d} 10:{:02d}",
      "2024-01-{:02d}T10:{:02d}:00", "2024-01-{:02d} 10:{:02d}:00.123456", "2024-01-{:02d} 10:{:02d}:00Z",
      "2024-01-{:02d} 10:{:02d}:00+02", "2024-01-{:02d} 10:{:02d}:00 UTC", "2024-01-{:02d} 1:{}:3",
      " 2024-01-{:02d}",         "+2024-01-{:02d} 10:{:02d}:09.5",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    for (const bool late_empty : {false, true}) {
      std::string text = "id,when,day\n";
      for (int i = 1; i <= 3000; ++i) {
        const std::string when = fmt::format(fmt::runtime(form), i % 28 + 1, i % 60);
        text += fmt::format("{},{},{}\n", i, late_empty && i == 2500 ? "" : when, fmt::format("2023-12-{:02d}", i % 31 + 1));
      }
      write_file("when.csv", text);
      const DataFrame ours = ctx_.read_csv(path("when.csv"));
      const DataFrame own = ctx_.from_engine_query(
          "SELECT * FROM read_csv('" + path("when.csv") +
              "', header = true, delim = ',', quote = '\"', escape = '\"', nullstr = '')",
          true, "check");
      for (std::size_t i = 0; i < own.schema().fields.size(); ++i) {
        EXPECT_EQ(ours.schema().fields[i].data_type.simple_string, own.schema().fields[i].data_type.simple_string)
            << own.schema().fields[i].name;
      }
      EXPECT_EQ(rows_text(ours), rows_text(own));
    }
  }
}

// Only ISO dates and timestamps are inferred, as Spark's reader infers them: any other date
// text stays text, whatever the sample holds, so that it is read with its declared format and
// never with a guessed one (day and month swapped when every day is 12 or less).
TEST_F(ContextTest, CsvInfersOnlyIsoDatesAndTimestamps) {
  struct Case {
    std::vector<std::string> values;
    std::string type;
  };
  const std::vector<Case> cases = {
      {{"01/02/2024", "03/04/2024", "12/11/2024"}, "string"},
      {{"01/02/2024", "03/14/2024"}, "string"},
      {{"13/02/2024", "03/04/2024"}, "string"},
      {{"1/2/2024", "3/4/2024"}, "string"},
      {{"05.01.2024", "06.02.2024"}, "string"},
      {{"01-02-2024", "03-04-2024"}, "string"},
      {{"01/02/2024 10:00:00", "03/04/2024 11:30:00"}, "string"},
      {{"2024/01/05", "2024/02/06"}, "string"},
      {{"2024-01-05", "2024-02-06"}, "date"},
      {{"2024-01-05 10:00:00", "2024-02-06 11:30:00"}, "timestamp"},
      {{"2024-01-05T10:00:00", "2024-02-06T11:30:00"}, "timestamp"},
      {{"20240105", "20240206"}, "bigint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0]);
    std::string text = "id,v\n";
    for (std::size_t i = 0; i < c.values.size(); ++i) text += std::to_string(i) + "," + c.values[i] + "\n";
    write_file("dates.csv", text);
    const DataFrame df = ctx_.read_csv(path("dates.csv"));
    EXPECT_EQ(df.schema()["v"].data_type.simple_string, c.type);
    if (c.type == "string") {
      EXPECT_EQ(rows_text(df.select({"v"}).limit(1)), c.values[0]);
    }
    // Beside an ISO column the non-ISO one stays text and the ISO one keeps its type.
    std::string both = "iso,v,stamp\n";
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      both += fmt::format("2024-03-{:02d},{},2024-03-{:02d} 08:00:00\n", i + 1, c.values[i], i + 1);
    }
    write_file("both.csv", both);
    const DataFrame mixed = ctx_.read_csv(path("both.csv"));
    EXPECT_EQ(mixed.schema()["v"].data_type.simple_string, c.type);
    EXPECT_EQ(mixed.schema()["iso"].data_type.simple_string, "date");
    EXPECT_EQ(mixed.schema()["stamp"].data_type.simple_string, "timestamp");
  }
  // Several files read through one glob: the same rule.
  std::filesystem::create_directories(path("dated"));
  write_file("dated/a.csv", "id,v,iso\n1,01/02/2024,2024-01-02\n2,03/04/2024,2024-03-04\n");
  write_file("dated/b.csv", "id,v,iso\n3,05/06/2024,2024-05-06\n");
  const DataFrame parts = ctx_.read_csv(path("dated/*.csv"));
  EXPECT_EQ(parts.schema()["v"].data_type.simple_string, "string");
  EXPECT_EQ(parts.schema()["iso"].data_type.simple_string, "date");
  EXPECT_EQ(parts.count(), 3);
}

// Columns named as texts are read as written: no boolean, number or date is guessed for them,
// also when a later value would have widened the guess; names compare regardless of case, and
// names the header lacks are passed over. The other columns are still inferred.
TEST_F(ContextTest, TextColumnsKeepTheirTextAsWritten) {
  std::string text = "answer,Code,day,n,late\n";
  for (int i = 0; i < 3000; ++i) {
    text += fmt::format("{},{},{},{},{}\n", i % 2 ? "yes" : "no", i % 2 ? "007" : "1", i % 2 ? "2024-01-05" : "2024-02-30",
                        i, i == 2990 ? "x" : "5");
  }
  write_file("texts.csv", text);
  CsvReadOptions options;
  options.text_columns = {"answer", "code", "day", "late", "missing"};
  const DataFrame df = ctx_.read_csv(path("texts.csv"), options);
  std::vector<std::string> types;
  for (const auto& f : df.schema().fields) types.push_back(f.data_type.simple_string);
  EXPECT_EQ(types, (std::vector<std::string>{"string", "string", "string", "bigint", "string"}));
  EXPECT_EQ(rows_text(df.select({"answer", "Code", "day", "late"}).filter("n < 2")), "no|1|2024-02-30|5;yes|007|2024-01-05|5");
  // Without them, the same file is guessed.
  const DataFrame guessed = ctx_.read_csv(path("texts.csv"));
  EXPECT_EQ(guessed.schema()["answer"].data_type.simple_string, "boolean");
}

// Columns named as numbers are read as numbers where the reader takes them for numbers, and as
// written where it would guess a boolean or a date, for a file sniffed once and for a glob that
// DuckDB's own detection reads; names compare regardless of case, and names the header lacks
// are passed over. The other columns are still guessed.
TEST_F(ContextTest, NumberColumnsAreReadAsNumbersOrAsText) {
  std::string text = "flag,yn,day,n,amount,word\n";
  for (int i = 0; i < 50; ++i) {
    text += fmt::format("{},{},2024-01-{:02d},{},{}.5,{}\n", i % 2 ? "true" : "false", i % 2 ? "yes" : "no", 1 + i % 28,
                        i, i, i % 2 ? "true" : "false");
  }
  write_file("numbers_1.csv", text);
  write_file("numbers_2.csv", text);
  CsvReadOptions options;
  options.number_columns = {"flag", "YN", "day", "n", "amount", "missing"};
  for (const std::string file : {"numbers_1.csv", "numbers_*.csv"}) {
    SCOPED_TRACE(file);
    const DataFrame df = ctx_.read_csv(path(file), options);
    std::vector<std::string> types;
    for (const auto& f : df.schema().fields) types.push_back(f.data_type.simple_string);
    EXPECT_EQ(types, (std::vector<std::string>{"string", "string", "string", "bigint", "double", "boolean"}));
    const std::string first = "false|no|2024-01-01|0|0.5|false", second = "true|yes|2024-01-02|1|1.5|true";
    EXPECT_EQ(rows_text(df.filter("n < 2").order_by({"n"})),
              file.find('*') == std::string::npos ? first + ";" + second
                                                  : first + ";" + first + ";" + second + ";" + second);
  }
}

// The message of the SQLError that `run` raises; empty when it raises none.
template <typename Run>
std::string sql_error_of(const Run& run) {
  try {
    run();
  } catch (const SQLError& e) {
    return e.message();
  }
  return {};
}

// A result run into a table gives sql()'s rows, columns and refusals, and no longer depends on
// the views it read.
TEST_F(ContextTest, AResultRunIntoATableIsTheQuerysResult) {
  register_rows("t", "(1, 'a'), (2, NULL), (3, 'c')", "n, s");
  const std::string query = "SELECT n * 2 AS twice, upper(s) AS s FROM t WHERE n > 1";
  const DataFrame lazy = ctx_.sql(query);
  const DataFrame now = ctx_.sql_into_table(query);
  EXPECT_EQ(now.columns(), lazy.columns());
  for (std::size_t i = 0; i < lazy.schema().fields.size(); ++i) {
    EXPECT_EQ(now.schema().fields[i].data_type.simple_string, lazy.schema().fields[i].data_type.simple_string);
  }
  EXPECT_EQ(rows_text(now.order_by({"twice"})), rows_text(lazy.order_by({"twice"})));
  register_rows("t", "(10, 'z')", "n, s");
  EXPECT_EQ(rows_text(now.order_by({"twice"})), "4|NULL;6|C");
  // The same refusals as sql(): a name that does not bind, and what is no query.
  for (const std::string bad : {"SELECT missing FROM t", "SELECT * FROM nowhere"}) {
    const std::string lazy_error = sql_error_of([&] { ctx_.sql(bad); });
    const std::string now_error = sql_error_of([&] { ctx_.sql_into_table(bad); });
    EXPECT_FALSE(lazy_error.empty()) << bad;
    EXPECT_EQ(now_error, lazy_error) << bad;
  }
}

// A result collected into memory is the query's: the same columns, types and rows as sql()
// then collect() (none of an empty result lost), the same refusals, and a statement that is
// no query runs as sql() runs it.
TEST_F(ContextTest, AResultCollectedIsTheQuerysRows) {
  register_rows("t", "(1, 'a', 1.5), (2, NULL, NULL), (3, 'c', -0.25)", "n, s, d");
  const char* const queries[] = {
      "SELECT n * 2 AS twice, upper(s) AS s, d FROM t WHERE n > 1 ORDER BY n",
      "SELECT n, s FROM t WHERE false",
      "SELECT array(1, 2) AS arr, map('k', 1.5D) AS m, named_struct('a', 1, 'b', array('x')) AS st, "
      "TIMESTAMP '2020-01-01 00:00:00' AS ts, DATE '2020-01-01' AS dt, CAST(1 AS DECIMAL(10,2)) AS dec",
      "SELECT 1 AS `with blank `, 2 AS `Mixed Case`, CAST(NULL AS STRING) AS nothing, NULL AS untyped",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const Frame lazy = ctx_.sql(query).collect();
    const Frame now = ctx_.collect_sql(query);
    EXPECT_EQ(now.columns(), lazy.columns());
    ASSERT_EQ(now.num_columns(), lazy.num_columns());
    for (std::size_t c = 0; c < now.num_columns(); ++c) EXPECT_EQ(now.column(c).dtype(), lazy.column(c).dtype());
    EXPECT_EQ(now.to_csv(), lazy.to_csv());
  }
  for (const std::string bad : {"SELECT missing FROM t", "SELECT * FROM nowhere", "SELECT 1/0 AS x FROM t WHERE n = 'x'"}) {
    const std::string lazy_error = sql_error_of([&] { ctx_.sql(bad).collect(); });
    const std::string now_error = sql_error_of([&] { ctx_.collect_sql(bad); });
    EXPECT_FALSE(lazy_error.empty()) << bad;
    EXPECT_EQ(now_error, lazy_error) << bad;
  }
  EXPECT_EQ(ctx_.collect_sql("CACHE TABLE kept AS SELECT n FROM t").num_columns(), 0u);
  EXPECT_EQ(rows_text(ctx_.table("kept").order_by({"n"})), "1;2;3");
}

// A table made from a query (a cached query, a result run into a table) is described from the
// catalog, not from a query over it: its columns must be the query's, names as written and
// nested types whole.
TEST_F(ContextTest, TablesMadeFromAQueryHaveTheQuerysColumns) {
  const char* const cases[] = {
      "SELECT 'a' AS s, 1 AS i, 10L AS l, 1.5D AS d, true AS b, TIMESTAMP '2020-01-01 00:00:00' AS ts, "
      "DATE '2020-01-01' AS dt, CAST(1 AS DECIMAL(10,2)) AS dec, CAST(1 AS FLOAT) AS f, CAST(1 AS SMALLINT) AS sh",
      "SELECT array(1, 2) AS arr, map('k', 1.5D) AS m, named_struct('a', 1, 'b', array('x')) AS st, "
      "map('k', array(named_struct('n', 1L))) AS deep",
      "SELECT 1 AS `with blank `, 2 AS `Mixed Case`, 3 AS `quote\"d`, 4 AS `dot.ted`, 5 AS `x[y] (z)`",
      "SELECT CAST(NULL AS STRING) AS nothing, NULL AS untyped",
  };
  int n = 0;
  for (const char* query : cases) {
    const DataFrame lazy = ctx_.sql(query);
    const std::string view = "cached_" + std::to_string(n++);
    ctx_.sql("CACHE TABLE " + view + " AS " + query);
    for (const DataFrame& made : {ctx_.sql_into_table(query), ctx_.table(view)}) {
      std::vector<std::string> expected, actual;
      for (const auto& f : lazy.schema().fields) expected.push_back(f.name + " " + f.data_type.name);
      for (const auto& f : made.schema().fields) actual.push_back(f.name + " " + f.data_type.name);
      EXPECT_EQ(actual, expected) << query;
      EXPECT_EQ(rows_text(made), rows_text(lazy)) << query;
    }
  }
}

// A header cell with blanks around it names its column as written ("segment " is not
// "segment"): the declarations and the stored pipeline name columns so.
TEST_F(ContextTest, HeaderNamesKeepTheBlanksAroundThem) {
  std::string text = "id, signup ,segment ,note\n";
  for (int i = 0; i < 50; ++i) text += fmt::format("{},2024-01-{:02},{},n{}\n", i, i % 28 + 1, i % 2 ? "a" : "b", i);
  write_file("blanks.csv", text);
  write_file("blanks_quoted.csv", "id,\" q \",last \n1,\"x\",2\n");
  // Files of a glob are read by DuckDB's own detection.
  write_file("part_1.csv", "id, signup ,segment \n1,2024-01-05,a\n");
  write_file("part_2.csv", "id, signup ,segment \n2,2024-02-06,b\n");
  struct Case {
    const char* file;
    std::vector<std::string> text_columns;
    std::vector<std::string> names;
    std::string first_row;
  };
  const Case cases[] = {
      {"blanks.csv", {}, {"id", " signup ", "segment ", "note"}, "0|2024-01-01|b|n0"},
      {"blanks.csv", {"segment ", "note"}, {"id", " signup ", "segment ", "note"}, "0|2024-01-01|b|n0"},
      {"blanks_quoted.csv", {" q "}, {"id", " q ", "last "}, "1|x|2"},
      {"part_*.csv", {"segment "}, {"id", " signup ", "segment "}, "1|2024-01-05|a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with " + std::to_string(c.text_columns.size()) + " text columns");
    CsvReadOptions options;
    options.text_columns = c.text_columns;
    const DataFrame df = ctx_.read_csv(path(c.file), options);
    EXPECT_EQ(df.columns(), c.names);
    EXPECT_EQ(rows_text(df.order_by({"id"}).limit(1)), c.first_row);
  }
}

TEST_F(ContextTest, ReadErrorsNameTheFile) {
  write_file("bad.parquet", "this is not parquet");
  write_file("ragged.csv", "a,b\n1,2\n3,4,5,6\n\"unterminated\n");
  CsvReadOptions strict;
  strict.schema = {{"a", "int"}, {"b", "int"}};
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { ctx_.read_csv(path("missing.csv")); }, path("missing.csv")},
      {[&] { ctx_.read_parquet(path("missing.parquet")); }, path("missing.parquet")},
      {[&] { ctx_.read_parquet(path("bad.parquet")); }, path("bad.parquet")},
      {[&] { ctx_.read_csv(path("ragged.csv"), strict); }, path("ragged.csv")},
  };
  for (const auto& [run, file] : cases) {
    try {
      run();
      ADD_FAILURE() << "no error for " << file;
    } catch (const SQLError& e) {
      EXPECT_NE(e.message().find(file), std::string::npos) << e.message();
    }
  }
}

// A value that the type sniffer's sample misses never fails the load: its column gets the type
// that holds every value, as Spark's inference (which reads every row) would give it.
TEST_F(ContextTest, LateOddValuesWidenTheirColumnInsteadOfFailing) {
  struct Case {
    std::string late_value;
    std::string type;      // of the column that meets it
    std::string first;     // the column's first value as read
    std::string last;      // and its last
  };
  const std::vector<Case> cases = {
      {"n/a", "string", "1", "n/a"},
      {"12.5%", "string", "1", "12.5%"},
      {"2024-01-01", "string", "1", "2024-01-01"},
      {"", "bigint", "1", "NULL"},
      // A fraction makes the column a double, never a rounded integer.
      {"3.5", "double", "1.0", "3.5"},
      {"-2.5", "double", "1.0", "-2.5"},
      {"7.0", "double", "1.0", "7.0"},
      {"1e3", "double", "1.0", "1000.0"},
  };
  const int rows = 200000;
  for (const auto& c : cases) {
    std::string text = "id,v,w\n";
    for (int i = 1; i <= rows; ++i) {
      text += std::to_string(i) + "," + (i == rows * 3 / 4 ? c.late_value : std::to_string(i)) + "," +
              (i % 2 ? "true" : "false") + "\n";
    }
    write_file("late.csv", text);
    const DataFrame df = ctx_.read_csv(path("late.csv"));
    EXPECT_EQ(df.schema()["v"].data_type.simple_string, c.type) << c.late_value;
    EXPECT_EQ(df.schema()["id"].data_type.simple_string, "bigint") << c.late_value;
    EXPECT_EQ(df.schema()["w"].data_type.simple_string, "boolean") << c.late_value;
    EXPECT_EQ(df.count(), rows) << c.late_value;
    EXPECT_EQ(rows_text(df.filter("id = 1 OR id = " + std::to_string(rows * 3 / 4)).select({"v"})),
              c.first + ";" + c.last)
        << c.late_value;
  }
}

// The check for late fractions in integer columns reads the text by column position, with the
// header line as one more row; every shape of header, file and column count must still find
// the late fraction, and only it.
TEST_F(ContextTest, LateFractionsAreFoundWhateverTheHeaderLooksLike) {
  struct Case {
    std::string what;
    std::vector<std::string> names;  // the header; the first column is the row number
    bool header;                     // written and read with a header
    std::size_t column;              // the column that meets the late value
    std::string late_value;          // in the last file
    int files;                       // read through one glob when more than one
    char delimiter;
  };
  const std::vector<Case> cases = {
      {"plain header, no fraction", {"id", "v"}, true, 1, "5", 1, ','},
      {"plain header, fraction", {"id", "v"}, true, 1, "3.5", 1, ','},
      {"header name written as an integer, no fraction", {"id", "2024"}, true, 1, "5", 1, ','},
      {"header name written as an integer, fraction", {"id", "2024"}, true, 1, "3.5", 1, ','},
      {"header name with a sign, fraction", {"id", "-7"}, true, 1, "7.0", 1, ','},
      {"no header, no fraction", {"column0", "column1"}, false, 1, "5", 1, ','},
      {"no header, fraction", {"column0", "column1"}, false, 1, "1e3", 1, ','},
      {"twelve columns, fraction in the eleventh",
       {"id", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, true, 10, "2.5", 1, ','},
      {"first column", {"id", "v"}, true, 0, "-0.5", 1, ','},
      {"two files with headers, no fraction", {"id", "v"}, true, 1, "5", 2, ','},
      {"two files with headers, fraction in the second", {"id", "v"}, true, 1, "3.5", 2, ','},
      {"quoted header holding the delimiter", {"id", "\"x;y\""}, true, 1, "2.5", 1, ';'},
  };
  const int rows = 200000;
  const int late_row = rows * 3 / 4;
  std::filesystem::create_directories(path("parts"));
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("parts"));
    std::filesystem::create_directories(path("parts"));
    for (int file = 1; file <= c.files; ++file) {
      std::string text;
      if (c.header) {
        for (std::size_t k = 0; k < c.names.size(); ++k) text += (k ? std::string(1, c.delimiter) : "") + c.names[k];
        text += "\n";
      }
      for (int i = 1; i <= rows; ++i) {
        const int id = (file - 1) * rows + i;
        for (std::size_t k = 0; k < c.names.size(); ++k) {
          if (k) text += c.delimiter;
          text += file == c.files && i == late_row && k == c.column ? c.late_value : std::to_string(id);
        }
        text += "\n";
      }
      write_file("parts/f" + std::to_string(file) + ".csv", text);
    }
    CsvReadOptions options;
    options.header = c.header;
    options.delimiter = c.delimiter;
    const DataFrame df = ctx_.read_csv(c.files > 1 ? path("parts/f*.csv") : path("parts/f1.csv"), options);
    const bool fraction = c.late_value.find_first_of(".e") != std::string::npos;
    const std::string late_id = std::to_string((c.files - 1) * rows + late_row);
    ASSERT_EQ(df.schema().fields.size(), c.names.size()) << c.what;
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(df.schema().fields[k].data_type.simple_string, k == c.column && fraction ? "double" : "bigint")
          << c.what << ", column " << k;
    }
    EXPECT_EQ(df.count(), static_cast<std::int64_t>(rows) * c.files) << c.what;
    // The late value itself is kept, never rounded.
    ctx_.create_or_replace_temp_view("late", df);
    const auto backticked = [](const std::string& name) { return "`" + name + "`"; };
    EXPECT_EQ(rows_text(ctx_.sql(fmt::format("SELECT CAST({} AS DOUBLE) = CAST('{}' AS DOUBLE) FROM late WHERE {} = {}",
                                             backticked(df.columns()[c.column]), c.late_value,
                                             backticked(df.columns()[0]),
                                             c.column == 0 ? c.late_value : late_id))),
              "true")
        << c.what;
  }
}

// The integer columns' check tells the texts written as integers as the regular expression it
// stands for does: blanks are the Unicode space separators that DuckDB's trim() removes, and
// nothing else (not a tab, not a zero-width space) passes for one.
TEST_F(ContextTest, TheIntegerTextCheckAgreesWithItsRegularExpression) {
  const std::vector<std::string> texts = {
      "5", "-5", "+5", "007", "-0", "", " ", "-", "+", "+-5", "--5", "5-", " 5", "5 ", "  -12  ", "1 2",
      "\t5", "5\n", "3.5", "7.0", "1e3", "0x10", "1_000", "9223372036854775808",
      "\u00a05", "5\u00a0", "\u16805", "\u20005", "\u200a5", "5\u202f", "\u205f5", "\u30005\u3000",
      "\u200b5", "\u20295", "\ufeff5", "\u0663", "\uff15", "\u00a0\u2009-12\u2000 ", "\u00a0", "\u2002+\u2002"};
  std::string values;
  for (const auto& text : texts) values += (values.empty() ? "('" : ", ('") + text + "')";
  values += ", (NULL)";
  const Frame mismatches = ctx_.from_engine_query(
      "SELECT x FROM (VALUES " + values + ") AS t(x) WHERE torma_not_integer_text(x) IS DISTINCT FROM "
      "NOT regexp_full_match(trim(x), '[+-]?[0-9]+')", false, "check").collect();
  std::string listed;
  for (std::size_t r = 0; r < mismatches.num_rows(); ++r) listed += "[" + mismatches.column(0).at(r).as_string() + "] ";
  EXPECT_EQ(mismatches.num_rows(), 0u) << listed;
}

// Integer columns that hold only integers are read in one pass, as text converted to integers:
// the table is DuckDB's own reading of the file, whatever form the integers take; an integer
// written otherwise (a sign, blanks, quotes, leading zeros, a value out of range) still gives
// what the reading with the check gives.
TEST_F(ContextTest, IntegerColumnsReadAsDuckDbReadsThem) {
  struct Case {
    std::string late_value;
    std::string null_value;
    std::string type;  // of the column that meets it; "" for what DuckDB's own reading gives
  };
  const std::vector<Case> cases = {
      {"5", "", ""},        {"007", "", ""},       {"-0", "", ""},          {"+5", "", ""},
      {" 5", "", ""},       {"5 ", "", ""},        {"\"12\"", "", ""},      {"\"-3\"", "", ""},
      {"", "", ""},         {"NA", "NA", ""},      {"\"\"", "", ""},        {"9223372036854775807", "", ""},
      {"-9223372036854775808", "", ""},            {"00000000000000000000000000042", "", ""},
      {"9223372036854775808", "", "double"},       {"-9223372036854775809", "", "double"},
      {"3.5", "", "double"},  {"n/a", "", "string"},
  };
  const int rows = 100000;
  for (const auto& c : cases) {
    SCOPED_TRACE("late value [" + c.late_value + "]");
    std::string text = "id,v,w\n";
    for (int i = 1; i <= rows; ++i) {
      text += std::to_string(i) + "," + (i == rows * 3 / 4 ? c.late_value : std::to_string(i * 7 - rows)) + "," +
              std::to_string(i % 3) + "\n";
    }
    write_file("ints.csv", text);
    CsvReadOptions options;
    options.null_value = c.null_value;
    const DataFrame df = ctx_.read_csv(path("ints.csv"), options);
    ctx_.create_or_replace_temp_view("ints", df);
    const std::string summary = "count(*), count(v), sum(CAST(v AS DOUBLE)), min(id), max(w), sum(id * w)";
    const std::string ours = rows_text(ctx_.sql("SELECT " + summary + " FROM ints"));
    if (c.type.empty()) {
      // The engine's sum of doubles is exact (functions.cpp); DuckDB's own sum is not.
      const std::string own_summary =
          "count(*), count(v), torma_exact_sum(CAST(v AS DOUBLE)), min(id), max(w), sum(id * w)";
      const std::string own =
          rows_text(ctx_.from_engine_query("SELECT " + own_summary + " FROM read_csv('" + path("ints.csv") +
                                               "', quote = '\"', escape = '\"', nullstr = '" + c.null_value + "')",
                                           false, "check"));
      EXPECT_EQ(ours, own);
      EXPECT_EQ(rows_text(ctx_.sql("SELECT v FROM ints WHERE id = " + std::to_string(rows * 3 / 4))),
                rows_text(ctx_.from_engine_query("SELECT v FROM read_csv('" + path("ints.csv") + "', quote = '\"', escape = '\"', "
                                                     "nullstr = '" + c.null_value + "') WHERE id = " + std::to_string(rows * 3 / 4),
                                                 false, "check")));
      for (const char* column : {"id", "v", "w"}) EXPECT_EQ(df.schema()[column].data_type.simple_string, "bigint");
    } else {
      EXPECT_EQ(df.schema()["v"].data_type.simple_string, c.type);
      EXPECT_EQ(df.count(), rows);
    }
  }
  // A late odd value in another column widens that column; the integer columns stay as read.
  for (const std::string odd : {"n/a", "-"}) {
    SCOPED_TRACE("late value in the other column [" + odd + "]");
    std::string text = "id,v,w\n";
    for (int i = 1; i <= rows; ++i) {
      text += std::to_string(i) + "," + std::to_string(i * 7 - rows) + "," +
              (i == rows * 3 / 4 ? odd : std::to_string(i % 3) + ".5") + "\n";
    }
    write_file("ints.csv", text);
    const DataFrame df = ctx_.read_csv(path("ints.csv"));
    ctx_.create_or_replace_temp_view("ints", df);
    EXPECT_EQ(df.schema()["w"].data_type.simple_string, "string");
    EXPECT_EQ(df.schema()["v"].data_type.simple_string, "bigint");
    EXPECT_EQ(rows_text(ctx_.sql("SELECT count(*), sum(id), sum(v), count(w) FROM ints")),
              rows_text(ctx_.from_engine_query("SELECT count(*), sum(id), sum(v), count(w) FROM read_csv('" +
                                                   path("ints.csv") + "', types = {'w': 'VARCHAR'})",
                                               false, "check")));
  }
}

// Files that cannot become a table are refused with one line naming the table and the file (and
// the column), without reader options the user cannot set; a header without rows is a table.
TEST_F(ContextTest, CsvFilesThatCannotBeReadAreRefusedPlainly) {
  struct Case {
    std::string contents;
    std::string message;  // empty: the file reads
  };
  const std::string where = "table orders (CSV file " + path("f.csv") + ")";
  const std::vector<Case> cases = {
      {"", where + " is empty: it has no header and no rows"},
      {"a,b\n", ""},
      {"a,b,a\n1,2,3\n", "The header of " + where + " names column a twice"},
      {"id,Name,name\n1,2,3\n", "The header of " + where + " names column name twice"},
      {"a,,c\n1,2,3\n", "The header of " + where + " has no name for column 2"},
      {"a,b\n1,caf\xE9\n", where + " is not UTF-8 text (line 2): save it with the UTF-8 encoding"},
      {"\"a\",b,a\n1,2,3\n", "The header of " + where + " names column a twice"},
      {"\xEF\xBB\xBF\"a\",b\r\n", ""},
      {"a,b\r\n", ""},
      {"a,\"\"\n1,2\n", "The header of " + where + " has no name for column 2"},
      {"a,b,c\n1,2\n", where + " cannot be read: line 2 has 2 fields where the first line has 3"},
      {"caf\xE9,b\n1,2\n", where + " is not UTF-8 text (line 1): save it with the UTF-8 encoding"},
  };
  CsvReadOptions options;
  options.table = "orders";
  for (const auto& c : cases) {
    write_file("f.csv", c.contents);
    try {
      const DataFrame df = ctx_.read_csv(path("f.csv"), options);
      EXPECT_TRUE(c.message.empty()) << c.contents;
      EXPECT_EQ(df.count(), 0);
      EXPECT_EQ(df.columns(), (std::vector<std::string>{"a", "b"}));
    } catch (const SQLError& e) {
      EXPECT_EQ(e.message(), c.message) << c.contents;
      EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
    }
  }
}

TEST_F(ContextTest, ARowOfAnotherShapeIsNamedByItsLineInTheFile) {
  struct Case {
    std::string title;
    std::function<std::string()> contents;
    std::string problem;  // after "<where> cannot be read: "
  };
  // `rows` rows of three fields after the header, with `odd` put in place of row number `at`.
  auto file = [](int rows, int at, const std::string& odd) {
    std::string text = "a,b,c\n";
    for (int r = 1; r <= rows; ++r) text += r == at ? odd + "\n" : fmt::format("{},x{},{}.5\n", r, r, r);
    return text;
  };
  const std::string big(3000000, 'y');
  const std::vector<Case> cases = {
      {"a row with a field too many", [&] { return file(20, 5, "5,x,1.5,extra"); },
       "line 6 has 4 fields where the first line has 3"},
      {"a row with a field too few", [&] { return file(20, 9, "9,x"); }, "line 10 has 2 fields where the first line has 3"},
      {"a late ragged row", [&] { return file(40000, 39990, "1,2,3,4"); },
       "line 39991 has 4 fields where the first line has 3"},
      {"a quoted line break counts as a line",
       [&] {
         std::string text = file(20, 10, "10,x,1,2");
         return text.replace(text.find("1,x1,1.5"), 8, "1,\"two\nlines, \"\"quoted\"\"\",1.5");
       },
       "line 12 has 4 fields where the first line has 3"},
      {"an oversized field", [&] { return file(20, 7, "7," + big + ",1"); },
       "line 8 is 3000004 bytes long, more than the 2000000 bytes a line may have"},
  };
  const std::string where = "table orders (CSV file " + path("r.csv") + ")";
  CsvReadOptions options;
  options.table = "orders";
  for (const auto& c : cases) {
    write_file("r.csv", c.contents());
    try {
      ctx_.read_csv(path("r.csv"), options).count();
      ADD_FAILURE() << c.title << ": read";
    } catch (const SQLError& e) {
      EXPECT_EQ(e.message(), where + " cannot be read: " + c.problem) << c.title;
    }
  }
  // A file of one shape reads, with its quoted line breaks and doubled quotes.
  write_file("r.csv", "a,b,c\n1,\"two\nlines\",3\n2,\"a \"\"q\"\"\",3\n");
  EXPECT_EQ(ctx_.read_csv(path("r.csv"), options).count(), 2);
}

// Doubles are written as Spark writes them (Java's form).
TEST_F(ContextTest, CsvFilesHoldDoublesInSparksForm) {
  register_rows("d", "(1.5), (1e7), (0.0001), (NULL), (100.0)", "x");
  ctx_.write_csv(ctx_.sql("SELECT CAST(x AS DOUBLE) AS x FROM d"), path("d.csv"));
  EXPECT_EQ(read_file("d.csv"), "x\n1.5\n1.0E7\n1.0E-4\n\n100.0\n");
}

TEST_F(ContextTest, WritersGiveTheNumberOfRowsTheyWrote) {
  register_rows("t", "(1), (2), (NULL), (4)", "k");
  struct Case {
    const char* query;
    std::int64_t rows;
  };
  for (const Case& c : std::vector<Case>{{"SELECT k FROM t", 4}, {"SELECT k FROM t WHERE k > 1", 2},
                                         {"SELECT k FROM t WHERE k > 9", 0}, {"SELECT a.k FROM t a, t b", 16}}) {
    EXPECT_EQ(ctx_.write_csv(ctx_.sql(c.query), path("n.csv")), c.rows) << c.query;
    EXPECT_EQ(ctx_.write_parquet(ctx_.sql(c.query), path("n.parquet")), c.rows) << c.query;
    EXPECT_EQ(ctx_.read_parquet(path("n.parquet")).count(), c.rows) << c.query;
  }
}

// A Parquet file's row groups follow the batches it is written from, and a table's batches follow
// the threads that loaded it: tables loaded on one thread and on many store the same bytes, those
// of few rows (written straight from their scan) as those of many (written in their scan's order).
TEST_F(ContextTest, ParquetFilesHoldTheSameBytesWhateverThreadsLoadedTheTable) {
  for (const std::int64_t rows : {SQLContext::kFewRows, std::int64_t{400000}}) {
    const std::string csv = path("rows.csv");
    // Long enough rows that DuckDB splits the file between its threads.
    ctx_.write_csv(ctx_.sql(fmt::format("SELECT range AS a, hash(range) % 1000 AS b, range * 0.37 AS d, "
                                        "'customer ' || (range % 7) AS c FROM range({})",
                                        rows)),
                   csv);
    std::vector<std::string> stored;
    for (const int threads : {1, 4, 15}) {
      ctx_.limit_threads(threads);
      const DataFrame table = ctx_.read_csv(csv).cache();
      ctx_.restore_threads();
      const std::string name = fmt::format("t{}.parquet", threads);
      EXPECT_EQ(ctx_.write_parquet(table, path(name)), rows);
      stored.push_back(read_file(name));
    }
    EXPECT_TRUE(stored[0] == stored[1]) << rows << " rows, 1 and 4 threads";
    EXPECT_TRUE(stored[0] == stored[2]) << rows << " rows, 1 and 15 threads";
  }
}

TEST_F(ContextTest, WritesCsvAndParquetAtomically) {
  register_rows("t", "(1, 'plain'), (2, 'with,comma'), (3, 'with \"quote\"'), (NULL, 'caf\u00e9')", "k, v");
  ctx_.write_csv(ctx_.table("t"), path("out.csv"));
  EXPECT_EQ(read_file("out.csv"), "k,v\n1,plain\n2,\"with,comma\"\n3,\"with \"\"quote\"\"\"\n,caf\xC3\xA9\n");
  ctx_.write_parquet(ctx_.table("t"), path("out.parquet"));
  EXPECT_EQ(rows_text(ctx_.read_parquet(path("out.parquet"))), rows_text(ctx_.table("t")));
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.parquet"}));

  // A failing query leaves the old file and no temporary behind.
  const DataFrame failing = ctx_.sql("SELECT error('boom') AS e FROM t");
  EXPECT_THROW(ctx_.write_csv(failing, path("out.csv")), SQLError);
  EXPECT_THROW(ctx_.write_parquet(failing, path("new.parquet")), SQLError);
  EXPECT_EQ(read_file("out.csv").substr(0, 4), "k,v\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.parquet"}));
  try {
    ctx_.write_csv(ctx_.table("t"), path("no/such/dir/out.csv"));
    FAIL();
  } catch (const SQLError& e) {
    EXPECT_NE(e.message().find(path("no/such/dir/out.csv")), std::string::npos);
  }
  // An empty frame still has its header.
  ctx_.write_csv(ctx_.table("t").filter("false"), path("empty.csv"));
  EXPECT_EQ(read_file("empty.csv"), "k,v\n");
}

TEST_F(ContextTest, CollectGivesTheInMemoryFrame) {
  register_rows("t", "(1, 'a'), (NULL, 'b')", "k, v");
  const Frame f = ctx_.table("t").collect();
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(f.num_rows(), 2u);
  EXPECT_TRUE(f["k"].is_missing(1));
  EXPECT_EQ(f["v"].at(0).as_string(), "a");
}

TEST_F(ContextTest, CreatesFramesFromInMemoryFrames) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Frame frame({Series::int64("i", {1, -2}), Series::float64("f", {1.5, nan}), Series::boolean("b", {1, 0}),
                     Series::datetime64("ts", {-1'500'000'000, Timestamp::NAT}),
                     Series::object("s", {Value("it's"), Value()}), Series::object("n", {Value(1), Value(2.5)}),
                     Series::object("none", {Value(), Value()})});
  const DataFrame df = ctx_.create_data_frame(frame);
  std::vector<std::string> types;
  for (const auto& f : df.schema().fields) types.push_back(f.data_type.simple_string);
  EXPECT_EQ(types, (std::vector<std::string>{"bigint", "double", "boolean", "timestamp", "string", "double", "string"}));
  EXPECT_EQ(rows_text(df.drop({"f"})), "1|true|1969-12-31 23:59:58.5|it's|1.0|NULL;-2|false|NULL|NULL|2.5|NULL");
  EXPECT_EQ(rows_text(df.select_expr({"f", "isnan(f)", "isnull(f)"})), "1.5|false|false;NaN|true|false");
  ctx_.create_or_replace_temp_view("from_frame", df);
  EXPECT_EQ(ctx_.sql("SELECT * FROM from_frame WHERE isnan(f)").count(), 1);
  EXPECT_THROW(ctx_.create_data_frame(Frame({Series::object("m", {Value("a"), Value(1)})})), torma::common::TypeError);
  EXPECT_THROW(ctx_.create_data_frame(Frame()), torma::common::ValueError);
}

TEST(Session, SettingsApply) {
  SessionOptions options;
  options.threads = 2;
  options.memory_limit = "1GB";
  SQLContext ctx(Session::create(options));
  EXPECT_EQ(test::rows_text(ctx.sql("SELECT current_setting('threads'), current_setting('TimeZone')")), "2|UTC");
  const std::string temp = ctx.session()->options().temp_directory;
  EXPECT_NE(temp.find("torma-engine-"), std::string::npos);
  ctx.session()->stop();
  EXPECT_TRUE(ctx.session()->stopped());
  EXPECT_THROW(ctx.new_session(), SQLError);
}

}  // namespace
}  // namespace torma::engine
