#include "torma/engine/sql_context.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/common/phase_times.h"
#include "torma/common/pyjson.h"
#include "torma/common/pynum.h"
#include "torma/common/strings.h"
#include "torma/engine/context_state.h"
#include "torma/engine/csv_reading.h"
#include "torma/engine/frame.h"
#include "torma/engine/frame_duckdb.h"
#include "torma/engine/translator.h"
#include "torma/engine/vector_access.h"

namespace torma::engine {
namespace detail {

std::string view_key(std::string_view name) { return torma::common::ascii_lower(name); }

Relation::~Relation() {
  if (auto s = state.lock()) {
    std::lock_guard lock(s->drop_mutex);
    s->pending_drops.emplace_back(name, is_table);
  }
}

ContextState::ContextState(std::shared_ptr<Session> s) : session(std::move(s)), connection(session->connect()) {}

ContextState::~ContextState() {
  // A sniff still running holds a connection of the session.
  for (auto& [query, sniff] : sniffs) sniff.wait();
  sniffs.clear();
  views.clear();
  disable_optimizer.reset();
  enable_optimizer.reset();
  // Temp objects go with the connection.
  connection.reset();
}

void ContextState::flush_drops() {
  std::vector<std::pair<std::string, bool>> drops;
  {
    std::lock_guard lock(drop_mutex);
    drops.swap(pending_drops);
  }
  for (const auto& [name, table] : drops) {
    const std::string sql = fmt::format("DROP {} IF EXISTS {}", table ? "TABLE" : "VIEW", quote_identifier(name));
    try {
      run_statement(connection.get(), sql);
    } catch (const SQLError&) {
      // Best effort: the connection drops them at the end anyway.
    }
  }
}

QueryResult ContextState::query(const std::string& sql, std::string_view spark_text) {
  flush_drops();
  return run_statement(connection.get(), sql, spark_text);
}

void ContextState::execute(const std::string& sql, std::string_view spark_text) {
  std::lock_guard lock(mutex);
  query(sql, spark_text);
}

namespace {

// DuckDB's C API hands out a prepared statement's column type by copying the types of all its
// columns, so asking for them one by one costs time quadratic in the columns (about 1.6 s for
// 10,000). Beyond this many columns the types come from DESCRIBE, one more bind that gives them
// all; below, that bind costs more than the copies.
constexpr idx_t kColumnsDescribedByText = 256;

// The columns of a query as DESCRIBE gives them, each distinct type text read back into a type
// once; null when DESCRIBE does not take the statement.
std::shared_ptr<StructType> described_columns(duckdb_connection connection, const std::string& sql,
                                              std::map<std::string, DataType>& types) {
  PreparedStatement prepared;
  if (duckdb_prepare(connection, ("DESCRIBE " + sql).c_str(), prepared.fill()) == DuckDBError) return nullptr;
  QueryResult result;
  if (duckdb_execute_prepared(prepared.get(), result.fill()) == DuckDBError) return nullptr;
  auto schema = std::make_shared<StructType>();
  schema->fields.reserve(duckdb_row_count(result.get()));
  while (const DataChunk chunk{duckdb_fetch_chunk(*result.get())}) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk.get());
    auto* names = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk.get(), 0)));
    auto* texts = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk.get(), 1)));
    for (idx_t row = 0; row < rows; ++row) {
      const std::string text(text_at(texts, row));
      auto known = types.find(text);
      if (known == types.end()) {
        PreparedStatement probe;
        if (duckdb_prepare(connection, ("SELECT CAST(NULL AS " + text + ")").c_str(), probe.fill()) == DuckDBError) {
          return nullptr;
        }
        duckdb_logical_type t = duckdb_prepared_statement_column_logical_type(probe.get(), 0);
        known = types.emplace(text, data_type_from_duckdb(t)).first;
        duckdb_destroy_logical_type(&t);
      }
      schema->fields.push_back(StructField{std::string(text_at(names, row)), known->second, true});
    }
  }
  return schema;
}

}  // namespace

std::shared_ptr<const StructType> ContextState::describe(const std::string& sql, std::string_view spark_text,
                                                        duckdb_statement_type* type) {
  std::lock_guard lock(mutex);
  flush_drops();
  // The columns come from binding alone: the optimiser keeps every column's name and type, and
  // on a long query it costs several times the binding, paid again when the query runs.
  set_optimizer(false);
  struct OptimizerBack {
    ContextState& state;
    ~OptimizerBack() {
      try {
        state.set_optimizer(true);
      } catch (const SQLError&) {
        // A connection that cannot take a pragma cannot run the query either.
      }
    }
  } optimizer_back{*this};
  const PreparedStatement prepared = prepare_statement(connection.get(), sql, spark_text);
  const duckdb_prepared_statement stmt = prepared.get();
  const duckdb_statement_type kind = duckdb_prepared_statement_type(stmt);
  if (type) *type = kind;
  const idx_t n = duckdb_prepared_statement_column_count(stmt);
  if (n > kColumnsDescribedByText && kind == DUCKDB_STATEMENT_TYPE_SELECT) {
    auto schema = described_columns(connection.get(), sql, described_types);
    if (schema && schema->fields.size() == n) return schema;
  }
  auto schema = std::make_shared<StructType>();
  schema->fields.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    // The name is a copy the caller frees.
    char* name = const_cast<char*>(duckdb_prepared_statement_column_name(stmt, i));
    duckdb_logical_type t = duckdb_prepared_statement_column_logical_type(stmt, i);
    schema->fields.push_back(StructField{name ? name : "", data_type_from_duckdb(t), true});
    duckdb_free(name);
    duckdb_destroy_logical_type(&t);
  }
  return schema;
}

std::shared_ptr<const StructType> ContextState::describe_table(const std::string& table, std::string_view spark_text) {
  // The catalog holds the names and an appender the types: no statement is parsed, bound or
  // planned, where describing "SELECT * FROM <table>" costs a wide table about a millisecond.
  duckdb_table_description description = nullptr;
  struct DescriptionGone {
    duckdb_table_description& d;
    ~DescriptionGone() { duckdb_table_description_destroy(&d); }
  } description_gone{description};
  Appender appender;
  if (duckdb_table_description_create_ext(connection.get(), "temp", "main", table.c_str(), &description) ==
          DuckDBError ||
      duckdb_appender_create_ext(connection.get(), "temp", "main", table.c_str(), appender.fill()) == DuckDBError) {
    const char* message = description ? duckdb_table_description_error(description) : nullptr;
    if (!message && appender.get()) message = duckdb_appender_error(appender.get());
    throw SQLError(message ? message : "cannot describe the table " + table, std::string(spark_text));
  }
  auto schema = std::make_shared<StructType>();
  const idx_t n = duckdb_appender_column_count(appender.get());
  schema->fields.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    char* name = duckdb_table_description_get_column_name(description, i);
    duckdb_logical_type t = duckdb_appender_column_type(appender.get(), i);
    schema->fields.push_back(StructField{name ? name : "", data_type_from_duckdb(t), true});
    duckdb_free(name);
    duckdb_destroy_logical_type(&t);
  }
  return schema;
}

