#include "torma/orn/common/storage/storage.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/temporary_file.h"
#include "torma/common/utils.h"
#include "torma/engine/frame.h"
#include "torma/engine/frame_text.h"
#include "torma/orn/common/fault_types/fault_types.h"

namespace torma::orn::storage {
namespace fs = std::filesystem;
namespace {

TORMA_DECLARE_ERROR(FileExistsError, common::OSError, "FileExistsError");

void ensure_parent(const fs::path& target) {
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (error)
    throw common::OSError(fmt::format("cannot create the folder {}: {}", target.parent_path().string(),
                                      error.message()));
}

void refuse_existing(const fs::path& target, bool overwrite) {
  if (!overwrite && fs::exists(target))
    throw FileExistsError(fmt::format("{} exists already and is not overwritten", target.string()));
}

// The mode a newly created file gets under the process's umask. Local files handed to put()
// are often private temporary files (mode 0600); the stored object should not inherit that.
fs::perms created_file_mode() {
  static const fs::perms mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<fs::perms>(0666 & ~mask);
  }();
  return mode;
}

// Copies `from` into a temporary file beside `target` and renames it over `target`.
void copy_atomically(const fs::path& from, const fs::path& target, bool overwrite) {
  ensure_parent(target);
  refuse_existing(target, overwrite);
  const fs::path part = temporary_beside(target);
  std::error_code error;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(part, created_file_mode(), fs::perm_options::replace, error);
  if (!error) fs::rename(part, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw common::OSError(fmt::format("cannot store {} at {}: {}", from.string(), target.string(),
                                      error.message()));
  }
}

}  // namespace

fs::path temporary_beside(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return target.parent_path() /
         fmt::format(".{}.{}.{:016x}.part", target.filename().string(), ::getpid(), random());
}

ParsedUrl parse_location(std::string_view location) {
  if (location.empty()) throw common::InvalidArgumentError("A storage location must be given");
  ParsedUrl url{"file", "", ""};
  const auto scheme_end = location.find("://");
  if (scheme_end == std::string_view::npos) {
    url.path = fs::absolute(fs::path(std::string(location))).lexically_normal().string();
    return url;
  }
  url.scheme = std::string(location.substr(0, scheme_end));
  if (url.scheme != "file")
    throw common::InvalidArgumentError(fmt::format(
        "No storage serves the location scheme \"{}\": only file:// URLs and local paths are supported",
        url.scheme));
  const std::string_view rest = location.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  url.netloc = std::string(rest.substr(0, slash));
  if (!url.netloc.empty() && url.netloc != "localhost")
    throw common::InvalidArgumentError(
        fmt::format("A file:// location must name no host, not \"{}\"", url.netloc));
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return url;
}

std::string Storage::full_path(std::string_view base, const std::vector<std::string>& parts) const {
  std::string path(base);
  for (const auto& part : parts) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string_view piece = part;
    while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
    path += "/";
    path += piece;
  }
  return path;
}

fs::path LocalStorage::resolve(const std::string& remote) {
  if (remote.find("://") != std::string::npos) return fs::path(parse_location(remote).path);
  fs::path path(remote);
  return path.is_absolute() ? path : fs::path("/") / path;
}

void LocalStorage::get(const std::string& remote, const std::string& local) const {
  const fs::path source = resolve(remote);
  if (!fs::is_regular_file(source))
    throw fault_types::ResourceNotFoundError(fmt::format("No stored object at {}", source.string()));
  copy_atomically(source, fs::path(local), true);
}

std::string Storage::read(const std::string& remote) const {
  const common::TemporaryFile file;
  get(remote, file.path());
  return file.read();
}

