#include "torma/datasource/datasource.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/frame.h"
#include "torma/engine/spark_session.h"
#include "torma/engine/translator.h"

namespace torma::datasource {

using common::DatasetReadError;
using common::DataSourceType;
using common::Json;

GatewayError::GatewayError(std::string message, std::optional<std::string> java_exception)
    : Error(std::move(message), "torma.datasource.GatewayError"), java_exception_(std::move(java_exception)) {}

// ---- frame handles -----------------------------------------------------------------------

namespace {

constexpr std::string_view kFramePrefix = "torma-frame:";

using HeldFrame = std::variant<engine::DataFrame, std::shared_ptr<const engine::Frame>>;

struct FrameTable {
  std::mutex mutex;
  std::map<std::string, HeldFrame> frames;
  std::atomic<std::uint64_t> counter{0};
};

FrameTable& frame_table() {
  static FrameTable table;
  return table;
}

std::string hold(HeldFrame frame) {
  auto& table = frame_table();
  const std::string handle = std::string(kFramePrefix) + std::to_string(++table.counter);
  std::lock_guard lock(table.mutex);
  table.frames.emplace(handle, std::move(frame));
  return handle;
}

}  // namespace

std::string register_frame(const engine::DataFrame& frame) { return hold(frame); }
std::string register_frame(std::shared_ptr<const engine::Frame> frame) { return hold(std::move(frame)); }

void release_frame(const std::string& handle) {
  auto& table = frame_table();
  std::lock_guard lock(table.mutex);
  table.frames.erase(handle);
}

bool is_frame_handle(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with(kFramePrefix);
}

// ---- messages ----------------------------------------------------------------------------

std::string redact_url(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?;"));
  // user:password@host forms lose what precedes the "@".
  const auto scheme = out.find("://");
  const auto at = out.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (at != std::string::npos) out = out.substr(0, scheme == std::string::npos ? 0 : scheme + 3) + out.substr(at + 1);
  return out;
}

std::string InputDatasource::describe() const {
  return name_.empty() ? fmt::format("{} source", kind_) : fmt::format("{} source {}", kind_, name_);
}

namespace {

[[noreturn]] void malformed(const std::string& name, const std::string& why) {
  throw DatasetReadError(name.empty() ? fmt::format("Malformed data source: {}", why)
                                      : fmt::format("Malformed data source {}: {}", name, why));
}

const std::string& text_at(const Json& config, const char* key, const std::string& what) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    malformed(what, fmt::format("\"config\" needs a text \"{}\"", key));
  }
  return it->get_ref<const std::string&>();
}

bool flag_at(const Json& config, const char* key, bool fallback) {
  const auto it = config.find(key);
  return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The columns the exploration document declares as one of `kinds`.
std::vector<std::string> declared_columns(const Json& eda_metadata, std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> columns;
  for (const auto& [column, kind] : common::declared_column_kinds(eda_metadata)) {
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) columns.push_back(column);
  }
  return columns;
}

// The columns the exploration document declares as categories or texts, or gives a date
// format: they are read as written, whatever a reader would guess for them. A date is then
// read once, from the file's own text, with its declared format, and that format is checked
// on that text.
std::vector<std::string> declared_text_columns(const Json& eda_metadata) {
  std::vector<std::string> columns = declared_columns(eda_metadata, {"C", "T"});
  for (const auto& [column, format] : common::declared_date_formats(eda_metadata)) columns.push_back(column);
  return columns;
}

class FileSource : public InputDatasource {
 public:
  FileSource(std::string kind, std::string name, Json config, std::string format)
      : InputDatasource(std::move(kind), std::move(name), std::move(config)), format_(std::move(format)) {
    // Stored datasets name their files "inputPath", as Spark's readers do; a file:// URL of
    // the local machine stands for its path.
    path_ = text_at(config_, config_.contains("path") || !config_.contains("inputPath") ? "path" : "inputPath", name_);
    for (const std::string_view scheme : {"file://localhost/", "file:///"}) {
      if (path_.rfind(scheme, 0) == 0) {
        path_.erase(0, scheme.size() - 1);
        break;
      }
    }
  }