// The two pragmas are prepared once: run as text, each would be parsed and bound again on every
// description, which costs more than the pragma itself.
void ContextState::set_optimizer(bool on) {
  PreparedStatement& pragma = on ? enable_optimizer : disable_optimizer;
  if (!pragma.get()) pragma = prepare_statement(connection.get(), on ? "PRAGMA enable_optimizer" : "PRAGMA disable_optimizer");
  run_prepared(pragma);
}

WideStatement::WideStatement(ContextState& state, std::size_t columns) {
  if (columns <= kWideStatementColumns) return;
  run_statement(state.connection.get(), "SET disabled_optimizers = 'compressed_materialization'");
  state_ = &state;
}

WideStatement::~WideStatement() {
  if (!state_) return;
  try {
    run_statement(state_->connection.get(), "RESET disabled_optimizers");
  } catch (const SQLError&) {
    // A connection that cannot take a setting cannot run the next statement either.
  }
}

std::string ContextState::next_relation_name() { return std::string(kInternalPrefix) + std::to_string(++counter); }

std::shared_ptr<Relation> ContextState::create_relation(bool table, const std::string& body,
                                                        std::vector<std::shared_ptr<Relation>> deps,
                                                        std::string_view spark_text) {
  std::lock_guard lock(mutex);
  auto rel = std::make_shared<Relation>();
  rel->name = next_relation_name();
  rel->is_table = table;
  if (!table) {
    for (const auto& d : deps) rel->depth = std::max(rel->depth, d->depth + 1);
  }
  rel->deps = table ? std::vector<std::shared_ptr<Relation>>{} : std::move(deps);
  QueryResult result = query(
      fmt::format("CREATE TEMP {} {} AS {}", table ? "TABLE" : "VIEW", quote_identifier(rel->name), body), spark_text);
  // CREATE TABLE ... AS answers with the number of rows it stored.
  if (table && duckdb_column_count(result.get()) == 1) rel->rows = duckdb_value_int64(result.get(), 0, 0);
  rel->state = weak_from_this();  // only now: a failed CREATE leaves nothing to drop
  return rel;
}

}  // namespace detail

namespace {

using detail::ContextState;
using detail::ViewEntry;

std::string check_view_name(std::string_view raw) {
  std::string name = unquote_spark_identifier(raw);
  if (name.empty()) throw torma::common::ValueError("A view name must not be empty");
  if (detail::view_key(name).starts_with(detail::kInternalPrefix)) {
    throw torma::common::ValueError(fmt::format("View names beginning with {} are reserved: {}",
                                                detail::kInternalPrefix, name));
  }
  return name;
}

// The registered view of that (unquoted) name; caller holds the state's mutex.
ViewEntry& find_view(ContextState& state, const std::string& name) {
  const auto it = state.views.find(detail::view_key(name));
  if (it == state.views.end()) throw SQLError(fmt::format("Table or view not found: {}", name), name);
  return it->second;
}

// The relation a frame stands for (a view, or a table beyond the view depth limit).
std::shared_ptr<detail::Relation> relation_of(ContextState& state, const std::string& sql,
                                              std::vector<std::shared_ptr<detail::Relation>> deps) {
  int depth = 0;
  for (const auto& d : deps) depth = std::max(depth, d->depth + 1);
  return state.create_relation(depth > detail::kMaxViewDepth, sql, std::move(deps), sql);
}

// A cached view reads its plan again (caller holds the state's mutex).
void uncache(ContextState& state, ViewEntry& e) {
  if (!e.cached) return;
  if (!e.plan) e.plan = relation_of(state, e.plan_sql, e.plan_deps);
  e.current = std::move(e.plan);
  e.plan_sql.clear();
  e.plan_deps.clear();
  e.cached = false;
}

bool has_glob(const std::string& path) { return path.find_first_of("*?[") != std::string::npos; }

// The messages name the file; a path is no Spark SQL text, so none is attached to the error.
void check_readable(const std::string& path) {
  if (has_glob(path)) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw SQLError(fmt::format("Path does not exist: {}", path), "");
  }
  if (std::filesystem::is_directory(path, ec)) {
    throw SQLError(fmt::format("Path is a directory, not a file: {}", path), "");
  }
}

std::string temp_path_for(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  return (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++)))
      .string();
}

// The read_csv options that keep DuckDB's date inference to what Spark's reader infers (ISO
// dates and timestamps only; see csv_reading.h), from a sniff of the file's sample.
// `options` are the read_csv options after the path. A glob is sniffed in its first file, as
// DuckDB's reader takes the first file's formats for all of them.
template <class Collect>
std::string spark_date_inference(const std::string& path, const std::string& options, const Collect& collect) {
  std::string file = path;
  if (has_glob(path)) {
    const Frame first = collect("SELECT file FROM glob(" + quote_literal(path) + ") ORDER BY file LIMIT 1");
    if (first.num_rows() == 0) return "";
    file = first.column(0).at(0).as_string();
  }
  const Frame sniffed =
      collect("SELECT DateFormat, TimestampFormat FROM sniff_csv(" + quote_literal(file) + options + ")");
  if (sniffed.num_rows() == 0) return "";
  const auto format = [&](std::size_t c) {
    const Series& column = sniffed.column(c);
    return column.is_missing(0) ? std::nullopt : std::optional(column.at(0).as_string());
  };
  return csv::iso_only_date_options(format(0), format(1));
}

SQLError read_failure(const char* kind, const std::string& path, const SQLError& e) {
  return SQLError(fmt::format("Cannot read {} file {}: {}", kind, path, e.engine_message()), "", e.engine_sql());
}

// The options of read_csv after the path that every read of a file with `options` gives.
std::string csv_format(const CsvReadOptions& options) {
  auto ch = [](char c) { return quote_literal(std::string(1, c)); };
  return fmt::format("delim = {}, quote = {}, escape = {}, nullstr = {}", ch(options.delimiter), ch(options.quote),
                     ch(options.escape), quote_literal(options.null_value));
}

std::string csv_args(const std::string& path, const CsvReadOptions& options) {
  return fmt::format("{}, header = {}, {}", quote_literal(path), options.header ? "true" : "false",
                     csv_format(options));
}

// Whether read_csv begins with one sniff of the file itself.
bool sniffs_once(const std::string& path, const CsvReadOptions& options) {
  return options.infer_schema && options.schema.empty() && !has_glob(path);
}

}  // namespace

SQLContext::SQLContext() : SQLContext(Session::create()) {}

SQLContext::SQLContext(std::shared_ptr<Session> session)
    : state_(std::make_shared<ContextState>(std::move(session))) {}

SQLContext SQLContext::new_session() const { return SQLContext(state_->session); }

const std::shared_ptr<Session>& SQLContext::session() const { return state_->session; }

