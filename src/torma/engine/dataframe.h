#pragma once
// A lazy frame: a DuckDB query over the context's internal, immutable relations. Operations
// compose SQL text (nothing runs until count() or collect()); each one is checked by the
// engine when it is made, as Spark analyses a plan eagerly, so a bad expression fails at the
// call that introduced it. Expressions are Spark SQL text (as Spark's `expr` takes them).
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torma/engine/types.h"

namespace torma::engine {

class Frame;  // torma/engine/frame.h: the in-memory table collect() returns
class QueryResult;  // torma/engine/duckdb_handles.h

namespace detail {
struct ContextState;
struct Relation;
}  // namespace detail

class DataFrame {
 public:
  // Spark's select(names): "*" for every column, "t.*", "t.a", "`a.b`" (backticks quote).
  DataFrame select(const std::vector<std::string>& columns) const;
  // Spark's selectExpr: every entry a Spark SQL expression, e.g. "a + 1 AS b".
  DataFrame select_expr(const std::vector<std::string>& expressions) const;
  DataFrame filter(std::string_view condition) const;
  DataFrame where(std::string_view condition) const { return filter(condition); }
  // Replaces the column of that name in place, or appends it (Spark's withColumn).
  DataFrame with_column(std::string_view name, std::string_view expression) const;
  // with_column(name, "CAST(NULL AS <spark_type>)"). Where the frame's columns are known and the
  // type of the cast is known without binding (the type of the column it replaces, or a type
  // without parameters), so are the new frame's: nothing is bound.
  DataFrame with_null_column(std::string_view name, std::string_view spark_type) const;
  // Drops the named columns; names not present are ignored (as Spark does).
  DataFrame drop(const std::vector<std::string>& columns) const;
  // The qualifier expressions may use for this frame's columns ("a.x").
  DataFrame alias(std::string_view name) const;
  // Join on equal columns of the given names. how: "inner", "left" ("left_outer", "leftouter"),
  // "right", "full" ("outer", "full_outer"), "left_semi" ("semi", "leftsemi"), "left_anti"
  // ("anti", "leftanti"). The result lists the keys first, then the other columns of the left,
  // then those of the right (semi and anti joins keep the left columns only).
  DataFrame join(const DataFrame& other, const std::vector<std::string>& on,
                 std::string_view how = "inner") const;
  // Join on a Spark SQL condition over both frames (qualified by their aliases).
  DataFrame join_expr(const DataFrame& other, std::string_view condition,
                      std::string_view how = "inner") const;
  DataFrame distinct() const;
  // Spark's union/unionAll: rows of both, columns matched by position.
  DataFrame union_all(const DataFrame& other) const;
  DataFrame limit(std::int64_t n) const;
  // Spark's orderBy(names): ascending, nulls first; names as select() takes them.
  DataFrame order_by(const std::vector<std::string>& columns) const;
  // Sampling without replacement: each row is kept when a hash of its content and the seed
  // falls below `fraction`, so the same rows give the same sample whatever their order. The kept
  // rows come in the order of the input's scan.
  DataFrame sample(double fraction, std::int64_t seed = 0) const;

  std::int64_t count() const;
  std::vector<std::string> columns() const;
  const StructType& schema() const;
  Frame collect() const;
  // The rows streamed from the engine in frames of about `rows` rows each, handed to `use` in
  // order (see frames_from_duckdb_result), so that a large result is never held whole. The
  // context is busy until the last frame is handled. Gives the row count.
  std::int64_t for_each_batch(std::size_t rows, const std::function<void(const Frame&)>& use) const;
  // Spark's cache(): the rows are computed once into an internal table and the returned frame
  // reads them from there, so later queries on it do not recompute the plan. A frame that
  // already reads one table unchanged is returned as it is.
  DataFrame cache() const;

  // The DuckDB query this frame stands for (logs, tests, benchmarks).
  std::string sql() const;
  // The qualifier of the frame's columns: the view name for table(name), the alias if set.
  const std::string& qualifier() const noexcept { return qualifier_; }

 private:
  friend class SQLContext;
  friend struct detail::ContextState;

  // The frame's rows as DuckDB streams them, a chunk at a time (SQLError with the query on a
  // failure to start); the caller holds the context's mutex until the last chunk is read.
  QueryResult stream(const std::string& text) const;

  // One SELECT block kept open so that filters and projections after a join or a read land
  // in the same block (qualified names stay resolvable, the plan stays flat).
  struct Block {
    std::string select = "*";
    std::string from;
    std::string where;
    std::string order;  // the ORDER BY list, applied before the limit
    std::string limit;
    bool distinct = false;
    bool passthrough = true;  // the select list only passes FROM columns through
  };

  DataFrame() = default;
  static DataFrame make(std::shared_ptr<detail::ContextState> state, std::string from,
                        std::string qualifier,
                        std::vector<std::shared_ptr<detail::Relation>> deps);
  // The frame as a FROM item: "(<sql>) AS "<qualifier>"" (or the open block's FROM unchanged
  // when nothing was selected, filtered or limited yet and no other alias is asked).
  std::string as_from_item(const std::string& alias) const;
  // The alias the frame's columns go by once it is nested: its qualifier, or an internal one.
  std::string own_alias() const;
  // A new block reading this frame, nested under `own_alias()`.
  Block wrapped() const;
  // The block a new select list goes on: this one while its list is still "*" (the new list
  // then sees exactly the columns the old one gave), else `wrapped()`.
  Block select_base() const;
  bool block_is_plain() const;
  // The table this frame reads whole and unchanged, if it is exactly one; null otherwise.
  const detail::Relation* plain_table() const;
  // The fields `columns` pick when each is one plain or backticked name matching exactly one
  // field of the known schema (so binding could give nothing else); none otherwise.
  std::shared_ptr<const StructType> picked_fields(const std::vector<std::string>& columns) const;
  // Validates the new block with the engine (failing with `spark_text`) and fills the schema.
  DataFrame finish(std::string_view spark_text) const;
  DataFrame derived(Block block) const;
  static std::vector<std::shared_ptr<detail::Relation>> merged_deps(const DataFrame& a,
                                                                    const DataFrame& b);

  std::shared_ptr<detail::ContextState> state_;
  Block block_;
  std::string raw_sql_;  // set instead of block_ for closed queries (sql(), unions)
  std::string qualifier_;
  bool base_scan_ = false;  // block_ is exactly "SELECT * FROM <deps_[0]> AS <qualifier>"
  std::string origin_;      // the Spark text of the call that made the frame (for errors)
  std::vector<std::shared_ptr<detail::Relation>> deps_;
  mutable std::shared_ptr<const StructType> schema_;  // filled when the frame is made
};

}  // namespace torma::engine
