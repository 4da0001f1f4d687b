#include "torma/orn/common/storage/generation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include "qv_protobuf/torma_orn/v1/pipeline.pb.h"
#include "torma/common/json.h"
#include "torma/common/pyjson.h"
#include "torma/common/temporary_file.h"
#include "torma/orn/common/storage/storage.h"

namespace torma::orn::storage {
namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;
using common::Json;

namespace {

struct DigestContext {
  DigestContext() : context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
      throw common::RuntimeError("cannot start a SHA-256 digest");
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) throw common::RuntimeError("cannot compute a SHA-256 digest");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
      throw common::RuntimeError("cannot compute a SHA-256 digest");
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
};

bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw common::OSError(fmt::format("cannot write {}", path.string()));
  }
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw common::OSError(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void rename_over(const fs::path& part, const fs::path& target) {
  std::error_code error;
  fs::rename(part, target, error);
  if (error)
    throw common::OSError(fmt::format("cannot publish {}: {}", target.string(), error.message()));
}

// Whether `name` is a leftover of a write to the file called `target_name`: a staged part
// (".<target>.<...>.part") or the engine's temporary file of the target or of a part
// (".<target>.tmp-<...>", "..<target>.<...>.part.tmp-<...>").
bool is_leftover_of(const std::string& name, const std::string& target_name) {
  const bool beside = name.rfind("." + target_name + ".", 0) == 0 || name.rfind(".." + target_name + ".", 0) == 0;
  if (!beside) return false;
  const std::string rest = name.substr(name.find(target_name) + target_name.size());
  return rest.find(".part") != std::string::npos || rest.rfind(".tmp-", 0) == 0;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

std::string file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw GenerationError(fmt::format("cannot read {} to check it", path.string()));
  DigestContext digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw GenerationError(fmt::format("cannot read {} to check it", path.string()));
  return digest.hex();
}

// ---- Record ---------------------------------------------------------------------------------

std::string GenerationRecord::to_text() const {
  Json record = Json::object();
  record["generation"] = id;
  record["table_map"] = table_map_digest;
  record["tables"] = table_digests;
  record["pipeline"] = pipeline_digest;
  return common::pyjson::dumps(record);
}

GenerationRecord GenerationRecord::parse(std::string_view text, const std::string& where) {
  const auto refuse = [&](const std::string& why) {
    return GenerationError(fmt::format("The generation record {} is not readable ({}): run the creation job again",
                                       where, why));
  };
  Json record;
  try {
    record = common::pyjson::loads(std::string(text));
  } catch (const std::exception&) {
    throw refuse("not JSON");
  }
  if (!record.is_object()) throw refuse("not a JSON object");
  const auto id = record.find("generation");
  if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    throw refuse("no generation id");
  GenerationRecord out;
  out.id = id->get<std::string>();
  for (const char* key : {"table_map", "pipeline"}) {
    const auto value = record.find(key);
    if (value == record.end() || !is_digest(*value)) throw refuse(fmt::format("no digest of \"{}\"", key));
  }
  out.table_map_digest = record["table_map"].get<std::string>();
  out.pipeline_digest = record["pipeline"].get<std::string>();
  const auto tables = record.find("tables");
  if (tables == record.end() || !tables->is_array()) throw refuse("no list of table digests");
  for (const Json& digest : *tables) {
    if (!is_digest(digest)) throw refuse("a table digest is not a SHA-256 digest");
    out.table_digests.push_back(digest.get<std::string>());
  }
  return out;
}

// ---- Seal -----------------------------------------------------------------------------------

std::string pipeline_bytes(const v1::Pipeline& message) {
  // Sized once, then written in place.
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw common::ValueError("cannot serialise a pipeline message");
  std::string out(size, '\0');
  {
    google::protobuf::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
    if (coded.HadError() || coded.ByteCount() != static_cast<std::int64_t>(size))
      throw common::ValueError("cannot serialise a pipeline message");
  }
  return out;
}

std::string bytes_without_generation(const std::string& name, const std::string& bytes) {
  if (name == "pipeline.pb") {
    v1::Pipeline message;
    if (!message.ParseFromString(bytes)) return bytes;
    message.clear_generation();
    return pipeline_bytes(message);
  }
  if (name == GENERATION_RECORD_FILE) {
    GenerationRecord record = GenerationRecord::parse(bytes, name);
    record.id.clear();
    record.pipeline_digest.clear();
    return record.to_text();
  }
  return bytes;
}

namespace {

// The digest of the message's deterministic bytes taken with the generation's digest empty.
// Fields are written in the order of their numbers, unknown ones after them, and the
// generation has the highest number: when there are no unknown fields, those bytes are the
// message's own bytes with the generation's part at their end replaced, which spares copying
// the whole message to clear one text. Any other layout takes the copy.
std::string unsealed_digest(const v1::Pipeline& message) {
  v1::Generation unsealed_generation = message.generation();
  unsealed_generation.clear_digest();
  static const bool generation_last = [] {
    const auto* descriptor = v1::Pipeline::descriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      if (descriptor->field(i)->number() > v1::Pipeline::kGenerationFieldNumber) return false;
    }
    return true;
  }();
  if (generation_last && message.GetReflection()->GetUnknownFields(message).empty()) {
    const std::string bytes = pipeline_bytes(message);
    const auto generation_field = [](const v1::Generation& generation) {
      std::string out;
      google::protobuf::io::StringOutputStream stream(&out);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
          v1::Pipeline::kGenerationFieldNumber, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      coded.WriteVarint32(static_cast<std::uint32_t>(generation.ByteSizeLong()));
      generation.SerializeWithCachedSizes(&coded);
      return out;
    };
    const std::string sealed = generation_field(message.generation());
    if (bytes.size() >= sealed.size() && bytes.compare(bytes.size() - sealed.size(), sealed.size(), sealed) == 0) {
      DigestContext digest;
      digest.update(bytes.data(), bytes.size() - sealed.size());
      const std::string unsealed = generation_field(unsealed_generation);
      digest.update(unsealed.data(), unsealed.size());
      return digest.hex();
    }
  }
  v1::Pipeline copy = message;
  *copy.mutable_generation() = std::move(unsealed_generation);
  return sha256_hex(pipeline_bytes(copy));
}

}  // namespace