namespace {

// With TORMA_SPARK_SQL_LOG naming a file, every statement that sql() ran is appended to it, one
// JSON text a line: the record of what the system asked Spark to run (the test suite checks
// every such statement against a Spark SQL grammar).
void record_statement(std::string_view spark_sql) {
  static const char* const path = std::getenv("TORMA_SPARK_SQL_LOG");
  if (!path || !*path) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << common::pyjson::dumps(std::string(spark_sql)) << '\n';
}

}  // namespace

DataFrame SQLContext::sql(std::string_view spark_sql) const {
  std::optional<torma::common::PhaseTimer> translating(std::in_place, "engine: reading and translating statements");
  ReadStatement read = read_spark_statement(spark_sql);
  translating.reset();
  const SparkStatement& statement = read.statement;
  if (statement.kind == SparkStatement::Kind::Query) {
    DataFrame frame = query(spark_sql, std::move(read.translation));
    record_statement(spark_sql);
    return frame;
  }
  // The statement's errors name the whole statement, whichever step failed.
  auto rethrow = [&](const torma::common::Error& e) -> void {
    if (const auto* sql_error = dynamic_cast<const SQLError*>(&e)) {
      throw SQLError(sql_error->engine_message(), std::string(spark_sql), sql_error->engine_sql());
    }
    throw SQLError(e.message(), std::string(spark_sql));
  };
  try {
    std::lock_guard lock(state_->mutex);  // one step for other threads (IF EXISTS included)
    if (statement.kind == SparkStatement::Kind::CacheTable) {
      if (statement.query.empty()) {
        cache_table(spark_quote_identifier(statement.table));
      } else {
        cache_query(check_view_name(spark_quote_identifier(statement.table)), statement.query, spark_sql);
      }
    } else if (!statement.if_exists || table_exists(spark_quote_identifier(statement.table))) {
      uncache_table(spark_quote_identifier(statement.table));
    }
  } catch (const torma::common::Error& e) {
    rethrow(e);
  }
  record_statement(spark_sql);
  // Spark answers these statements with an empty frame.
  DataFrame df;
  df.state_ = state_;
  df.raw_sql_ = "SELECT NULL AS \"__torma_none\" WHERE false";
  df.schema_ = std::make_shared<StructType>();
  df.origin_ = std::string(spark_sql);
  return df;
}

std::shared_ptr<detail::Relation> SQLContext::into_table(std::string_view spark_query, DataFrame& frame,
                                                         const std::string& name, const char* phase) const {
  std::lock_guard lock(state_->mutex);
  // The table straight from the query, and its columns from the table: describing the query
  // first would bind it once more for nothing (binding a long query costs about as much as
  // running it on a few rows).
  std::shared_ptr<detail::Relation> table;
  try {
    const torma::common::PhaseTimer timer(phase);
    table = state_->create_relation(true, frame.sql(), {}, name);
  } catch (const SQLError&) {
    // The error a query that cannot be made a table gives is the one its description gives (a
    // text that is no query, a name that does not bind); otherwise it failed while running.
    (void)query(spark_query);
    throw;
  }
  frame.schema_ = state_->describe_table(table->name, spark_query);
  return table;
}

DataFrame SQLContext::sql_into_table(std::string_view spark_query) const {
  std::optional<torma::common::PhaseTimer> translating(std::in_place, "engine: reading and translating statements");
  ReadStatement read = read_spark_statement(spark_query);
  translating.reset();
  if (read.statement.kind != SparkStatement::Kind::Query) return sql(spark_query);
  std::lock_guard lock(state_->mutex);
  DataFrame frame = bound_query(spark_query, std::move(read.translation));
  const auto table = into_table(spark_query, frame, std::string(spark_query), "engine: running the result into a table");
  record_statement(spark_query);
  DataFrame df = DataFrame::make(state_, quote_identifier(table->name) + " AS \"__torma_q\"", "", {table});
  df.schema_ = frame.schema_;
  df.origin_ = std::string(spark_query);
  return df;
}

Frame SQLContext::collect_sql(std::string_view spark_query) const {
  std::optional<torma::common::PhaseTimer> translating(std::in_place, "engine: reading and translating statements");
  ReadStatement read = read_spark_statement(spark_query);
  translating.reset();
  if (read.statement.kind != SparkStatement::Kind::Query) {
    sql(spark_query);
    return Frame();
  }
  std::lock_guard lock(state_->mutex);
  const DataFrame frame = bound_query(spark_query, std::move(read.translation));
  Frame rows;
  {
    const torma::common::PhaseTimer timer("engine: collecting the result");
    state_->flush_drops();
    const std::string text = frame.sql();
    QueryResult result = frame.stream(text);
    try {
      rows = frame_from_duckdb_result(result.get());
    } catch (const SQLError& e) {
      throw SQLError(e.engine_message(), std::string(spark_query), text);
    }
  }
  record_statement(spark_query);
  return rows;
}

void SQLContext::cache_query(const std::string& name, std::string_view query_text, std::string_view statement) const {
  // Nobody sees the view before it is cached.
  std::lock_guard lock(state_->mutex);
  if (state_->views.contains(detail::view_key(name))) {
    throw SQLError(fmt::format("Temporary view '{}' already exists", name), std::string(statement));
  }
  std::optional<torma::common::PhaseTimer> translating(std::in_place, "engine: reading and translating statements");
  Translation translation = translate_spark_sql(query_text);
  translating.reset();
  DataFrame frame = bound_query(query_text, std::move(translation));
  auto table = into_table(query_text, frame, name, "engine: creating the cached tables");
  ViewEntry entry{name, std::move(table), nullptr, frame.schema_, true, frame.sql(), frame.deps_};
  state_->views[detail::view_key(name)] = std::move(entry);
}

DataFrame SQLContext::query(std::string_view spark_sql) const {
  std::optional<torma::common::PhaseTimer> translating(std::in_place, "engine: reading and translating statements");
  Translation translation = translate_spark_sql(spark_sql);
  translating.reset();
  return query(spark_sql, std::move(translation));
}

