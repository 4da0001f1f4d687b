#include "torma/engine/dataframe.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"
#include "torma/engine/context_state.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame.h"
#include "torma/engine/frame_duckdb.h"
#include "torma/engine/translator.h"

namespace torma::engine {
namespace {

constexpr const char* kAnonymous = "__torma_q";

using torma::common::ascii_iequals;
using torma::common::ascii_lower;

std::string translated(std::string_view spark_expression) { return translate_spark_sql(spark_expression).sql; }

enum class JoinKind { Inner, Left, Right, Full, Semi, Anti };

JoinKind join_kind(std::string_view how) {
  std::string h = ascii_lower(how);
  h.erase(std::remove(h.begin(), h.end(), '_'), h.end());
  if (h == "inner") return JoinKind::Inner;
  if (h == "left" || h == "leftouter") return JoinKind::Left;
  if (h == "right" || h == "rightouter") return JoinKind::Right;
  if (h == "full" || h == "outer" || h == "fullouter") return JoinKind::Full;
  if (h == "leftsemi" || h == "semi") return JoinKind::Semi;
  if (h == "leftanti" || h == "anti") return JoinKind::Anti;
  throw torma::common::ValueError(fmt::format("Unsupported join type '{}'", how));
}

const char* join_keyword(JoinKind k) {
  switch (k) {
    case JoinKind::Inner: return "JOIN";
    case JoinKind::Left: return "LEFT JOIN";
    case JoinKind::Right: return "RIGHT JOIN";
    case JoinKind::Full: return "FULL JOIN";
    case JoinKind::Semi: return "SEMI JOIN";
    case JoinKind::Anti: return "ANTI JOIN";
  }
  return "JOIN";
}

}  // namespace

DataFrame DataFrame::make(std::shared_ptr<detail::ContextState> state, std::string from, std::string qualifier,
                          std::vector<std::shared_ptr<detail::Relation>> deps) {
  DataFrame df;
  df.state_ = std::move(state);
  df.block_.from = std::move(from);
  df.qualifier_ = std::move(qualifier);
  df.deps_ = std::move(deps);
  df.base_scan_ = df.deps_.size() == 1;
  return df;
}

bool DataFrame::block_is_plain() const {
  return raw_sql_.empty() && block_.select == "*" && block_.where.empty() && block_.order.empty() &&
         block_.limit.empty() && !block_.distinct;
}

std::string DataFrame::sql() const {
  if (!raw_sql_.empty()) return raw_sql_;
  std::string s = "SELECT ";
  if (block_.distinct) s += "DISTINCT ";
  s += block_.select;
  s += " FROM ";
  s += block_.from;
  if (!block_.where.empty()) s += " WHERE " + block_.where;
  if (!block_.order.empty()) s += " ORDER BY " + block_.order;
  if (!block_.limit.empty()) s += " LIMIT " + block_.limit;
  return s;
}

std::string DataFrame::own_alias() const { return qualifier_.empty() ? kAnonymous : qualifier_; }

DataFrame::Block DataFrame::wrapped() const {
  Block b;
  b.from = as_from_item(own_alias());
  return b;
}

DataFrame::Block DataFrame::select_base() const {
  // An ordered block takes only plain names (select()), which cannot shadow what it is ordered by.
  const bool open =
      raw_sql_.empty() && block_.select == "*" && !block_.distinct && block_.limit.empty() && block_.order.empty();
  return open ? block_ : wrapped();
}

std::string DataFrame::as_from_item(const std::string& alias) const {
  // A plain scan of one relation is re-aliased instead of nested.
  if (base_scan_ && block_is_plain()) return quote_identifier(deps_[0]->name) + " AS " + quote_identifier(alias);
  return "(" + sql() + ") AS " + quote_identifier(alias);
}

DataFrame DataFrame::derived(Block block) const {
  DataFrame df;
  df.state_ = state_;
  df.block_ = std::move(block);
  df.qualifier_ = qualifier_;
  df.deps_ = deps_;
  df.origin_ = origin_;
  return df;
}

DataFrame DataFrame::finish(std::string_view spark_text) const {
  DataFrame df = *this;
  df.schema_ = state_->describe(df.sql(), spark_text);
  df.origin_ = std::string(spark_text);
  return df;
}

std::vector<std::shared_ptr<detail::Relation>> DataFrame::merged_deps(const DataFrame& a, const DataFrame& b) {
  if (a.state_ != b.state_) throw torma::common::ValueError("The frames belong to different SQL contexts");
  std::vector<std::shared_ptr<detail::Relation>> deps = a.deps_;
  for (const auto& d : b.deps_) {
    if (std::find(deps.begin(), deps.end(), d) == deps.end()) deps.push_back(d);
  }
  return deps;
}

std::shared_ptr<const StructType> DataFrame::picked_fields(const std::vector<std::string>& columns) const {
  if (!schema_ || columns.empty()) return nullptr;
  auto picked = std::make_shared<StructType>();
  // Each field by its name regardless of case: where it is, and how many fields go by it. A
  // frame of thousands of columns picked by name is not searched from the start for each.
  struct Named {
    std::size_t field;
    std::size_t count;
  };
  const auto& fields = schema_->fields;
  std::unordered_map<std::string, Named> by_name;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto [entry, added] = by_name.try_emplace(torma::common::ascii_lower(fields[i].name), Named{i, 0});
    ++entry->second.count;
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& c : columns) {
    const auto parts = torma::common::spark_sql::split_attribute(c);
    if (!parts || parts->size() != 1 || parts->front().name == "*") return nullptr;
    const std::string& name = parts->front().name;
    const auto found = by_name.find(torma::common::ascii_lower(name));
    if (found == by_name.end()) return nullptr;
    const Named& named = found->second;
    // Ambiguous, resolved only by case, or picked twice.
    if (named.count > 1 || fields[named.field].name != name || seen[named.field]) return nullptr;
    seen[named.field] = true;
    picked->fields.push_back(fields[named.field]);
  }
  return picked;
}

