#pragma once
// Readers of data-source documents: {"type": kind, "config": {...}}. Every reader reads through
// the engine's SQL context it is given:
//   "csv"        config "path"; optional "header" (true), "delimiter" (","), "infer_schema" (true)
//   "parquet"    config "path"
//   "orc"        config "path": read as Parquet (no ORC library here; the stored tables of the
//                system are Parquet files under that kind)
//                File kinds take "inputPath" in place of "path", and file:// URLs of this machine.
//   "rows"       config "col_names" and "rows" (a list of rows, each a list of JSON scalars)
//   "dataframe"  config "dataframe": a handle made by register_frame (an engine frame or an
//                in-memory frame)
//   "snowflake"  config: warehouse connector options (see warehouse.h)
//   "jdbc"       config "url" (and "query" or "dbtable"): a "jdbc:snowflake://" URL read from
//                the warehouse; any other driver is refused as Java would refuse it
// A SQL-defined source ("spark") is registered by the SQL context from its inputs and is not
// read here.
//
// A missing or unreadable file, a malformed document and an unknown kind raise DatasetReadError
// naming the source; a failure of the warehouse connection raises GatewayError. Messages never
// hold a password, a token, a key or the parameters of a URL.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/json.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/sql_context.h"

namespace torma::engine {
class Frame;
class SparkSession;
}  // namespace torma::engine

namespace torma::datasource {

class WarehouseGateway;

// A failure on the far side of a connection (what a JVM error is to Spark), with the remote
// side's own error text when there is one.
class GatewayError : public common::Error {
 public:
  explicit GatewayError(std::string message, std::optional<std::string> java_exception = std::nullopt);
  const std::optional<std::string>& java_exception() const noexcept { return java_exception_; }
  // The formatted trace, set by whoever reports the error further (empty until then).
  std::string traceback;

 private:
  std::optional<std::string> java_exception_;
};

// A handle under which a frame can stand in a document ("config" -> "dataframe"); equal handles
// stand for the same frame. The frame is kept until release_frame.
std::string register_frame(const engine::DataFrame& frame);
std::string register_frame(std::shared_ptr<const engine::Frame> frame);
void release_frame(const std::string& handle);
bool is_frame_handle(const common::Json& value);

struct ReadOptions {
  engine::SQLContext sql_context;
  common::Json eda_metadata = nullptr;
  bool repartition = false;
  int num_partitions = 0;
  std::shared_ptr<engine::SparkSession> spark_session;  // may be null
  std::shared_ptr<WarehouseGateway> gateway;            // null: the process's warehouse
};

class InputDatasource {
 public:
  virtual ~InputDatasource() = default;
  // The reader of the document's kind; DatasetReadError for a malformed document or an
  // unknown kind. `name` names the source in errors.
  static std::unique_ptr<InputDatasource> from_dict(const common::Json& document,
                                                    const std::string& name = {});

  virtual engine::DataFrame read(const ReadOptions& options) = 0;
  // Starts, ahead of read, what of it can run beside the reads of other sources (nothing by
  // default); read then gives what it would have given without it.
  virtual void prefetch(const ReadOptions&) {}
  // The bytes the source reads when they are known without reading it: the size of a local
  // file. None for anything else (a folder, a glob, a warehouse, rows or frames held here).
  virtual std::optional<std::uintmax_t> local_bytes() const { return std::nullopt; }
  // The local file or folder the source reads, as its document names it; none for a source
  // that reads no local path.
  virtual std::optional<std::string> local_path() const { return std::nullopt; }
  // Callables to run when the session stops (releases of what the read holds).
  std::vector<std::function<void()>> stop_callbacks;

  const std::string& kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }

 protected:
  InputDatasource(std::string kind, std::string name, common::Json config)
      : kind_(std::move(kind)), name_(std::move(name)), config_(std::move(config)) {}
  // "<kind> source <name>" for messages.
  std::string describe() const;
  std::string kind_;
  std::string name_;
  common::Json config_;
};

// The bytes of the local files that the data-source documents of `datasource_config` (a
// mapping of names to documents) read, when every one of them is a local file; none when one
// is anything else or is malformed (its read reports that).
std::optional<std::uintmax_t> local_file_bytes(const common::Json& datasource_config);

// The name and local path of every data source of `datasource_config` that reads a local file
// or folder, in the mapping's order; malformed documents are left out.
std::vector<std::pair<std::string, std::string>> local_paths(const common::Json& datasource_config);

// A SQL-defined document: "config" holding a text "query" and a mapping "input_datasources"
// whose values are documents with a "type". DataError naming the offending key otherwise.
struct SparkSourceDict {
  static void check(const common::Json& document);
};

// `url` without its parameters and credentials ("jdbc:snowflake://host/..."), for messages.
std::string redact_url(const std::string& url);

}  // namespace torma::datasource