DataFrame SQLContext::bound_query(std::string_view spark_sql, Translation t) const {
  std::lock_guard lock(state_->mutex);
  if (t.ranks_in_partitions) {
    // A window over a view of thousands of columns ranks in one order (see TranslationOptions).
    const bool wide = std::any_of(t.identifiers.begin(), t.identifiers.end(), [&](const std::string& id) {
      const auto view = state_->views.find(detail::view_key(id));
      return view != state_->views.end() && view->second.schema &&
             view->second.schema->fields.size() > detail::kWideWindowColumns;
    });
    if (wide) {
      const torma::common::PhaseTimer timer("engine: reading and translating statements");
      t = translate_spark_sql(spark_sql, {.ranks_in_one_order = true});
    }
  }
  // Bind every view the text may name to its relation of this moment. A table name in a FROM or
  // JOIN clause becomes the relation under the name's alias; any other place the view may be
  // named gets a CTE of the view's name, which shadows nothing else. (Binding a CTE over a star
  // costs DuckDB time quadratic in the columns, even when unused.)
  std::unordered_set<std::string> mentioned;
  for (const auto& id : t.identifiers) mentioned.insert(detail::view_key(id));
  std::unordered_set<std::string> elsewhere;
  for (const auto& id : t.other_identifiers) elsewhere.insert(detail::view_key(id));
  std::string bindings;
  std::vector<std::shared_ptr<detail::Relation>> deps;
  for (const auto& [key, entry] : state_->views) {
    if (!mentioned.contains(key)) continue;
    deps.push_back(entry.current);
    if (!elsewhere.contains(key)) continue;
    if (!bindings.empty()) bindings += ", ";
    bindings += fmt::format("{} AS NOT MATERIALIZED (SELECT * FROM {})", quote_identifier(entry.name),
                            quote_identifier(entry.current->name));
  }
  std::string body;
  std::size_t copied = 0;
  for (const auto& name : t.table_names) {
    const auto view = state_->views.find(detail::view_key(name.name));
    if (view == state_->views.end()) continue;
    body.append(t.sql, copied, name.begin - copied);
    body += quote_identifier(view->second.current->name);
    if (!name.aliased) body += " AS " + quote_identifier(name.name);
    copied = name.end;
  }
  if (copied > 0) {
    body.append(t.sql, copied);
  } else {
    body = std::move(t.sql);
  }
  std::string sql;
  if (bindings.empty()) {
    sql = std::move(body);
  } else if (t.starts_with_with) {
    sql = fmt::format("WITH {} SELECT * FROM ({}) AS \"__torma_q\"", bindings, body);
  } else {
    sql = fmt::format("WITH {} {}", bindings, body);
  }
  DataFrame df;
  df.state_ = state_;
  df.raw_sql_ = std::move(sql);
  df.deps_ = std::move(deps);
  df.origin_ = std::string(spark_sql);
  return df;
}

DataFrame SQLContext::query(std::string_view spark_sql, Translation t) const {
  std::lock_guard lock(state_->mutex);
  DataFrame df = bound_query(spark_sql, std::move(t));
  // Only queries: anything else would change the database behind the views' backs.
  duckdb_statement_type type = DUCKDB_STATEMENT_TYPE_INVALID;
  {
    const torma::common::PhaseTimer timer("engine: describing queries (binding)");
    df.schema_ = state_->describe(df.raw_sql_, spark_sql, &type);
  }
  if (type != DUCKDB_STATEMENT_TYPE_SELECT) {
    throw SQLError("Only queries can be run through sql()", std::string(spark_sql), df.raw_sql_);
  }
  return df;
}

DataFrame SQLContext::table(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  const ViewEntry& e = find_view(*state_, plain);
  DataFrame df = DataFrame::make(state_, fmt::format("{} AS {}", quote_identifier(e.current->name), quote_identifier(e.name)),
                                 e.name, {e.current});
  df.schema_ = e.schema;
  df.origin_ = e.name;
  return df;
}

void SQLContext::create_or_replace_temp_view(std::string_view name, const DataFrame& frame) const {
  const std::string plain = check_view_name(name);
  if (frame.state_ != state_) throw torma::common::ValueError("The frame belongs to another SQL context");
  std::shared_ptr<detail::Relation> rel;
  if (frame.base_scan_ && frame.block_is_plain()) {
    rel = frame.deps_[0];  // the frame is that relation unchanged: no new object needed
  } else {
    rel = relation_of(*state_, frame.sql(), frame.deps_);
  }
  std::lock_guard lock(state_->mutex);
  ViewEntry entry{plain, std::move(rel), nullptr, frame.schema_, false, {}, {}};
  if (!entry.schema) entry.schema = std::make_shared<StructType>(frame.schema());
  state_->views[detail::view_key(plain)] = std::move(entry);
}

bool SQLContext::drop_temp_view(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  return state_->views.erase(detail::view_key(plain)) > 0;
}

bool SQLContext::table_exists(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  return state_->views.contains(detail::view_key(plain));
}

std::vector<std::string> SQLContext::table_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  names.reserve(state_->views.size());
  for (const auto& [key, entry] : state_->views) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

void SQLContext::cache_table(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  ViewEntry& e = find_view(*state_, plain);
  if (e.cached) return;
  auto table = state_->create_relation(true, "SELECT * FROM " + quote_identifier(e.current->name), {}, plain);
  e.plan = std::move(e.current);
  e.current = std::move(table);
  e.cached = true;
}

void SQLContext::uncache_table(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  uncache(*state_, find_view(*state_, plain));
}

bool SQLContext::is_cached(std::string_view name) const {
  const std::string plain = unquote_spark_identifier(name);
  std::lock_guard lock(state_->mutex);
  const auto it = state_->views.find(detail::view_key(plain));
  return it != state_->views.end() && it->second.cached;
}

void SQLContext::clear_cache() const {
  std::lock_guard lock(state_->mutex);
  for (auto& [key, e] : state_->views) uncache(*state_, e);
}