DataFrame DataFrame::select(const std::vector<std::string>& columns) const {
  std::string items;
  for (const auto& c : columns) {
    if (!items.empty()) items += ", ";
    items += attribute_to_duckdb(c);
  }
  if (items.empty()) throw torma::common::ValueError("select needs at least one column");
  // Columns picked by their names keep their fields: the engine need not bind the frame again
  // (for a long query, binding costs about as much as running it on a few rows).
  std::shared_ptr<const StructType> picked = picked_fields(columns);
  const bool keep_order = picked && raw_sql_.empty() && block_.select == "*" && !block_.distinct &&
                          block_.limit.empty() && !block_.order.empty();
  Block b = keep_order ? block_ : select_base();
  b.select = items;
  b.passthrough = true;
  std::string spark;
  for (const auto& c : columns) spark += (spark.empty() ? "" : ", ") + c;
  if (!picked) return derived(std::move(b)).finish(spark);
  DataFrame df = derived(std::move(b));
  df.schema_ = std::move(picked);
  return df;
}

DataFrame DataFrame::select_expr(const std::vector<std::string>& expressions) const {
  std::string items, spark;
  for (const auto& e : expressions) {
    if (!items.empty()) items += ", ", spark += ", ";
    items += translated(e);
    spark += e;
  }
  if (items.empty()) throw torma::common::ValueError("select_expr needs at least one expression");
  Block b = select_base();
  b.select = items;
  b.passthrough = false;
  return derived(std::move(b)).finish(spark);
}

DataFrame DataFrame::filter(std::string_view condition) const {
  const std::string c = translated(condition);
  // Merged into the open block only while its select list passes FROM columns through.
  const bool merge = raw_sql_.empty() && !block_.distinct && block_.limit.empty() && block_.passthrough;
  Block b = merge ? block_ : wrapped();
  b.where = b.where.empty() ? "(" + c + ")" : b.where + " AND (" + c + ")";
  return derived(std::move(b)).finish(condition);
}

