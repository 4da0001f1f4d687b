#pragma once
// The SQL context: Spark's temporary views over one DuckDB connection, plus the readers and
// writers. Every registration makes a new internal immutable relation and points the view
// name at it; frames refer to internal relations only, so a frame keeps the data it was made
// from whatever is registered later (as a Spark plan does). A registration is a view over the
// frame's relations (no copy), materialised only when views nest too deeply; internal relations
// are dropped when neither a view nor a frame refers to them any more.
//
// SQLContext is a cheap handle (copies share the same views); it is safe to use from several
// threads (statements run one at a time).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torma/engine/dataframe.h"
#include "torma/engine/errors.h"
#include "torma/engine/session.h"
#include "torma/engine/translator.h"

namespace torma::engine {

struct CsvReadOptions {
  bool header = true;
  // Infer column types from the data; false reads every column as text (StringType).
  bool infer_schema = true;
  // A given schema (column name, Spark type such as "string", "int", "timestamp"), in file
  // order; when set it replaces inference and names the columns.
  std::vector<std::pair<std::string, std::string>> schema;
  // Columns kept as written, as text, when types are inferred (columns declared as categories
  // or texts): no boolean, number or date is guessed for them. Names the header does not hold
  // are passed over.
  std::vector<std::string> text_columns;
  // Columns declared as numbers, when types are inferred: a column of them that the reader
  // would take for anything but a number (a boolean for "yes"/"no" or "true"/"false", a date)
  // is read as text, which its declaration then reads as numbers. Names the header does not
  // hold are passed over.
  std::vector<std::string> number_columns;
  char delimiter = ',';
  char quote = '"';
  char escape = '"';
  std::string null_value;  // the text read as null ("" by default)
  // The table the file holds, named in error messages when given.
  std::string table;
};

class SQLContext {
 public:
  // A context on a new in-memory session with default settings.
  SQLContext();
  explicit SQLContext(std::shared_ptr<Session> session);

  // Another context on the same database with its own views (Spark's newSession).
  SQLContext new_session() const;
  const std::shared_ptr<Session>& session() const;

  // Spark SQL query text (a SELECT, WITH or set operation), translated for DuckDB; the views it
  // names are bound to their current relations now. Besides queries, Spark's cache statements
  // run here and give an empty frame (no columns, no rows):
  //   CACHE [LAZY] TABLE <name> AS <query>: registers the query's rows as the view <name> and
  //     caches it; an existing view of that name is an error (as Spark's), and a failure
  //     registers nothing;
  //   CACHE [LAZY] TABLE <name>: cache_table(name);
  //   UNCACHE TABLE [IF EXISTS] <name>: uncache_table(name); IF EXISTS skips a missing view.
  // Other statements are refused.
  DataFrame sql(std::string_view spark_sql) const;
  // sql() of a query whose rows are few and read once: they are computed now into a table of
  // their own and read from there, so the query is bound once (sql() binds it to describe it,
  // and each read binds it again). The same errors as sql() when the query does not bind; a
  // failure while it runs is raised here instead of at the read.
  DataFrame sql_into_table(std::string_view spark_query) const;
  // The rows of a query that are few and read once, computed now into a frame: the query is
  // bound once and its rows are held once, in the frame (a table of its own would hold them in
  // DuckDB's vectors of a whole chunk per column, twice the size for a result of few rows).
  // The same errors as sql() followed by collect(); a statement that is no query runs as
  // sql() runs it and gives an empty frame.
  Frame collect_sql(std::string_view spark_query) const;
  // The frame of a registered view; `name` is plain or one backtick-quoted identifier.
  // Throws SQLError ("Table or view not found: <name>") when absent.
  DataFrame table(std::string_view name) const;
  // Spark's createOrReplaceTempView; `name` plain or backtick-quoted.
  void create_or_replace_temp_view(std::string_view name, const DataFrame& frame) const;
  // Spark's dropTempView: true when the view existed.
  bool drop_temp_view(std::string_view name) const;
  bool table_exists(std::string_view name) const;
  // The registered view names as given, sorted.
  std::vector<std::string> table_names() const;

  // Materialises the view's rows (Spark's cacheTable); frames taken from the view afterwards
  // read the materialised rows. Uncaching keeps those rows for frames already held and points
  // the view back at its plan.
  void cache_table(std::string_view name) const;
  void uncache_table(std::string_view name) const;
  bool is_cached(std::string_view name) const;
  void clear_cache() const;