DataFrame SQLContext::read_csv(const std::string& path, const CsvReadOptions& options) const {
  check_readable(path);
  const std::string where =
      options.table.empty() ? "CSV file " + path : fmt::format("table {} (CSV file {})", options.table, path);
  std::error_code ec;
  if (!has_glob(path) && std::filesystem::file_size(path, ec) == 0 && !ec) {
    throw SQLError(fmt::format("{} is empty: it has no header and no rows", where), "");
  }
  const std::string format = csv_format(options);
  // Failures the user can act on, said plainly; DuckDB's own hints name reader options that
  // this product does not expose.
  const auto explained = [&](auto&& reading) {
    try {
      return reading();
    } catch (const SQLError& e) {
      if (csv::is_invalid_unicode(e.engine_message())) {
        const auto line = csv::error_line(e.engine_message());
        throw SQLError(fmt::format("{} is not UTF-8 text{}: save it with the UTF-8 encoding", where,
                                   line ? fmt::format(" (line {})", *line) : std::string()),
                       "");
      }
      // DuckDB's line numbers for a row of another shape are those of its buffers: the file
      // itself says where the row is.
      if (csv::is_structure_error(e.engine_message())) {
        if (const auto problem = csv::find_ragged_row(path, options.delimiter, options.quote, options.escape))
          throw SQLError(fmt::format("{} cannot be read: {}", where, *problem), "");
      }
      throw;
    }
  };
  const auto read = [&](const std::string& body) { return explained([&] { return read_file(body, path, "CSV"); }); };
  // A read whose few rows are looked at once needs no table of its own.
  const auto collect = [&](const std::string& body) {
    return explained([&] { return collect_file(body, path, "CSV"); });
  };
  std::vector<std::optional<std::string>> names;  // the header as written, when there is one
  // The header as written: DuckDB would rename duplicate names and name empty ones.
  const auto take_names = [&](std::vector<std::optional<std::string>> header) {
    names = std::move(header);
    // A given schema names the columns itself.
    if (const auto problem = csv::header_problem(names, where); problem && options.schema.empty()) {
      throw SQLError(*problem, "");
    }
  };
  const auto take_header = [&](const std::string& body) {
    const Frame header = collect(body);
    if (header.num_rows() == 0) {
      throw SQLError(fmt::format("{} is empty: it has no header and no rows", where), "");
    }
    std::vector<std::optional<std::string>> cells;
    for (std::size_t c = 0; c < header.num_columns(); ++c) {
      const Series& column = header.column(c);
      cells.push_back(column.is_missing(0) ? std::nullopt : std::optional(column.at(0).as_string()));
    }
    take_names(std::move(cells));
  };
  const std::string sniffing_header_read = fmt::format(
      "SELECT * FROM read_csv({}, header = false, all_varchar = true, {}) LIMIT 1", quote_literal(path), format);
  std::string args = csv_args(path, options);
  // A single file whose types are inferred is sniffed once: every read below names its columns
  // and dialect (auto_detect off), where each read_csv would otherwise sniff the file again,
  // which costs more than reading a small file. A glob, and a file whose sniff skips lines or
  // finds comments, is read by DuckDB's own detection each time.
  std::optional<csv::Sniff> sniffed;
  if (sniffs_once(path, options)) {
    try {
      const std::string query = csv::sniff_query(args);
      std::optional<std::shared_future<Frame>> started;
      {
        std::lock_guard lock(state_->sniff_mutex);
        if (const auto it = state_->sniffs.find(query); it != state_->sniffs.end()) {
          started = std::move(it->second);
          state_->sniffs.erase(it);
        }
      }
      sniffed = csv::sniff_of(started ? explained([&] {
        try {
          return started->get();
        } catch (const SQLError& e) {
          throw read_failure("CSV", path, e);
        }
      })
                                      : collect(query));
    } catch (const SQLError&) {
      // The header is judged first, as when the file is read without this sniff.
      if (options.header) take_header(sniffing_header_read);
      throw;
    }
  }
  if (options.header) {
    bool taken = false;
    if (sniffed) {
      if (auto plain = csv::plain_header(path, options.delimiter, options.quote, options.escape, options.null_value,
                                         sniffed->columns.size())) {
        take_names(std::move(*plain));
        taken = true;
      }
    }
    if (sniffed && !taken) {
      try {
        take_header("SELECT * FROM " + csv::text_read(quote_literal(path), format, *sniffed) + " LIMIT 1");
        taken = true;
      } catch (const SQLError&) {
        // Judged by the reading that detects the file's shape itself, which says what is wrong.
      }
    }
    if (!taken) take_header(sniffing_header_read);
  }
  // DuckDB trims the names it reads from a header (" amount " becomes "amount"); a column
  // keeps the name written there, which is the name the user's declarations give it.
  const auto keep_written_names = [&] {
    if (!sniffed || !options.header || names.size() != sniffed->columns.size()) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i]) sniffed->columns[i].first = *names[i];
    }
  };
  keep_written_names();
  if (!options.schema.empty()) {
    std::string columns;
    for (const auto& [column, type] : options.schema) {
      if (!columns.empty()) columns += ", ";
      columns += quote_literal(column) + ": " + quote_literal(duckdb_type_for_spark(type));
    }
    return read("SELECT * FROM read_csv(" + args + ", auto_detect = false, columns = {" + columns + "})");
  }
  if (!options.infer_schema) return read("SELECT * FROM read_csv(" + args + ", all_varchar = true)");
  if (sniffed) {
    const std::string iso = csv::iso_only_date_options(sniffed->date_format, sniffed->timestamp_format);
    if (!iso.empty()) {
      // The non-ISO formats pinned to ISO change the types the sniffer gives.
      args += iso;
      sniffed = csv::sniff_of(collect(csv::sniff_query(args)));
      keep_written_names();
    }
  } else {
    args += spark_date_inference(path, args.substr(quote_literal(path).size()), collect);
    // DuckDB's own detection trims the header's names as well: where that changes one, the
    // header's own are given.
    const bool trimmed = std::any_of(names.begin(), names.end(), [](const std::optional<std::string>& name) {
      const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
      return name && !name->empty() && (blank(name->front()) || blank(name->back()));
    });
    const bool complete = std::all_of(names.begin(), names.end(), [](const auto& name) { return name.has_value(); });
    if (options.header && trimmed && complete) {
      std::vector<std::string> quoted;
      for (const auto& name : names) quoted.push_back(quote_literal(*name));
      args += ", names = [" + common::join_texts(quoted, ", ") + "]";
    }
  }
  // The read_csv call with `types` overriding the sniffed types.
  const auto source = [&](const std::vector<std::pair<std::string, std::string>>& types) {
    if (sniffed) {
      if (auto explicit_read = csv::explicit_read(args, *sniffed, types)) return *explicit_read;
    }
    std::string entries;
    for (const auto& [column, type] : types) {
      entries += (entries.empty() ? "" : ", ") + quote_literal(column) + ": " + quote_literal(type);
    }
    return "read_csv(" + args + (entries.empty() ? "" : ", types = {" + entries + "}") + ")";
  };
  // The columns of a read with `types`, each read described once: binding a read of thousands of
  // columns costs a good part of a second, and the declared numbers and the integers read as
  // text ask for the same read's columns.
  std::map<std::string, std::shared_ptr<const StructType>> descriptions;
  const auto describe_source = [&](const std::vector<std::pair<std::string, std::string>>& types) {
    const std::string query = "SELECT * FROM " + source(types);
    if (const auto it = descriptions.find(query); it != descriptions.end()) return it->second;
    std::lock_guard lock(state_->mutex);
    return descriptions[query] = state_->describe(query, path);
  };
  // Inferred types hold every value: a column whose sniffed type a later value does not fit
  // is read again with the type that holds both (see csv_reading.h). Each retry widens one
  // column one step (to DOUBLE, then VARCHAR), so the number of reads stays bounded.
  // Declared categories and texts keep their text: DuckDB would guess booleans, numbers and
  // dates for them ("yes"/"no" as false/true, "007" as 7).
  std::vector<std::pair<std::string, std::string>> widened = csv::text_type_overrides(names, options.text_columns);
  // Declared numbers are read as numbers or as text, never as the reader's boolean or date:
  // "yes" is no number, and their declaration reads the text as numbers or as missing.
  if (!options.number_columns.empty()) {
    std::set<std::string> declared;
    for (const auto& column : options.number_columns) declared.insert(common::ascii_lower(column));
    std::shared_ptr<const StructType> described;
    try {
      described = describe_source(widened);
    } catch (const SQLError&) {
      // The read below meets the same problem and says what it is.
    }
    for (const StructField& field : described ? described->fields : std::vector<StructField>{}) {
      const duckdb_type id = field.data_type.id;
      const bool number = is_integer_type(id) || id == DUCKDB_TYPE_DOUBLE || id == DUCKDB_TYPE_FLOAT ||
                          id == DUCKDB_TYPE_DECIMAL || id == DUCKDB_TYPE_VARCHAR;
      if (!number && declared.contains(common::ascii_lower(field.name))) widened.emplace_back(field.name, "VARCHAR");
    }
  }
  struct WidenFirst {
    SQLError failure;
  };
  // The check below reads the file a second time, as text. Where the integer columns hold plain
  // integers only (digits, a "-" at most), which is the common case, one read does: they are
  // read as text and converted by a function that fails the read at the first value written
  // otherwise, giving the table the read below would. Any failure (such a value, a conversion
  // failure elsewhere), a date column of a glob or of a type the cast below does not give, and
  // an integer type other than the sniffer's BIGINT take the way below, as if this had not been
  // tried. Date and timestamp columns of a sniffed file are read so too: as text, refused by the
  // same ISO test as the check below, then converted as the reader converts them (DuckDB's cast,
  // or the format the reader was given).
  bool plain_integers = true;  // until a value written otherwise is met
  bool iso_dates = true;       // until a date or timestamp written otherwise is met
  const auto date_format = [&](const char* option, const std::optional<std::string>& sniffed_format) {
    return args.find(fmt::format(", {} = ", option)) != std::string::npos
               ? std::optional<std::string>(option == std::string("dateformat") ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S")
               : sniffed_format;
  };
  // The conversion of the text `text_sql` the reader gives a column of type `id`; nothing when
  // the cast and the reader may differ.
  const auto checked_date = [&](duckdb_type id, const std::string& text_sql) -> std::optional<std::string> {
    if (!sniffed || !iso_dates) return std::nullopt;
    const std::string checked =
        fmt::format("CASE WHEN {} THEN error({}) ELSE {} END", csv::not_iso_date(text_sql),
                    quote_literal(csv::NOT_ISO_DATE), text_sql);
    if (id == DUCKDB_TYPE_DATE) {
      const auto format = date_format("dateformat", sniffed->date_format);
      if (!format) return fmt::format("CAST({} AS DATE)", checked);
      if (format->find('%') == std::string::npos || format->find("%z") != std::string::npos) return std::nullopt;
      return fmt::format("CAST(strptime({}, {}) AS DATE)", checked, quote_literal(*format));
    }
    if (id == DUCKDB_TYPE_TIMESTAMP) {
      const auto format = date_format("timestampformat", sniffed->timestamp_format);
      if (!format) return fmt::format("CAST({} AS TIMESTAMP)", checked);
      if (format->find('%') == std::string::npos || format->find("%z") != std::string::npos) return std::nullopt;
      return fmt::format("CAST(strptime({}, {}) AS TIMESTAMP)", checked, quote_literal(*format));
    }
    return std::nullopt;
  };
  const auto read_integers_as_text =
      [&](const std::vector<std::pair<std::string, std::string>>& types) -> std::optional<DataFrame> {
    if (!plain_integers) return std::nullopt;
    try {
      const std::shared_ptr<const StructType> described = describe_source(types);
      std::vector<std::pair<std::string, std::string>> text_types = types;
      // Every column named in the file's order, the converted ones by their conversion: a star
      // with a replacement per column costs the engine's binder time quadratic in the columns.
      std::vector<std::string> items;
      std::set<std::string> as_text;
      for (const StructField& field : described->fields) {
        const std::string name = quote_identifier(field.name);
        if (csv::is_date_type(field.data_type.id)) {
          const auto conversion = checked_date(field.data_type.id, name);
          if (!conversion) return std::nullopt;
          text_types.emplace_back(field.name, "VARCHAR");
          items.push_back(fmt::format("{} AS {}", *conversion, name));
          as_text.insert(field.name);
          continue;
        }
        if (!is_integer_type(field.data_type.id)) {
          items.push_back(name);
          continue;
        }
        if (field.data_type.id != DUCKDB_TYPE_BIGINT) return std::nullopt;
        text_types.emplace_back(field.name, "VARCHAR");
        items.push_back(fmt::format("torma_plain_bigint({0}) AS {0}", name));
        as_text.insert(field.name);
      }
      if (as_text.empty()) return std::nullopt;
      DataFrame df = [&] {
        try {
          return read("SELECT " + common::join_texts(items, ", ") + " FROM " + source(text_types));
        } catch (const SQLError& e) {
          // A value another column's type does not hold: that column is widened as the read
          // below would find it, and the next round tries again.
          const auto failure = csv::conversion_failure(e.engine_message());
          if (failure && failure->type != "VARCHAR" && !as_text.contains(failure->column)) throw WidenFirst{e};
          throw;
        }
      }();
      // With the integer columns given as text, the others must still be read as sniffed.
      const auto& fields = df.schema().fields;
      if (fields.size() != described->fields.size()) return std::nullopt;
      for (std::size_t c = 0; c < fields.size(); ++c) {
        if (fields[c].name != described->fields[c].name ||
            fields[c].data_type.engine_type != described->fields[c].data_type.engine_type)
          return std::nullopt;
      }
      return df;
    } catch (const SQLError& e) {
      // Another try after a column is widened can only meet the same value again.
      if (e.engine_message().find(csv::NOT_PLAIN_INTEGER) != std::string::npos) plain_integers = false;
      if (e.engine_message().find(csv::NOT_ISO_DATE) != std::string::npos) iso_dates = false;
      return std::nullopt;
    } catch (const WidenFirst& widen) {
      throw widen.failure;
    }
  };
  while (true) {
    try {
      if (auto df = read_integers_as_text(widened)) return *df;
      DataFrame df = read("SELECT * FROM " + source(widened));
      // DuckDB's cast from text to an integer rounds a fraction ("3.5" becomes 4) instead of
      // failing, so a fraction the sample missed would not fail the read above: it would be
      // lost without a word. One pass over the text finds the integer columns holding a value
      // not written as an integer ("3.5", "7.0", "1e3"); they are read again as doubles, the
      // type Spark's inference gives them.
      //
      // The text is read without a header, the way the header itself was read: DuckDB reads a
      // file with a header much more slowly (it sniffs it again). Columns are then found by
      // position, and the header line counts as one row of text; its own cell is taken off
      // the count. A glob names several files, each with its header line: those are read
      // with the header.
      const bool text_without_header = !options.header || (!has_glob(path) && names.size() == df.schema().fields.size());
      const auto not_integer = [](const std::string& text) { return fmt::format("torma_not_integer_text({})", text); };
      //
      // The same pass finds the date and time columns holding text that is not ISO (DuckDB
      // reads "2024/01/05" as a date, Spark's reader does not): they are read again as text.
      std::vector<std::string> checks;
      std::vector<std::pair<std::string, std::string>> checked_columns;  // name, type if the check holds
      std::vector<std::string> positions;
      const auto& fields = df.schema().fields;
      for (std::size_t c = 0; c < fields.size(); ++c) {
        positions.push_back(quote_identifier(fmt::format("c{}", c)));
        const bool integer = is_integer_type(fields[c].data_type.id);
        if (!integer && !csv::is_date_type(fields[c].data_type.id)) continue;
        const auto odd = [&](const std::string& text) { return integer ? not_integer(text) : csv::not_iso_date(text); };
        if (!text_without_header) {
          checks.push_back(fmt::format("coalesce(bool_or({}), false)", odd(quote_identifier(fields[c].name))));
        } else {
          // The header cell is judged by the same expression; a missing one is NULL, which
          // count_if does not count either.
          const std::string header_cell =
              options.header && names[c] ? quote_literal(*names[c]) : std::string("NULL::VARCHAR");
          checks.push_back(fmt::format("count_if({}) > coalesce(({})::INTEGER, 0)", odd(positions.back()),
                                       options.header ? odd(header_cell) : std::string("0")));
        }
        checked_columns.emplace_back(fields[c].name, integer ? "DOUBLE" : "VARCHAR");
      }
      if (checks.empty()) return df;
      const std::string text_read =
          text_without_header
              ? (sniffed ? csv::text_read(quote_literal(path), format, *sniffed)
                         : fmt::format("read_csv({}, header = false, {}, all_varchar = true)", quote_literal(path),
                                       format)) +
                    fmt::format(" AS \"__torma_text\"({})", common::join_texts(positions, ", "))
              : "read_csv(" + args + ", all_varchar = true)";
      const Frame lossy = collect("SELECT " + common::join_texts(checks, ", ") + " FROM " + text_read);
      std::size_t widened_now = 0;
      for (std::size_t c = 0; c < checked_columns.size(); ++c) {
        if (!lossy.column(c).at(0).as_bool()) continue;
        widened.push_back(checked_columns[c]);
        ++widened_now;
      }
      if (widened_now == 0) return df;
    } catch (const SQLError& e) {
      const auto failure = csv::conversion_failure(e.engine_message());
      if (!failure || failure->type == "VARCHAR") throw;
      const std::string type = csv::widened_type(failure->type, failure->value);
      const auto known = std::find_if(widened.begin(), widened.end(),
                                      [&](const auto& entry) { return entry.first == failure->column; });
      if (known == widened.end()) {
        widened.emplace_back(failure->column, type);
      } else if (known->second != type && known->second != "VARCHAR") {
        known->second = type;
      } else {
        throw;
      }
    }
  }
}