DataFrame DataFrame::with_column(std::string_view name, std::string_view expression) const {
  const std::string e = translated(expression);
  const StructType& s = schema();
  const StructField* existing = nullptr;
  for (const auto& f : s.fields) {
    if (f.name == name) existing = &f;
  }
  if (!existing) {
    for (const auto& f : s.fields) {
      if (ascii_iequals(f.name, name)) existing = &f;
    }
  }
  Block b = block_is_plain() ? block_ : wrapped();
  b.select = existing ? fmt::format("* REPLACE ({} AS {})", e, quote_identifier(existing->name))
                      : fmt::format("*, {} AS {}", e, quote_identifier(name));
  b.passthrough = false;
  return derived(std::move(b)).finish(expression);
}

namespace {

// The type of a NULL cast to the engine type `engine`, for the types that take no parameters.
std::optional<DataType> plain_engine_type(const std::string& engine) {
  static const std::pair<const char*, duckdb_type> types[] = {
      {"VARCHAR", DUCKDB_TYPE_VARCHAR}, {"INTEGER", DUCKDB_TYPE_INTEGER},     {"BIGINT", DUCKDB_TYPE_BIGINT},
      {"SMALLINT", DUCKDB_TYPE_SMALLINT}, {"TINYINT", DUCKDB_TYPE_TINYINT},   {"DOUBLE", DUCKDB_TYPE_DOUBLE},
      {"FLOAT", DUCKDB_TYPE_FLOAT},     {"BOOLEAN", DUCKDB_TYPE_BOOLEAN},     {"TIMESTAMP", DUCKDB_TYPE_TIMESTAMP},
      {"DATE", DUCKDB_TYPE_DATE},       {"BLOB", DUCKDB_TYPE_BLOB}};
  for (const auto& [text, id] : types) {
    if (engine != text) continue;
    duckdb_logical_type type = duckdb_create_logical_type(id);
    DataType out = data_type_from_duckdb(type);
    duckdb_destroy_logical_type(&type);
    return out;
  }
  return std::nullopt;
}

}  // namespace

DataFrame DataFrame::with_null_column(std::string_view name, std::string_view spark_type) const {
  const std::string expression = fmt::format("CAST(NULL AS {})", spark_type);
  if (!schema_) return with_column(name, expression);
  std::string engine;
  try {
    engine = duckdb_type_for_spark(spark_type);
  } catch (const torma::common::Error&) {
    return with_column(name, expression);  // which names the type it cannot read
  }
  // The column replaced: as with_column finds it (an exact name first); with several that
  // only differ in case, the engine is left to tell.
  std::ptrdiff_t existing = -1;
  int alike = 0;
  const auto& fields = schema_->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) existing = static_cast<std::ptrdiff_t>(i);
    if (ascii_iequals(fields[i].name, name)) ++alike;
  }
  if (alike > 1) return with_column(name, expression);
  if (existing < 0) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (ascii_iequals(fields[i].name, name)) existing = static_cast<std::ptrdiff_t>(i);
    }
  }
  std::optional<DataType> type;
  if (existing >= 0 && fields[existing].data_type.engine_type == engine) type = fields[existing].data_type;
  if (!type) type = plain_engine_type(engine);
  if (!type) return with_column(name, expression);

  Block b = block_is_plain() ? block_ : wrapped();
  b.select = existing >= 0 ? fmt::format("* REPLACE ({} AS {})", translated(expression), quote_identifier(fields[existing].name))
                           : fmt::format("*, {} AS {}", translated(expression), quote_identifier(name));
  b.passthrough = false;
  DataFrame df = derived(std::move(b));
  auto schema = std::make_shared<StructType>(*schema_);
  if (existing >= 0) {
    schema->fields[existing].data_type = std::move(*type);
    schema->fields[existing].nullable = true;
  } else {
    schema->fields.push_back(StructField{std::string(name), std::move(*type), true});
  }
  df.schema_ = std::move(schema);
  df.origin_ = expression;
  return df;
}