std::string LocalStorage::read(const std::string& remote) const {
  const fs::path source = resolve(remote);
  if (!fs::is_regular_file(source))
    throw fault_types::ResourceNotFoundError(fmt::format("No stored object at {}", source.string()));
  std::ifstream in(source, std::ios::binary);
  if (!in) throw common::OSError(fmt::format("cannot read {}", source.string()));
  std::error_code error;
  const auto size = fs::file_size(source, error);
  std::string bytes(error ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Whatever a file that grew meanwhile holds beyond its size above.
  if (in) bytes.append(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw common::OSError(fmt::format("cannot read {}", source.string()));
  return bytes;
}

void LocalStorage::put(const std::string& local, const std::string& remote, bool overwrite) const {
  if (!fs::is_regular_file(local))
    throw fault_types::ResourceNotFoundError(fmt::format("No local file {} to store", local));
  copy_atomically(fs::path(local), resolve(remote), overwrite);
}

bool LocalStorage::exists(const std::string& remote) const { return fs::exists(resolve(remote)); }

void LocalStorage::remove(const std::string& remote) const {
  const fs::path target = resolve(remote);
  if (fs::is_directory(target)) throw common::OSError(fmt::format("{} is a folder, not a stored object", target.string()));
  fs::remove(target);
}

std::shared_ptr<Storage> get_storage(const EnvConfig*) {
  static const auto storage = std::make_shared<LocalStorage>();
  return storage;
}

std::pair<std::shared_ptr<Storage>, ParsedUrl> get_default_storage_with_url(std::string_view location) {
  ParsedUrl url = parse_location(location);
  return {get_storage(), std::move(url)};
}

FileTransaction::FileTransaction(std::string location, const EnvConfig* env_config, std::string project_id)
    : location_(std::move(location)), project_id_(std::move(project_id)) {
  auto [storage, url] = get_default_storage_with_url(location_);
  storage_ = std::move(storage);
  url_ = std::move(url);
  (void)env_config;
}

void FileTransaction::put(const std::string& local, bool overwrite) const {
  storage_->put(local, url_.path, overwrite);
}

void write_file_atomically(const fs::path& path, std::string_view text, bool overwrite) {
  ensure_parent(path);
  refuse_existing(path, overwrite);
  const fs::path part = temporary_beside(path);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw common::OSError(fmt::format("cannot write {}", path.string()));
    }
  }
  std::error_code error;
  fs::rename(part, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw common::OSError(fmt::format("cannot write {}: {}", path.string(), error.message()));
  }
}