void SQLContext::prefetch_csv(const std::string& path, const CsvReadOptions& options) const {
  if (!sniffs_once(path, options)) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) return;
  const std::string query = csv::sniff_query(csv_args(path, options));
  std::lock_guard lock(state_->sniff_mutex);
  if (state_->sniffs.contains(query)) return;
  state_->sniffs.emplace(query, std::async(std::launch::async, [session = state_->session, query, path] {
                                  Connection connection = session->connect();
                                  QueryResult result = run_statement(connection.get(), query, path);
                                  return frame_from_duckdb_result(result.get());
                                }).share());
}

DataFrame SQLContext::read_parquet(const std::string& path) const {
  check_readable(path);
  return read_file("SELECT * FROM read_parquet(" + quote_literal(path) + ")", path, "Parquet");
}

DataFrame SQLContext::read_file(const std::string& body, const std::string& path, const char* kind) const {
  std::shared_ptr<detail::Relation> rel;
  try {
    rel = state_->create_relation(true, body, {}, path);
  } catch (const SQLError& e) {
    throw read_failure(kind, path, e);
  }
  return table_frame(rel, path);
}

DataFrame SQLContext::table_frame(const std::shared_ptr<detail::Relation>& table, std::string_view origin) const {
  DataFrame df = DataFrame::make(state_, quote_identifier(table->name) + " AS \"__torma_q\"", "", {table});
  std::lock_guard lock(state_->mutex);
  df.schema_ = state_->describe_table(table->name, origin);
  df.origin_ = std::string(origin);
  return df;
}