DataFrame DataFrame::drop(const std::vector<std::string>& columns) const {
  std::vector<std::string> present;
  for (const auto& f : schema().fields) {
    for (const auto& c : columns) {
      if (ascii_iequals(c, f.name)) {
        present.push_back(f.name);
        break;
      }
    }
  }
  if (present.empty()) return *this;
  std::string list;
  for (const auto& p : present) list += (list.empty() ? "" : ", ") + quote_identifier(p);
  Block b = block_is_plain() ? block_ : wrapped();
  b.select = "* EXCLUDE (" + list + ")";
  b.passthrough = true;
  return derived(std::move(b)).finish(list);
}

DataFrame DataFrame::alias(std::string_view name) const {
  const std::string a(name);
  Block b;
  b.from = as_from_item(a);
  DataFrame df = derived(std::move(b));
  df.qualifier_ = a;
  df.base_scan_ = base_scan_ && block_is_plain();
  df.schema_ = schema_;
  return df.schema_ ? df : df.finish(a);
}

DataFrame DataFrame::join(const DataFrame& other, const std::vector<std::string>& on, std::string_view how) const {
  const JoinKind kind = join_kind(how);
  auto deps = merged_deps(*this, other);
  if (on.empty()) throw torma::common::ValueError("join needs at least one column name");
  std::string lq = qualifier_.empty() ? "__torma_l" : qualifier_;
  std::string rq = other.qualifier_.empty() ? "__torma_r" : other.qualifier_;
  if (ascii_iequals(lq, rq)) lq = "__torma_l", rq = "__torma_r";
  std::string keys, spark;
  for (const auto& k : on) {
    const StructType& ls = schema();
    const StructType& rs = other.schema();
    if (!ls.contains(k) || !rs.contains(k)) {
      throw SQLError(fmt::format("USING column `{}` cannot be resolved on the {} side of the join", k,
                                 ls.contains(k) ? "right" : "left"),
                     k);
    }
    if (!keys.empty()) keys += ", ", spark += ", ";
    keys += quote_identifier(k);
    spark += k;
  }
  Block b;
  b.from = fmt::format("{} {} {} USING ({})", as_from_item(lq), join_keyword(kind), other.as_from_item(rq), keys);
  if (kind != JoinKind::Semi && kind != JoinKind::Anti) {
    // Spark's order: the keys, then the left's other columns, then the right's.
    auto is_key = [&](const std::string& name) {
      return std::any_of(on.begin(), on.end(), [&](const std::string& k) { return ascii_iequals(k, name); });
    };
    std::string items = keys;
    for (const auto& f : schema().fields) {
      if (!is_key(f.name)) items += ", " + quote_identifier(lq) + "." + quote_identifier(f.name);
    }
    for (const auto& f : other.schema().fields) {
      if (!is_key(f.name)) items += ", " + quote_identifier(rq) + "." + quote_identifier(f.name);
    }
    b.select = items;
  }
  DataFrame df = derived(std::move(b));
  df.qualifier_.clear();
  df.deps_ = std::move(deps);
  return df.finish(spark);
}

DataFrame DataFrame::join_expr(const DataFrame& other, std::string_view condition, std::string_view how) const {
  const JoinKind kind = join_kind(how);
  auto deps = merged_deps(*this, other);
  const std::string lq = qualifier_.empty() ? "__torma_l" : qualifier_;
  const std::string rq = other.qualifier_.empty() ? "__torma_r" : other.qualifier_;
  Block b;
  b.from = fmt::format("{} {} {} ON ({})", as_from_item(lq), join_keyword(kind), other.as_from_item(rq),
                       translated(condition));
  DataFrame df = derived(std::move(b));
  df.qualifier_.clear();
  df.deps_ = std::move(deps);
  return df.finish(condition);
}

DataFrame DataFrame::distinct() const {
  Block b = raw_sql_.empty() && block_.limit.empty() && block_.order.empty() ? block_ : wrapped();
  b.distinct = true;
  DataFrame df = derived(std::move(b));
  df.schema_ = schema_;
  return df.schema_ ? df : df.finish("distinct");
}