namespace {

void append_field(std::string& line, std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
    line += field;
    return;
  }
  line += '"';
  for (const char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

void append_integer(std::string& line, std::int64_t value) {
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_number(std::string& line, double value) {
  if (std::isnan(value)) return;
  // A whole number is written as an integer, as an integer column read with missing values
  // (whose numbers arrive as doubles) and one read without them give the same text.
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15) {
    append_integer(line, static_cast<std::int64_t>(value));
    return;
  }
  common::append_py_float_repr(line, value);
}

// The value of a decimal numeral ("-2727.40", "1E-7") in one form: the sign, the significant
// digits and the exponent of the last of them; zero has one form.
std::string numeral_value(std::string_view text) {
  std::size_t at = 0;
  const bool negative = at < text.size() && (text[at] == '-' || text[at] == '+') ? text[at++] == '-' : false;
  std::string digits;
  long long exponent = 0;
  bool fraction = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (fraction) --exponent;
    } else {
      break;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) exponent += std::strtoll(text.data() + at + 1, nullptr, 10);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// A DECIMAL in the form every other number of its value takes (2727.40 as 2727.4, 5.00 as 5),
// so one number has one text in a row whatever type each column gave it; a value no double
// holds exactly keeps all its digits, without the zeros that end its fraction.
void append_decimal(std::string& line, const std::string& text) {
  const double number = std::strtod(text.c_str(), nullptr);
  std::string as_number;
  append_number(as_number, number);
  if (numeral_value(as_number) == numeral_value(text)) {
    line += as_number;
    return;
  }
  const std::size_t point = text.find('.');
  if (point == std::string::npos) {
    line += text;
    return;
  }
  const std::size_t exponent = std::min(text.find_first_of("eE"), text.size());
  std::size_t end = text.find_last_not_of('0', exponent - 1) + 1;
  if (end == point + 1) end = point;
  line.append(text, 0, end);
  line.append(text, exponent);
}

void append_value(std::string& line, const engine::Value& value) {
  using Kind = engine::Value::Kind;
  if (value.is_missing()) return;
  switch (value.kind()) {
    case Kind::BOOL: line += value.as_bool() ? "true" : "false"; return;
    case Kind::INT: append_integer(line, value.as_int()); return;
    case Kind::FLOAT: append_number(line, value.as_float()); return;
    case Kind::STRING: append_field(line, value.as_string()); return;
    case Kind::TIMESTAMP: line += engine::timestamp_text(value.as_timestamp().ns); return;
    case Kind::DECIMAL: append_decimal(line, value.as_decimal().text); return;
    default: append_field(line, engine::py_str(value)); return;
  }
}

void append_header(std::string& out, const std::vector<std::string>& names) {
  std::string line;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (c > 0) line += ',';
    append_field(line, names[c]);
  }
  // A lone empty field is quoted, so that the line is not taken for an empty one.
  if (names.size() == 1 && line.empty()) line = "\"\"";
  out += line;
  out += '\n';
}

// A frame's columns as the rows' text takes them: each column's values found once (a row of
// thousands of columns takes one cell of each), lists and maps as JSON texts, converted once
// per column that holds them.
class CsvColumns {
 public:
  explicit CsvColumns(const engine::Frame& frame) {
    converted_.reserve(frame.num_columns());
    columns_.reserve(frame.num_columns());
    for (const engine::Series& s : frame.series()) {
      const bool nested = s.dtype() == engine::DType::OBJECT &&
                          std::any_of(s.object_values().begin(), s.object_values().end(), [](const engine::Value& v) {
                            return v.kind() == engine::Value::Kind::LIST || v.kind() == engine::Value::Kind::MAP;
                          });
      if (nested) converted_.push_back(s.nested_as_json());
      const engine::Series& written = nested ? converted_.back() : s;
      switch (written.dtype()) {
        case engine::DType::INT64:
        case engine::DType::DATETIME64: columns_.push_back({written.dtype(), written.int64_values().data()}); break;
        case engine::DType::FLOAT64: columns_.push_back({written.dtype(), written.float64_values().data()}); break;
        case engine::DType::BOOL: columns_.push_back({written.dtype(), written.bool_values().data()}); break;
        case engine::DType::OBJECT: columns_.push_back({written.dtype(), written.object_values().data()}); break;
      }
    }
  }

  // Rows [begin, end) appended to `out`. With `file`, the text goes to it whenever it holds a
  // megabyte, so that a batch of wide rows is never held whole as text.
  void append(std::string& out, std::size_t begin, std::size_t end, std::ofstream* file = nullptr) const {
    for (std::size_t row = begin; row < end; ++row) {
      const std::size_t line_start = out.size();
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (c > 0) out += ',';
        const Column& column = columns_[c];
        // A missing cell is left empty (Series::is_missing for each dtype).
        switch (column.dtype) {
          case engine::DType::INT64: append_integer(out, static_cast<const std::int64_t*>(column.values)[row]); break;
          case engine::DType::FLOAT64: append_number(out, static_cast<const double*>(column.values)[row]); break;
          case engine::DType::BOOL: out += static_cast<const std::uint8_t*>(column.values)[row] ? "true" : "false"; break;
          case engine::DType::DATETIME64: {
            const std::int64_t ns = static_cast<const std::int64_t*>(column.values)[row];
            if (ns != engine::Timestamp::NAT) out += engine::timestamp_text(ns);
            break;
          }
          case engine::DType::OBJECT: append_value(out, static_cast<const engine::Value*>(column.values)[row]); break;
        }
      }
      if (columns_.size() == 1 && out.size() == line_start) out += "\"\"";
      out += '\n';
      if (file && out.size() >= (1 << 20)) {
        file->write(out.data(), static_cast<std::streamsize>(out.size()));
        out.clear();
      }
    }
  }