void seal_pipeline(v1::Pipeline& message, const std::string& id) {
  message.mutable_generation()->set_id(id);
  message.mutable_generation()->clear_digest();
  const std::string digest = sha256_hex(pipeline_bytes(message));
  message.mutable_generation()->set_digest(digest);
}

std::string check_pipeline_seal(const v1::Pipeline& message, const std::string& where) {
  if (!message.has_generation() || message.generation().id().empty()) {
    throw GenerationError(fmt::format(
        "The pipeline {} carries no generation: it was not stored by this version of the creation job; "
        "run the creation job again",
        where));
  }
  if (unsealed_digest(message) != message.generation().digest()) {
    throw GenerationError(fmt::format(
        "The pipeline {} differs from what its creation job stored (generation {}): it was changed or damaged; "
        "run the creation job again",
        where, message.generation().id()));
  }
  return message.generation().id();
}

void require_same_generation(const std::string& tables_generation, const std::string& tables_where,
                             const std::string& pipeline_generation, const std::string& pipeline_where) {
  if (tables_generation == pipeline_generation) return;
  throw GenerationError(fmt::format(
      "The stored tables at {} (generation {}) and the pipeline {} (generation {}) were stored by different runs "
      "of the creation job and are not used together: run the creation job again, then the steps after it",
      tables_where, tables_generation, pipeline_where, pipeline_generation));
}

// ---- Locks ----------------------------------------------------------------------------------

fs::path local_place(std::string_view location) {
  fs::path path = fs::path(parse_location(location).path).lexically_normal();
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

fs::path lock_file_for(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".lock");
}

LocationLocks::LocationLocks(std::vector<fs::path> targets, const std::function<void(const fs::path&)>& on_wait,
                             bool shared) {
  std::vector<fs::path> locks;
  for (const fs::path& target : targets) locks.push_back(lock_file_for(target).lexically_normal());
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  try {
    for (const fs::path& lock : locks) {
      std::error_code error;
      if (!shared) fs::create_directories(lock.parent_path(), error);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 && shared) fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && shared) continue;
      if (fd < 0) {
        throw common::OSError(fmt::format("cannot create the lock file {}: {}", lock.string(), std::strerror(errno)));
      }
      descriptors_.push_back(fd);
      const int mode = shared ? LOCK_SH : LOCK_EX;
      if (::flock(fd, mode | LOCK_NB) == 0) continue;
      if (errno != EWOULDBLOCK) {
        throw common::OSError(fmt::format("cannot lock {}: {}", lock.string(), std::strerror(errno)));
      }
      if (on_wait) on_wait(lock);
      while (::flock(fd, mode) != 0) {
        if (errno != EINTR) throw common::OSError(fmt::format("cannot lock {}: {}", lock.string(), std::strerror(errno)));
      }
    }
  } catch (...) {
    for (const int fd : descriptors_) ::close(fd);
    throw;
  }
}

LocationLocks::~LocationLocks() {
  // Closing the descriptor releases its lock. The lock files stay: removing one could let a
  // waiter hold a lock on a file that a newcomer no longer sees.
  for (const int fd : descriptors_) ::close(fd);
}

// ---- Staging and publication ----------------------------------------------------------------

StagedGeneration::StagedGeneration(std::string id, fs::path journal) : id_(std::move(id)), journal_(std::move(journal)) {}