Frame SQLContext::collect_file(const std::string& body, const std::string& path, const char* kind) const {
  std::lock_guard lock(state_->mutex);
  try {
    QueryResult result = state_->query(body, path);
    return frame_from_duckdb_result(result.get());
  } catch (const SQLError& e) {
    throw read_failure(kind, path, e);
  }
}

std::optional<std::int64_t> SQLContext::rows_behind_views() const {
  std::lock_guard lock(state_->mutex);
  std::set<const detail::Relation*> tables;
  std::vector<const detail::Relation*> pending;
  for (const auto& [key, entry] : state_->views) pending.push_back(entry.current.get());
  while (!pending.empty()) {
    const detail::Relation* relation = pending.back();
    pending.pop_back();
    if (relation->is_table) {
      if (!relation->rows) return std::nullopt;
      tables.insert(relation);
    } else if (relation->deps.empty()) {
      return std::nullopt;  // a view over something else than this context's tables
    } else {
      for (const auto& d : relation->deps) pending.push_back(d.get());
    }
  }
  std::int64_t rows = 0;
  for (const detail::Relation* table : tables) rows += *table->rows;
  return rows;
}

bool SQLContext::fit_threads_to_rows() const {
  const auto rows = rows_behind_views();
  const bool few = rows && *rows <= kFewRows;
  if (few)
    limit_threads(1);
  else
    restore_threads();
  return few;
}

void SQLContext::limit_threads(int threads) const {
  if (threads < 1) throw torma::common::ValueError(fmt::format("A number of threads must be at least 1: {}", threads));
  std::lock_guard lock(state_->mutex);
  state_->execute(fmt::format("SET threads = {}", threads), "");
}

void SQLContext::restore_threads() const {
  std::lock_guard lock(state_->mutex);
  const int threads = state_->session->options().threads;
  state_->execute(threads > 0 ? fmt::format("SET threads = {}", threads) : std::string("RESET threads"), "");
}

void SQLContext::execute_engine_sql(const std::string& duckdb_sql) const {
  std::lock_guard lock(state_->mutex);
  state_->flush_drops();
  state_->execute(duckdb_sql, duckdb_sql);
}

DataFrame SQLContext::from_engine_query(const std::string& duckdb_query, bool materialise,
                                        const std::string& what) const {
  auto rel = state_->create_relation(materialise, duckdb_query, {}, what);
  if (materialise) return table_frame(rel, what);
  DataFrame df = DataFrame::make(state_, quote_identifier(rel->name) + " AS \"__torma_q\"", "", {rel});
  return df.finish(what);
}