 private:
  struct Column {
    engine::DType dtype;
    const void* values;
  };
  std::vector<engine::Series> converted_;
  std::vector<Column> columns_;
};

void append_rows(std::string& out, const engine::Frame& frame, std::ofstream* file = nullptr) {
  CsvColumns(frame).append(out, 0, frame.num_rows(), file);
}

}  // namespace

std::string csv_text(const engine::Frame& frame) {
  std::string out;
  append_header(out, frame.columns());
  // The rows' texts are made in blocks on the machine's cores (a sample of thousands of columns
  // has millions of cells) and joined in the rows' order.
  const CsvColumns columns(frame);
  const std::size_t rows = frame.num_rows();
  const std::size_t blocks = std::min(common::parallel_parts(rows * frame.num_columns(), 1 << 18),
                                      std::max<std::size_t>(rows, 1));
  if (blocks == 1) {
    columns.append(out, 0, rows);
    return out;
  }
  std::vector<std::string> texts(blocks);
  common::run_parts(blocks, [&](std::size_t b) {
    columns.append(texts[b], rows * b / blocks, rows * (b + 1) / blocks);
  });
  std::size_t size = out.size();
  for (const auto& text : texts) size += text.size();
  out.reserve(size);
  for (auto& text : texts) {
    out += text;
    std::string().swap(text);
  }
  return out;
}

namespace {

// Writes the header of `names` and then what `rows` appends (handing the text to the file as it
// goes) into the local file `path`, which gets the mode of the files the jobs create.
template <typename Rows>
void write_csv_with(const fs::path& path, const std::vector<std::string>& names, const Rows& rows) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw common::OSError(fmt::format("cannot write {}", path.string()));
  std::string text;
  append_header(text, names);
  rows(text, out);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw common::OSError(fmt::format("cannot write {}", path.string()));
  std::error_code error;
  fs::permissions(path, created_file_mode(), fs::perm_options::replace, error);
  if (error) throw common::OSError(fmt::format("cannot write {}: {}", path.string(), error.message()));
}

}  // namespace

std::int64_t write_csv_file(const engine::DataFrame& frame, const fs::path& path) {
  std::int64_t rows = 0;
  write_csv_with(path, frame.columns(), [&](std::string& text, std::ofstream& out) {
    rows = frame.for_each_batch(65536, [&](const engine::Frame& batch) { append_rows(text, batch, &out); });
  });
  return rows;
}

namespace {

// Writes the file through `write` (which gives the rows it wrote) beside `location` and renames
// it into place; nothing is left behind on a failure.
std::int64_t publish_csv(std::string_view location, const std::function<std::int64_t(const fs::path&)>& write) {
  const fs::path target(parse_location(location).path);
  ensure_parent(target);
  const fs::path part = temporary_beside(target);
  std::int64_t rows = 0;
  try {
    rows = write(part);
    std::error_code error;
    fs::rename(part, target, error);
    if (error) throw common::OSError(fmt::format("cannot write {}: {}", target.string(), error.message()));
  } catch (...) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
  return rows;
}

}  // namespace

std::int64_t write_dataframe_to_csv(const EnvConfig*, const engine::SQLContext& context,
                                    const engine::DataFrame& frame, std::string_view location) {
  (void)context;
  return publish_csv(location, [&](const fs::path& part) { return write_csv_file(frame, part); });
}

std::int64_t write_frame_to_csv(const EnvConfig*, const engine::Frame& frame, std::string_view location) {
  return publish_csv(location, [&](const fs::path& part) {
    write_csv_with(part, frame.columns(),
                   [&](std::string& text, std::ofstream& out) { append_rows(text, frame, &out); });
    return static_cast<std::int64_t>(frame.num_rows());
  });
}

}  // namespace torma::orn::storage