StagedGeneration::~StagedGeneration() {
  if (published_) return;
  for (const auto& [part, target] : parts_) {
    std::error_code ignored;
    fs::remove(part, ignored);
  }
}

fs::path StagedGeneration::stage(const fs::path& target) {
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (error) {
    throw common::OSError(
        fmt::format("cannot create the folder {}: {}", target.parent_path().string(), error.message()));
  }
  const fs::path part = target.parent_path() / fmt::format(".{}.{}.part", target.filename().string(), id_);
  parts_.emplace_back(part, target);
  return part;
}

fs::path StagedGeneration::stage_bytes(const fs::path& target, std::string_view bytes) {
  const fs::path part = stage(target);
  write_whole(part, bytes);
  return part;
}

void StagedGeneration::publish(const std::function<void(int)>& after_rename) {
  for (const auto& [part, target] : parts_) {
    if (!fs::is_regular_file(part)) throw common::OSError(fmt::format("{} was not written", target.string()));
  }
  Json renames = Json::array();
  for (const auto& [part, target] : parts_) renames.push_back(Json::array({part.string(), target.string()}));
  const Json journal{{"generation", id_}, {"renames", renames}};
  const fs::path journal_part = journal_.parent_path() / ("." + journal_.filename().string() + "." + id_ + ".part");
  write_whole(journal_part, common::pyjson::dumps(journal));
  rename_over(journal_part, journal_);
  // From here on the generation is the one on record: the renames go forward, now or in the
  // next run.
  published_ = true;
  if (after_rename) after_rename(-1);
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    rename_over(parts_[i].first, parts_[i].second);
    if (after_rename) after_rename(static_cast<int>(i));
  }
  // Published: a journal that cannot be removed is completed (to no effect) by the next run.
  std::error_code ignored;
  fs::remove(journal_, ignored);
}

bool complete_interrupted_publication(const fs::path& journal) {
  if (!fs::exists(journal)) return false;
  Json record;
  try {
    record = common::pyjson::loads(read_whole(journal));
  } catch (const std::exception& error) {
    throw GenerationError(fmt::format("The publication journal {} is not readable: {}", journal.string(), error.what()));
  }
  if (!record.is_object() || !record.contains("renames") || !record["renames"].is_array())
    throw GenerationError(fmt::format("The publication journal {} lists no renames", journal.string()));
  for (const Json& rename : record["renames"]) {
    if (!rename.is_array() || rename.size() != 2 || !rename[0].is_string() || !rename[1].is_string())
      throw GenerationError(fmt::format("The publication journal {} holds a malformed rename", journal.string()));
    const fs::path part = rename[0].get<std::string>();
    if (fs::exists(part)) rename_over(part, rename[1].get<std::string>());
  }
  fs::remove(journal);
  return true;
}

void remove_leftovers_beside(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  const std::string name = target.filename().string();
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    if (!is_leftover_of(entry.path().filename().string(), name)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that writes the file `name` when it is a leftover of one: ".<target>.<pid>.<16
// hex digits>.part" or ".<target>.tmp-<pid>-<n>" (with one more leading "." for the engine's
// files of a part written by an earlier version); 0 for any other name. `target`, when given,
// is the name the leftover must be of.
pid_t writer_of(const std::string& name, const std::string& target) {
  if (name.size() < 2 || name[0] != '.') return 0;
  std::string_view rest(name);
  if (!target.empty()) {
    const std::string own = "." + target + ".";
    if (name.rfind(own, 0) != 0 && name.rfind("." + own, 0) != 0) return 0;
  }
  constexpr std::string_view PART = ".part";
  std::string_view pid_text;
  if (rest.ends_with(PART)) {
    rest.remove_suffix(PART.size());
    const auto hex_start = rest.rfind('.');
    if (hex_start == std::string_view::npos) return 0;
    const std::string_view hex = rest.substr(hex_start + 1);
    if (hex.size() != 16 || !std::all_of(hex.begin(), hex.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      return 0;
    rest = rest.substr(0, hex_start);
    const auto pid_start = rest.rfind('.');
    if (pid_start == std::string_view::npos) return 0;
    pid_text = rest.substr(pid_start + 1);
  } else {
    const auto tmp = rest.rfind(".tmp-");
    if (tmp == std::string_view::npos) return 0;
    rest = rest.substr(tmp + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return 0;
    pid_text = rest.substr(0, dash);
  }
  if (!all_digits(pid_text) || pid_text.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

}  // namespace

void remove_leftovers_of_ended_processes(const fs::path& folder, const std::string& target_name) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const pid_t writer = writer_of(entry.path().filename().string(), target_name);
    if (writer <= 0) continue;
    const auto changed = common::last_change(entry.path());
    if (!changed || !common::writer_ended(writer, *changed)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

void remove_hidden_files_in(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != '.' || !entry.is_regular_file(error)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

}  // namespace torma::orn::storage