  engine::DataFrame read(const ReadOptions& options) override {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path_, ec);
    // A path that cannot be followed is not a missing file: a loop of symbolic links, a folder
    // on the way that may not be entered.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw DatasetReadError(ec == std::errc::too_many_symbolic_link_levels
                                 ? fmt::format("Cannot read the {}: file {} is a loop of symbolic links", describe(), path_)
                                 : fmt::format("Cannot read the {}: file {} cannot be reached ({})", describe(), path_,
                                               ec.message()));
    }
    if (!exists) {
      throw DatasetReadError(fmt::format("Cannot read the {}: file {} does not exist", describe(), path_));
    }
    try {
      if (format_ == "csv") return options.sql_context.read_csv(path_, csv_options(options));
      return options.sql_context.read_parquet(path_);
    } catch (const std::exception& e) {
      throw DatasetReadError(fmt::format("Cannot read the {} from {}: {}", describe(), path_, e.what()),
                             std::current_exception());
    }
  }

  std::optional<std::uintmax_t> local_bytes() const override {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path_, ec)) return std::nullopt;
    const std::uintmax_t bytes = std::filesystem::file_size(path_, ec);
    if (ec) return std::nullopt;
    return bytes;
  }

  std::optional<std::string> local_path() const override { return path_; }

  // The sniff of a CSV file, which the read of another source need not wait for.
  void prefetch(const ReadOptions& options) override {
    if (format_ == "csv") options.sql_context.prefetch_csv(path_, csv_options(options));
  }

 private:
  engine::CsvReadOptions csv_options(const ReadOptions& options) const {
    engine::CsvReadOptions csv;
    csv.header = flag_at(config_, "header", true);
    csv.infer_schema = flag_at(config_, "infer_schema", true);
    csv.table = name_;
    // Categories and texts are read as written; numbers as numbers or as text, whatever a
    // reader would guess for them.
    csv.text_columns = declared_text_columns(options.eda_metadata);
    csv.number_columns = declared_columns(options.eda_metadata, {"N"});
    if (auto it = config_.find("delimiter"); it != config_.end() && it->is_string() && it->get<std::string>().size() == 1) {
      csv.delimiter = it->get<std::string>()[0];
    }
    return csv;
  }

  std::string format_;
  std::string path_;
};

std::string literal(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return "CAST(" + engine::quote_literal(common::pyjson::dumps(v)) + " AS DOUBLE)";
  if (v.is_string()) return engine::quote_literal(v.get_ref<const std::string&>());
  throw common::TypeError("A row value must be a text, a number, a truth value or null");
}

class RowsSource : public InputDatasource {
 public:
  using InputDatasource::InputDatasource;

  engine::DataFrame read(const ReadOptions& options) override {
    const auto names = config_.find("col_names");
    if (names == config_.end() || !names->is_array() || names->empty()) malformed(name_, "\"config\" needs a list \"col_names\"");
    std::string columns;
    for (const auto& n : *names) {
      if (!n.is_string()) malformed(name_, "\"col_names\" must hold texts");
      if (!columns.empty()) columns += ", ";
      columns += engine::quote_identifier(n.get_ref<const std::string&>());
    }
    const Json rows = config_.value("rows", Json::array());
    if (!rows.is_array()) malformed(name_, "\"rows\" must be a list of rows");
    std::string sql;
    try {
      if (rows.empty()) {
        std::string select;
        for (const auto& n : *names) {
          if (!select.empty()) select += ", ";
          select += "CAST(NULL AS VARCHAR) AS " + engine::quote_identifier(n.get_ref<const std::string&>());
        }
        sql = "SELECT " + select + " LIMIT 0";
      } else {
        std::string values;
        for (const auto& row : rows) {
          if (!row.is_array() || row.size() != names->size()) {
            malformed(name_, fmt::format("every row must hold {} values", names->size()));
          }
          std::string tuple;
          for (const auto& v : row) tuple += (tuple.empty() ? "" : ", ") + literal(v);
          values += (values.empty() ? "(" : ", (") + tuple + ")";
        }
        sql = fmt::format("SELECT * FROM (VALUES {}) AS \"__torma_rows\"({})", values, columns);
      }
      return options.sql_context.from_engine_query(sql, true, describe());
    } catch (const DatasetReadError&) {
      throw;
    } catch (const std::exception& e) {
      throw DatasetReadError(fmt::format("Cannot read the {}: {}", describe(), e.what()), std::current_exception());
    }
  }
};

class FrameSource : public InputDatasource {
 public:
  using InputDatasource::InputDatasource;

  engine::DataFrame read(const ReadOptions& options) override {
    const auto it = config_.find("dataframe");
    if (it == config_.end() || !is_frame_handle(*it)) malformed(name_, "\"config\" needs a \"dataframe\" handle");
    std::optional<HeldFrame> held;
    {
      auto& table = frame_table();
      std::lock_guard lock(table.mutex);
      const auto found = table.frames.find(it->get<std::string>());
      if (found == table.frames.end()) throw DatasetReadError(fmt::format("Cannot read the {}: its frame was released", describe()));
      held = found->second;
    }
    if (const auto* frame = std::get_if<engine::DataFrame>(&*held)) return *frame;
    try {
      return options.sql_context.create_data_frame(*std::get<std::shared_ptr<const engine::Frame>>(*held));
    } catch (const std::exception& e) {
      throw DatasetReadError(fmt::format("Cannot read the {}: {}", describe(), e.what()), std::current_exception());
    }
  }
};