DataFrame DataFrame::union_all(const DataFrame& other) const {
  auto deps = merged_deps(*this, other);
  DataFrame df;
  df.state_ = state_;
  // Each side as a subquery: either may begin with WITH.
  df.raw_sql_ = "SELECT * FROM (" + sql() + ") AS \"__torma_u1\" UNION ALL SELECT * FROM (" + other.sql() +
                ") AS \"__torma_u2\"";
  df.deps_ = std::move(deps);
  return df.finish("union");
}

DataFrame DataFrame::limit(std::int64_t n) const {
  if (n < 0) throw torma::common::ValueError(fmt::format("The limit must not be negative: {}", n));
  Block b = raw_sql_.empty() ? block_ : wrapped();
  if (!b.limit.empty()) n = std::min<std::int64_t>(n, std::stoll(b.limit));
  b.limit = std::to_string(n);
  DataFrame df = derived(std::move(b));
  df.schema_ = schema_;
  return df.schema_ ? df : df.finish("limit");
}

DataFrame DataFrame::order_by(const std::vector<std::string>& columns) const {
  std::string items, spark;
  for (const auto& c : columns) {
    if (!items.empty()) items += ", ", spark += ", ";
    items += attribute_to_duckdb(c) + " ASC NULLS FIRST";
    spark += c;
  }
  if (items.empty()) throw torma::common::ValueError("order_by needs at least one column");
  // An ordered, limited, distinct or computed block is nested: the new order is applied to its
  // rows (a later order replaces an earlier one, as in Spark).
  const bool open = raw_sql_.empty() && !block_.distinct && block_.limit.empty() && block_.order.empty() &&
                    block_.passthrough;
  Block b = open ? block_ : wrapped();
  b.order = items;
  DataFrame df = derived(std::move(b));
  // Ordering by known columns changes no column.
  if (picked_fields(columns)) {
    df.schema_ = schema_;
    return df;
  }
  return df.finish(spark);
}

DataFrame DataFrame::sample(double fraction, std::int64_t seed) const {
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    throw torma::common::ValueError(
        fmt::format("requirement failed: Sampling fraction ({}) must be on interval [0, 1] without replacement", fraction));
  }
  // A row is kept when the top 53 bits of a hash of (seed, its content, its rank among identical
  // rows) fall below fraction * 2^53: the same content gives the same answer in any order, and
  // identical rows are still drawn one by one.
  // Identical rows are counted by one aggregate over the rows (hash included), each group then
  // giving its rows their ranks 1..count: no window and no join, so under a memory limit the
  // aggregate spills where a window beside two joins with the repeated hashes cannot. Rows of
  // different content that share a hash (a collision) are ranked each among their own.
  std::string cols;
  for (const auto& f : schema().fields) cols += ", " + quote_identifier(f.name);
  const auto threshold = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const std::string alias = own_alias();
  // The kept rows come in the order of the input's scan ("__torma_o": a group at its first row), so
  // whatever reads the sample in order (the first appearance of a value, say) sees the same
  // rows in the same order on every run.
  const std::string hashed =
      fmt::format("(SELECT *, hash({}{}) AS \"__torma_h\", row_number() OVER () AS \"__torma_o\" FROM {}) AS \"__torma_s\"",
                  seed, cols, as_from_item(alias));
  const std::string ranked = fmt::format(
      "SELECT * EXCLUDE (\"__torma_m\") FROM (SELECT * EXCLUDE (\"__torma_o\"), min(\"__torma_o\") AS \"__torma_o\", "
      "count(*) AS \"__torma_m\" FROM {} GROUP BY ALL) AS \"__torma_g\", range(1, \"__torma_m\" + 1) AS "
      "\"__torma_r\"(\"__torma_n\") WHERE (hash(\"__torma_h\", \"__torma_n\") >> 11) < {} "
      "ORDER BY \"__torma_o\", \"__torma_n\"",
      hashed, threshold);
  Block b;
  b.select = "* EXCLUDE (\"__torma_h\", \"__torma_n\", \"__torma_o\")";
  b.from = "(" + ranked + ") AS " + quote_identifier(alias);
  b.passthrough = true;
  DataFrame df = derived(std::move(b));
  df.schema_ = schema_;
  // Keep further filters outside: the hash must see the rows as they were.
  Block outer;
  outer.from = df.as_from_item(alias);
  DataFrame result = df.derived(std::move(outer));
  result.schema_ = schema_;
  return result;
}

