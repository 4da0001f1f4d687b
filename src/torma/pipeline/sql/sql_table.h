#pragma once
// SQLTable: the lazy builder of the Spark SQL that materialises a table. Nothing is executed
// while a plan is built; every call returns a new plan and leaves the one it was called on as
// it was, so plans can be shared freely (copies are cheap and share their parts).
//
// A plan is one SELECT block. Calls either start a new block over the plan (which then appears
// as a subquery, or by its cache name) or, where that keeps the meaning, extend the plan's own
// block:
//   - `join` on a join adds to the same FROM clause, so the aliases of every joined plan stay
//     in scope; a `select` (or `groupBy(...).select`) on a join selects from that FROM clause.
//   - `filter` on a plain select adds a WHERE to that select's block: its predicates see the
//     block's FROM scope (the relations of a join), not the select's own output names. To
//     filter on an output name, `select({"*"})` first. A select that is grouped, distinct,
//     distributed or computes a window is filtered from outside instead.
//   - `distinct` and `distributeBy` apply to the plan's block unless it already has a
//     DISTRIBUTE BY.
// A plan that was aliased or cached is never extended: the next call starts a new block.
//
// Names given raw (the table, its columns, aliases, cache names, plain join-condition names)
// are always quoted; texts given as SQL (select items, predicates, window definitions, group
// and distribution keys, expressions in join conditions) are the system's own and must be one
// well-formed expression each (no ";", no comment, balanced parentheses and quotes).
//
// `sql()` renders the statements: one per cached plan the plan reads from (each after the
// cached plans it reads), then the plan's own query (never a CACHE statement, even when the
// plan itself has a cache name). A cached plan's statement is its comment lines, the line
// "CACHE TABLE <name> AS" (name quoted) and its query: run the query and register and cache it
// under the name. Tags and descriptions become "-- " comment lines at the head of their block.
// The text depends only on the calls made, so equal plans render equal statements.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"

namespace torma::pipeline {

namespace detail {
struct PlanNode;
}

class GroupedSQLTable;

class SQLTable {
 public:
  // A plan reading `columns` (raw names, in order) of the registered table or view `expr`
  // (a raw name). The plan's name is `expr` until it is aliased.
  SQLTable(std::string expr, std::vector<std::string> columns);

  // SELECT of the given items: "*", "<qualifier>.*", identifier chains such as "`t`.`c`", or
  // expressions ending in "AS <name>". `windows` maps window names to their definitions
  // ("PARTITION BY ... ORDER BY ..."), rendered as the block's WINDOW clause.
  [[nodiscard]] SQLTable select(const std::vector<std::string>& items,
                  const common::Json& windows = common::Json::object()) const;
  // Rows for which every predicate holds.
  [[nodiscard]] SQLTable filter(const std::vector<std::string>& predicates) const;
  // Joins `other` onto this plan. `conditions` is a JSON array whose entries all must hold:
  // a pair [left, right] (left equals right) or {"or": [pairs]} (any of its pairs holds).
  // The left side is a column name of this plan, an escaped name ("`k`", "`t`.`k`") or an
  // expression over escaped names; the right side is a column name of `other`, raw or escaped.
  // `how` is "inner" or "left".
  [[nodiscard]] SQLTable join(const SQLTable& other, const common::Json& conditions,
                std::string_view how = "inner") const;
  [[nodiscard]] SQLTable distinct() const;
  // Spark's DISTRIBUTE BY over the given expressions.
  [[nodiscard]] SQLTable distributeBy(const std::vector<std::string>& expressions) const;
  // Grouping by the given key expressions; its `select` gives the grouped plan.
  [[nodiscard]] GroupedSQLTable groupBy(const std::vector<std::string>& keys) const;

  // The plan under another name (raw): later selects, filters and join conditions qualify
  // its columns with it.
  [[nodiscard]] SQLTable alias(std::string name) const;
  [[nodiscard]] SQLTable tag(std::string text) const;
  [[nodiscard]] SQLTable describe(std::string text) const;
  // The plan is registered under `name` (raw) and read from there by the plans built on it.
  // A later call replaces the name. Two different plans given the same name in one rendering
  // are registered apart: the later one gets " #2" (" #3", ...) appended.
  [[nodiscard]] SQLTable cache_as(std::string name) const;

  // Output column names (raw), in order, known without executing anything.
  const std::vector<std::string>& columns() const;
  bool has_column(std::string_view column) const;
  // The name the plan is referred to by: its last alias (the table name if never aliased).
  const std::string& name() const;
  // What tag, describe and cache_as attached to this plan since its last row-changing call.
  const std::vector<std::string>& tags() const;
  const std::vector<std::string>& descriptions() const;
  const std::string& cache_name() const;  // empty when not cached

  // The SQL statement texts, in execution order; the last is the plan's query.
  std::vector<std::string> sql() const;

  // Plans are equal when they were built by equal calls (in effect: render the same SQL and
  // carry the same name, columns and cache name).
  friend bool operator==(const SQLTable& a, const SQLTable& b);

 private:
  explicit SQLTable(std::shared_ptr<const detail::PlanNode> node);
  std::shared_ptr<const detail::PlanNode> node_;
  friend class GroupedSQLTable;
};

// The result of `SQLTable::groupBy`: only its `select` is of use.
class GroupedSQLTable {
 public:
  // One row per combination of key values, with the given items (aggregates and keys).
  [[nodiscard]] SQLTable select(const std::vector<std::string>& items) const;

 private:
  friend class SQLTable;
  GroupedSQLTable(std::shared_ptr<const detail::PlanNode> source, std::vector<std::string> keys);
  std::shared_ptr<const detail::PlanNode> source_;
  std::vector<std::string> keys_;
};

}  // namespace torma::pipeline