class WarehouseSource : public InputDatasource {
 public:
  using InputDatasource::InputDatasource;

  engine::DataFrame read(const ReadOptions& options) override {
    auto gateway = options.gateway ? options.gateway : warehouse_gateway();
    if (!gateway) throw GatewayError("No warehouse connection is configured", "java.lang.ClassNotFoundException: net.snowflake.spark.snowflake");
    Json connector = config_;
    authenticate_connector_options(connector, [&](const std::string& stored) { return gateway->decrypt(stored); });
    return gateway->read(options.sql_context, connector);
  }
};

// Only warehouse URLs have a driver here, and they are read through the connector once the
// push-down conversion made them warehouse sources; any direct JDBC read fails as Java's
// DriverManager fails without a driver.
class JdbcSource : public InputDatasource {
 public:
  using InputDatasource::InputDatasource;

  engine::DataFrame read(const ReadOptions&) override {
    const std::string url = redact_url(text_at(config_, "url", name_));
    throw GatewayError("An error occurred while calling o0.load.",
                       fmt::format("java.sql.SQLException: No suitable driver found for {}\n\tat java.sql.DriverManager.getConnection", url));
  }
};

}  // namespace

std::unique_ptr<InputDatasource> InputDatasource::from_dict(const Json& document, const std::string& name) {
  if (!document.is_object()) malformed(name, "a data source document is a mapping");
  const auto type = document.find("type");
  if (type == document.end() || !type->is_string()) malformed(name, "the document needs a text \"type\"");
  const std::string kind = type->get<std::string>();
  const auto config_it = document.find("config");
  if (config_it == document.end() || !config_it->is_object()) malformed(name, "the document needs a mapping \"config\"");
  const Json& config = *config_it;
  if (kind == DataSourceType::CSV) return std::make_unique<FileSource>(kind, name, config, "csv");
  if (kind == DataSourceType::PARQUET || kind == DataSourceType::ORC) {
    return std::make_unique<FileSource>(kind, name, config, "parquet");
  }
  if (kind == DataSourceType::ROWS) return std::unique_ptr<InputDatasource>(new RowsSource(kind, name, config));
  if (kind == DataSourceType::DATAFRAME) return std::unique_ptr<InputDatasource>(new FrameSource(kind, name, config));
  if (kind == DataSourceType::SNOWFLAKE) return std::unique_ptr<InputDatasource>(new WarehouseSource(kind, name, config));
  if (kind == "jdbc") return std::unique_ptr<InputDatasource>(new JdbcSource(kind, name, config));
  if (kind == DataSourceType::SPARK) {
    malformed(name, "a SQL-defined source is registered from its inputs by the SQL context, not read");
  }
  throw DatasetReadError(name.empty() ? fmt::format("Unknown data source type {}", common::pyjson::dumps(*type))
                                      : fmt::format("Unknown data source type {} of {}", common::pyjson::dumps(*type), name));
}

std::optional<std::uintmax_t> local_file_bytes(const Json& datasource_config) {
  if (!datasource_config.is_object() || datasource_config.empty()) return std::nullopt;
  std::uintmax_t total = 0;
  for (const auto& [name, document] : datasource_config.items()) {
    try {
      const std::optional<std::uintmax_t> bytes = InputDatasource::from_dict(document, name)->local_bytes();
      if (!bytes) return std::nullopt;
      total += *bytes;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return total;
}

std::vector<std::pair<std::string, std::string>> local_paths(const Json& datasource_config) {
  std::vector<std::pair<std::string, std::string>> paths;
  if (!datasource_config.is_object()) return paths;
  for (const auto& [name, document] : datasource_config.items()) {
    try {
      if (auto path = InputDatasource::from_dict(document, name)->local_path()) paths.emplace_back(name, *path);
    } catch (const std::exception&) {
      // A malformed document is refused where the source is read.
    }
  }
  return paths;
}

void SparkSourceDict::check(const Json& document) {
  if (!document.is_object()) throw common::DataError("a SQL-defined source is a mapping");
  const auto config = document.find("config");
  if (config == document.end() || !config->is_object()) throw common::DataError("missing or not a mapping", {"config"});
  const auto query = config->find("query");
  if (query == config->end() || !query->is_string() || query->get_ref<const std::string&>().empty()) {
    throw common::DataError("needs a non-empty text", {"config", "query"});
  }
  const auto inputs = config->find("input_datasources");
  if (inputs == config->end() || !inputs->is_object()) {
    throw common::DataError("missing or not a mapping", {"config", "input_datasources"});
  }
  for (const auto& [input, doc] : inputs->items()) {
    if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string()) {
      throw common::DataError("a data source document needs a text \"type\"", {"config", "input_datasources", input});
    }
  }
}

}  // namespace torma::datasource