  // Spark's createDataFrame of an in-memory frame: its rows are copied into an internal table.
  // Column types: int64 -> LongType, float64 -> DoubleType (NaN stays NaN), bool -> BooleanType,
  // datetime64 -> TimestampType (NaT -> null); object columns by their values (texts ->
  // StringType, integers -> LongType, numbers -> DoubleType, booleans, timestamps, dates; only
  // missing values -> StringType of nulls). Values that mix kinds raise TypeError.
  DataFrame create_data_frame(const Frame& frame) const;

  // Readers: the file's rows are loaded into an internal table (later changes to the file
  // are not seen). A missing or malformed file raises SQLError naming the file.
  DataFrame read_csv(const std::string& path, const CsvReadOptions& options = {}) const;
  // Starts the sniff that a read_csv of `path` with `options` begins with, on a connection of
  // its own, so that the sniffs of several files run while others are read; the next such
  // read_csv takes its answer (or its failure) instead of sniffing. Does nothing for a read
  // that sniffs no single file.
  void prefetch_csv(const std::string& path, const CsvReadOptions& options = {}) const;
  DataFrame read_parquet(const std::string& path) const;
  // Writers: one file, written to a temporary file in the same folder and renamed into place,
  // so a failure leaves nothing behind. CSV: header, ',' separator, UTF-8, "\n" line ends,
  // nulls as empty fields. Each gives the number of rows it wrote, so a caller that checks the
  // count need not run the frame again.
  std::int64_t write_csv(const DataFrame& frame, const std::string& path) const;
  std::int64_t write_parquet(const DataFrame& frame, const std::string& path) const;

  // The rows of the tables behind the registered views, when every view reads tables of this
  // context only (data loaded into the engine); none when one reads anything else (a query on
  // an attached database, say), whose size is not known without running it.
  std::optional<std::int64_t> rows_behind_views() const;
  // Up to this many rows behind the views, statements run on one thread: on a few thousand rows
  // DuckDB's threads cost more to start, feed and stop than they save (its parallel operators
  // set up their state on each, for every column of a wide table); one thread gives the same rows.
  static constexpr std::int64_t kFewRows = 20000;
  // The threads fitted to the rows behind the views: one up to kFewRows, else those of the
  // session's options (restore_threads), whoever lowered them before. Whether it chose one.
  bool fit_threads_to_rows() const;
  // The statements that follow run on at most `threads` threads. A setting of the database:
  // every context on this session runs so from now on.
  void limit_threads(int threads) const;
  // The statements that follow run on the threads the session's options ask for (DuckDB's
  // default when they name none), as after an opening on fewer (OpeningThreads).
  void restore_threads() const;

  // For the engine's own adapters (an attached database standing for a warehouse), not for
  // user text: runs one DuckDB statement as given, on this context's connection, so that it
  // sees the frames' internal relations (DataFrame::sql()).
  void execute_engine_sql(const std::string& duckdb_sql) const;
  // A frame over a DuckDB query given as is (not translated): a view re-run whenever the frame
  // is used, or, with `materialise`, its rows copied into an internal table now. `what` names
  // the query in errors.
  DataFrame from_engine_query(const std::string& duckdb_query, bool materialise,
                              const std::string& what) const;

 private:
  DataFrame query(std::string_view spark_sql) const;
  DataFrame query(std::string_view spark_sql, Translation translation) const;
  // The query's frame with every view it names bound, not yet described (no schema).
  DataFrame bound_query(std::string_view spark_sql, Translation translation) const;
  void cache_query(const std::string& name, std::string_view query, std::string_view statement) const;
  // A table named after `name` of the bound query `frame` of `spark_query`, made under the phase
  // `phase`; `frame` is given the table's columns. The errors of sql() when it does not bind.
  std::shared_ptr<detail::Relation> into_table(std::string_view spark_query, DataFrame& frame, const std::string& name,
                                               const char* phase) const;
  // A table of what `body` (a DuckDB query reading `path`) gives; `kind` names the format in
  // the error of a failed read.
  DataFrame read_file(const std::string& body, const std::string& path, const char* kind) const;
  // The rows of `body` read once, straight into memory; failures as read_file.
  Frame collect_file(const std::string& body, const std::string& path, const char* kind) const;
  // A frame of the internal table `table` just made, its columns read from the catalogue:
  // describing a query over the table would bind all its columns once more.
  DataFrame table_frame(const std::shared_ptr<detail::Relation>& table, std::string_view origin) const;

  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace torma::engine