std::int64_t DataFrame::count() const {
  // A table's own rows were counted when it was made (and tables are never changed after):
  // counting them again binds every column of a wide table.
  if (const detail::Relation* table = plain_table(); table && table->rows) return *table->rows;
  std::lock_guard lock(state_->mutex);
  QueryResult r = state_->query("SELECT count(*) FROM (" + sql() + ") AS \"__torma_c\"", origin_);
  return duckdb_value_int64(r.get(), 0, 0);
}

std::vector<std::string> DataFrame::columns() const { return schema().names(); }

const StructType& DataFrame::schema() const {
  if (!schema_) {
    // Every public constructor fills it; kept for frames assembled internally.
    schema_ = state_->describe(sql(), sql());
  }
  return *schema_;
}

const detail::Relation* DataFrame::plain_table() const {
  return base_scan_ && block_is_plain() && deps_.size() == 1 && deps_[0]->is_table ? deps_[0].get() : nullptr;
}

DataFrame DataFrame::cache() const {
  if (schema_ && schema_->fields.empty()) return *this;
  if (plain_table()) return *this;
  // A table holds its rows itself: it needs none of the relations it was computed from.
  std::lock_guard lock(state_->mutex);
  const detail::WideStatement wide(*state_, schema_ ? schema_->fields.size() : 0);
  auto rel = state_->create_relation(true, sql(), {}, origin_.empty() ? sql() : origin_);
  DataFrame df = make(state_, fmt::format("{} AS {}", quote_identifier(rel->name), quote_identifier(own_alias())),
                      qualifier_, {rel});
  df.schema_ = schema_;
  df.origin_ = origin_;
  return df;
}

QueryResult DataFrame::stream(const std::string& text) const {
  PreparedStatement statement = prepare_statement(state_->connection.get(), text, origin_);
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(statement.get(), &pending) == DuckDBError) {
    const char* message = pending ? duckdb_pending_error(pending) : nullptr;
    const std::string error = message ? message : "cannot start the query";
    duckdb_destroy_pending(&pending);
    throw SQLError(error, origin_, text);
  }
  QueryResult result;
  const duckdb_state state = duckdb_execute_pending(pending, result.fill());
  duckdb_destroy_pending(&pending);
  if (state == DuckDBError) {
    const char* message = duckdb_result_error(result.get());
    throw SQLError(message ? message : "unknown error", origin_, text);
  }
  return result;
}

std::int64_t DataFrame::for_each_batch(std::size_t rows, const std::function<void(const Frame&)>& use) const {
  if (schema_ && schema_->fields.empty()) return 0;
  std::lock_guard lock(state_->mutex);
  state_->flush_drops();
  const std::string text = sql();
  const detail::WideStatement wide(*state_, schema_ ? schema_->fields.size() : 0);
  QueryResult result = stream(text);
  try {
    return static_cast<std::int64_t>(frames_from_duckdb_result(result.get(), rows, use));
  } catch (const SQLError& e) {
    throw SQLError(e.engine_message(), origin_, text);
  }
}

Frame DataFrame::collect() const {
  // The engine has no relation without columns: such a frame (what a statement answers) is
  // empty by construction.
  if (schema_ && schema_->fields.empty()) return Frame();
  std::lock_guard lock(state_->mutex);
  const detail::WideStatement wide(*state_, schema_ ? schema_->fields.size() : 0);
  QueryResult r = state_->query(sql(), origin_);
  return frame_from_duckdb_result(r.get());
}

}  // namespace torma::engine