namespace {

// The engine type of one frame column.
std::string column_type(const Series& s) {
  switch (s.dtype()) {
    case DType::INT64: return "BIGINT";
    case DType::FLOAT64: return "DOUBLE";
    case DType::BOOL: return "BOOLEAN";
    case DType::DATETIME64: return "TIMESTAMP";
    case DType::OBJECT: break;
  }
  std::string type;
  auto merge = [&](const char* t) {
    if (type.empty() || type == t) {
      type = t;
    } else if ((type == "BIGINT" && std::string_view(t) == "DOUBLE") || (type == "DOUBLE" && std::string_view(t) == "BIGINT")) {
      type = "DOUBLE";
    } else {
      throw torma::common::TypeError(fmt::format("field {}: Can not merge type {} and {}", s.name(), type, t));
    }
  };
  for (const Value& v : s.object_values()) {
    if (v.is_missing()) continue;
    switch (v.kind()) {
      case Value::Kind::STRING: merge("VARCHAR"); break;
      case Value::Kind::INT: merge("BIGINT"); break;
      case Value::Kind::FLOAT: merge("DOUBLE"); break;
      case Value::Kind::BOOL: merge("BOOLEAN"); break;
      case Value::Kind::TIMESTAMP: merge("TIMESTAMP"); break;
      case Value::Kind::DATE: merge("DATE"); break;
      case Value::Kind::DECIMAL: merge("DOUBLE"); break;
      default:
        throw torma::common::TypeError(fmt::format("field {}: values of this kind cannot be loaded", s.name()));
    }
  }
  return type.empty() ? "VARCHAR" : type;
}

// Nanoseconds before the epoch round down to the microsecond.
duckdb_timestamp engine_timestamp(std::int64_t ns) { return duckdb_timestamp{torma::common::floor_div(ns, 1000)}; }

void append_value(duckdb_appender app, const Series& s, const std::string& type, std::size_t row) {
  switch (s.dtype()) {
    case DType::INT64: duckdb_append_int64(app, s.int64_values()[row]); return;
    case DType::FLOAT64: duckdb_append_double(app, s.float64_values()[row]); return;
    case DType::BOOL: duckdb_append_bool(app, s.bool_values()[row] != 0); return;
    case DType::DATETIME64: {
      const std::int64_t ns = s.int64_values()[row];
      if (ns == Timestamp::NAT) {
        duckdb_append_null(app);
      } else {
        duckdb_append_timestamp(app, engine_timestamp(ns));
      }
      return;
    }
    case DType::OBJECT: break;
  }
  const Value& v = s.object_values()[row];
  if (v.is_missing()) {
    duckdb_append_null(app);
  } else if (type == "VARCHAR") {
    duckdb_append_varchar_length(app, v.as_string().data(), v.as_string().size());
  } else if (type == "BIGINT") {
    duckdb_append_int64(app, v.as_int());
  } else if (type == "DOUBLE") {
    if (v.kind() == Value::Kind::DECIMAL) {
      duckdb_append_double(app, std::stod(v.as_decimal().text));
    } else if (v.kind() == Value::Kind::INT) {
      duckdb_append_double(app, static_cast<double>(v.as_int()));
    } else {
      duckdb_append_double(app, v.as_float());
    }
  } else if (type == "BOOLEAN") {
    duckdb_append_bool(app, v.as_bool());
  } else if (type == "TIMESTAMP") {
    duckdb_append_timestamp(app, engine_timestamp(v.as_timestamp().ns));
  } else {
    duckdb_append_date(app, duckdb_date{v.as_date().days});
  }
}

}  // namespace

DataFrame SQLContext::create_data_frame(const Frame& frame) const {
  if (frame.num_columns() == 0) throw torma::common::ValueError("can not infer schema from empty dataset");
  std::vector<std::string> types;
  std::string columns;
  for (const Series& s : frame.series()) {
    types.push_back(column_type(s));
    columns += (columns.empty() ? "" : ", ") + quote_identifier(s.name()) + " " + types.back();
  }
  std::lock_guard lock(state_->mutex);
  auto rel = std::make_shared<detail::Relation>();
  rel->name = state_->next_relation_name();
  rel->is_table = true;
  state_->execute(fmt::format("CREATE TEMP TABLE {} ({})", quote_identifier(rel->name), columns), "createDataFrame");
  rel->state = state_;  // from here a failure drops the table
  rel->rows = static_cast<std::int64_t>(frame.num_rows());
  Appender appender;
  if (duckdb_appender_create_ext(state_->connection.get(), "temp", "main", rel->name.c_str(), appender.fill()) ==
      DuckDBError) {
    const duckdb_appender app = appender.get();
    throw SQLError(app && duckdb_appender_error(app) ? duckdb_appender_error(app) : "cannot append",
                   "createDataFrame");
  }
  const duckdb_appender app = appender.get();
  const auto& series = frame.series();
  for (std::size_t row = 0; row < frame.num_rows(); ++row) {
    for (std::size_t c = 0; c < series.size(); ++c) append_value(app, series[c], types[c], row);
    if (duckdb_appender_end_row(app) == DuckDBError) break;
  }
  const bool failed = duckdb_appender_close(app) == DuckDBError;
  std::string message = failed && duckdb_appender_error(app) ? duckdb_appender_error(app) : "";
  if (failed) throw SQLError(message.empty() ? "cannot load the frame" : message, "createDataFrame");
  return table_frame(rel, "createDataFrame");
}

namespace {

std::int64_t write_atomically(ContextState& state, const DataFrame& frame, const std::string& path, const char* format,
                              const char* options, const char* kind, bool fixed_layout = false) {
  const std::string tmp = temp_path_for(path);
  // A Parquet writer cuts its row groups where the batches of its input end, and the batches
  // of a table follow the threads that loaded it. Rows numbered in the order of their scan and
  // sorted by that number come in batches of fixed size: the same rows give the same bytes.
  const std::string source =
      fixed_layout ? fmt::format("SELECT * EXCLUDE (\"__torma_w\") FROM (SELECT *, row_number() OVER () AS \"__torma_w\" "
                                 "FROM ({}) AS \"__torma_v\") ORDER BY \"__torma_w\"",
                                 frame.sql())
                   : frame.sql();
  const std::string sql = fmt::format("COPY ({}) TO {} (FORMAT {}{})", source, quote_literal(tmp), format, options);
  try {
    std::int64_t rows = 0;
    {
      std::lock_guard lock(state.mutex);
      const detail::WideStatement wide(state, frame.schema().fields.size());
      // COPY answers with one row: the number of rows it wrote.
      QueryResult result = state.query(sql, path);
      rows = duckdb_value_int64(result.get(), 0, 0);
    }
    std::filesystem::rename(tmp, path);
    return rows;
  } catch (const SQLError& e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw SQLError(fmt::format("Cannot write {} file {}: {}", kind, path, e.engine_message()), "", e.engine_sql());
  } catch (const std::filesystem::filesystem_error& e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw SQLError(fmt::format("Cannot write {} file {}: {}", kind, path, e.what()), "", sql);
  }
}

}  // namespace

std::int64_t SQLContext::write_csv(const DataFrame& frame, const std::string& path) const {
  if (frame.state_ != state_) throw torma::common::ValueError("The frame belongs to another SQL context");
  return write_atomically(*state_, frame, path, "csv",
                   ", HEADER true, DELIMITER ',', QUOTE '\"', ESCAPE '\"', NULLSTR '', COMPRESSION 'none'", "CSV");
}

std::int64_t SQLContext::write_parquet(const DataFrame& frame, const std::string& path) const {
  if (frame.state_ != state_) throw torma::common::ValueError("The frame belongs to another SQL context");
  // Rows fewer than a row group's make one row group however the batches fall, so only more
  // rows need the ordered scan (whose sort costs more than the writing on wide tables).
  const detail::Relation* table = frame.plain_table();
  const bool few = table && table->rows && *table->rows <= kFewRows;
  return write_atomically(*state_, frame, path, "parquet", "", "Parquet", !few);
}

}  // namespace torma::engine
