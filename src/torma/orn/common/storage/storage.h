#pragma once
// Storage of the jobs' inputs and outputs. Locations are `file://` URLs or plain paths on
// the local file system; other schemes are refused with a clear error. Every put is atomic:
// the bytes go to a temporary file in the target's folder, which is then renamed over the
// target, so a reader sees the old object or the new one, never a part. A put replaces an
// existing object only when asked to (`overwrite`); a missing object raises
// ResourceNotFoundError.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "torma/engine/dataframe.h"
#include "torma/engine/sql_context.h"

namespace qv_protobuf::torma_orn::v1 {
class EnvConfig;
}

namespace torma::orn::storage {

using EnvConfig = qv_protobuf::torma_orn::v1::EnvConfig;

// A location taken apart; `path` starts with "/" for absolute locations.
struct ParsedUrl {
  std::string scheme;  // "file" for plain paths too
  std::string netloc;
  std::string path;
};

// Parses a `file://` URL or a plain path (relative paths are made absolute against the
// working folder). InvalidArgumentError for any other scheme or a remote host.
ParsedUrl parse_location(std::string_view location);

class Storage {
 public:
  virtual ~Storage() = default;
  // Writes the object at `remote` into the local file `local` (replacing it).
  virtual void get(const std::string& remote, const std::string& local) const = 0;
  // The bytes of the object at `remote`, as `get` would write them (through a temporary file
  // unless the storage reads them directly).
  virtual std::string read(const std::string& remote) const;
  // Stores the local file `local` at `remote`; FileExistsError when the object exists and
  // `overwrite` is false.
  virtual void put(const std::string& local, const std::string& remote, bool overwrite) const = 0;
  virtual bool exists(const std::string& remote) const = 0;
  // Removes the object at `remote`; nothing when there is none.
  virtual void remove(const std::string& remote) const = 0;
  // Joins a base location and parts with "/": full_path(a, {"tables", "0"}) ==
  // full_path(full_path(a, {"tables"}), {"0"}).
  std::string full_path(std::string_view base, const std::vector<std::string>& parts) const;
};

// The local file system. Remote paths without a leading "/" are taken from the root, as the
// path part of a URL is once its leading slash is removed.
class LocalStorage : public Storage {
 public:
  void get(const std::string& remote, const std::string& local) const override;
  std::string read(const std::string& remote) const override;
  void put(const std::string& local, const std::string& remote, bool overwrite) const override;
  bool exists(const std::string& remote) const override;
  void remove(const std::string& remote) const override;
  static std::filesystem::path resolve(const std::string& remote);
};

std::shared_ptr<Storage> get_storage(const EnvConfig* env_config = nullptr);
// The storage serving `location`, and the location parsed.
std::pair<std::shared_ptr<Storage>, ParsedUrl> get_default_storage_with_url(std::string_view location);

// Stores files at one location on behalf of a project.
class FileTransaction {
 public:
  FileTransaction(std::string location, const EnvConfig* env_config = nullptr, std::string project_id = "");
  void put(const std::string& local, bool overwrite = false) const;
  const std::string& location() const { return location_; }

 private:
  std::string location_;
  std::string project_id_;
  std::shared_ptr<Storage> storage_;
  ParsedUrl url_;
};

// A name beside `target` in its folder that no other writer picks (a hidden ".part" name).
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Writes `text` to `path` atomically (temporary file in the same folder, then rename).
void write_file_atomically(const std::filesystem::path& path, std::string_view text, bool overwrite = true);

// The one CSV form of the datasets the jobs write (the sampled dataset, the full dataset, the
// predictions), so that equal values are equal texts whichever job wrote them and however many
// rows were written together: a header line of the column names, "," between fields, "\n" after
// each record, a field quoted (inner quotes doubled) only when it holds ",", a quote, "\n" or
// "\r", and an empty field for a missing value (a NaN number too). Each value's text depends on
// the value alone: integers in decimal; other numbers in their shortest round-trip form
// ("0.1", "1e+16"), whole numbers below 10^15 without a fraction ("1", as an integer column
// read with missing values holds them); booleans "true"/"false"; dates "YYYY-MM-DD";
// timestamps "YYYY-MM-DD HH:MM:SS" with the fraction digits the value needs (none, 6 or 9);
// lists and maps as Python's json.dumps writes them; texts as they are.
std::string csv_text(const engine::Frame& frame);

// The frame's rows in that form written straight into the local file `path`, a name nobody
// reads (one of temporary_beside, which the caller renames into place). Gives the number of
// rows written.
std::int64_t write_csv_file(const engine::DataFrame& frame, const std::filesystem::path& path);

// The frame's rows in that form at `location`, written beside it and renamed into place, so a
// failure leaves nothing behind. The rows stream from the engine in batches. `context` is the
// SQL context the frame belongs to. Gives the number of rows written.
std::int64_t write_dataframe_to_csv(const EnvConfig* env_config, const engine::SQLContext& context,
                            const engine::DataFrame& frame, std::string_view location);
// The same for rows already held in memory.
std::int64_t write_frame_to_csv(const EnvConfig* env_config, const engine::Frame& frame, std::string_view location);

}  // namespace torma::orn::storage
