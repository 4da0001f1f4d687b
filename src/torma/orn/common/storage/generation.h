#pragma once
// Generations of stored objects. The creation job's stored objects (the stored tables, their
// index file, both pipeline forms and the sample) lie in several places and are read by later
// jobs in other processes; they are useful only together. One run of the job makes one
// generation of them: an id made when the run starts, every object written under a hidden
// `.part` name beside its target, then all of them renamed into place in one publication.
//
// What a reader can rely on:
//  - The generation record (`generation.json` beside `table_map.json`) names the generation and
//    holds the SHA-256 digest of the index file, of every stored table and of the pipeline
//    message's bytes; the pipeline message carries the same id and a digest of itself. A reader
//    checks both before it uses anything, and refuses objects of two generations, or changed
//    bytes, with a GenerationError: never a mix.
//  - A kill before the publication leaves the earlier generation in place, untouched; the
//    publication first records its renames in a journal, so a kill during the renames is
//    completed by the next run on the same locations (readers refuse the half-published state
//    meanwhile). The next run also removes the `.part` files that a killed run left behind.
//  - Two runs on the same locations do not interleave: each holds locks on lock files beside
//    its targets for as long as it writes, and a second run waits for the first.
//
// Digests guard against mixed and damaged objects, not against a deliberate forger.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torma/common/error.h"

namespace qv_protobuf::torma_orn::v1 {
class Pipeline;
}

namespace torma::orn::storage {

// Stored objects that are not one whole generation, or whose bytes changed since they were
// written.
TORMA_DECLARE_ERROR(GenerationError, common::Error, "GenerationError");

// The generation record's name beside the index file of the stored tables.
inline constexpr const char* GENERATION_RECORD_FILE = "generation.json";

// SHA-256 of bytes, and of a file's bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string file_sha256_hex(const std::filesystem::path& path);

// What one generation recorded about its stored tables and pipeline.
struct GenerationRecord {
  std::string id;
  std::string table_map_digest;
  std::vector<std::string> table_digests;  // by table index
  std::string pipeline_digest;             // of the pipeline message's stored bytes

  // One JSON line: {"generation": id, "table_map": digest, "tables": [...], "pipeline": digest}.
  std::string to_text() const;
  // GenerationError naming `where` for a text that is not such a record.
  static GenerationRecord parse(std::string_view text, const std::string& where);
};

// ---- The pipeline's seal --------------------------------------------------------------------
// Sets the message's generation to `id` with the digest of the message's deterministic bytes
// (taken with the digest itself empty).
void seal_pipeline(qv_protobuf::torma_orn::v1::Pipeline& message, const std::string& id);
// The generation id of a sealed message; GenerationError naming `where` when the message has no
// generation or its content differs from what was sealed.
std::string check_pipeline_seal(const qv_protobuf::torma_orn::v1::Pipeline& message, const std::string& where);
// The message's bytes as they are stored: deterministic serialization (maps in key order).
std::string pipeline_bytes(const qv_protobuf::torma_orn::v1::Pipeline& message);

// The bytes of the stored object `name` (a file name such as "pipeline.pb" or the generation
// record's) with what makes each generation its own cleared: the pipeline message's generation
// and the record's id and pipeline digest. Two runs on one input give the same such bytes for
// every object; other objects are returned as they are.
std::string bytes_without_generation(const std::string& name, const std::string& bytes);

// GenerationError when the tables' generation differs from the pipeline's.
void require_same_generation(const std::string& tables_generation, const std::string& tables_where,
                             const std::string& pipeline_generation, const std::string& pipeline_where);

// ---- Locks ----------------------------------------------------------------------------------
// The local path of a storage location, normalised and without a trailing "/": the form in
// which writers and readers name the same place (and so the same lock file).
std::filesystem::path local_place(std::string_view location);

// The lock file of a target: ".<name>.lock" beside it.
std::filesystem::path lock_file_for(const std::filesystem::path& target);

// Exclusive locks on the lock files of `targets`, taken in path order (so two holders of
// overlapping sets never wait on each other in a circle) and held until destruction. A lock
// held by another process is waited for; `on_wait` is told which one first. The operating
// system releases the locks of a process that dies, however it dies.
//
// Readers take them shared (`shared`): many readers together, none while a writer holds them,
// so the objects a reader checked stay the ones it reads. A reader that cannot create or open a
// lock file (a folder it may only read) goes without that lock: nobody can write there either.
class LocationLocks {
 public:
  explicit LocationLocks(std::vector<std::filesystem::path> targets,
                         const std::function<void(const std::filesystem::path&)>& on_wait = {}, bool shared = false);
  ~LocationLocks();
  LocationLocks(const LocationLocks&) = delete;
  LocationLocks& operator=(const LocationLocks&) = delete;

 private:
  std::vector<int> descriptors_;
};

// ---- Staging and publication ----------------------------------------------------------------
// The objects of one generation, written beside their targets and published together. The
// journal is where the publication's renames are recorded while they run.
class StagedGeneration {
 public:
  StagedGeneration(std::string id, std::filesystem::path journal);
  // Removes every part that was not published.
  ~StagedGeneration();
  StagedGeneration(const StagedGeneration&) = delete;
  StagedGeneration& operator=(const StagedGeneration&) = delete;

  const std::string& id() const { return id_; }
  // The name to write `target`'s new content under (nothing is created); published in the
  // order staged. Its folder is created.
  std::filesystem::path stage(const std::filesystem::path& target);
  // Writes `bytes` under a staged name for `target`.
  std::filesystem::path stage_bytes(const std::filesystem::path& target, std::string_view bytes);
  // Renames every staged part over its target, after recording the renames in the journal;
  // removes the journal when all are done. `after_rename(i)`, when given, runs after the i-th
  // rename (0-based) and after the journal is written (i = -1): a test's place to stop.
  void publish(const std::function<void(int)>& after_rename = {});

 private:
  std::string id_;
  std::filesystem::path journal_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> parts_;  // part, target
  bool published_ = false;
};

// Completes the publication that a killed run left half done at `journal`: renames the parts
// it lists that are still there and removes the journal. Gives whether there was one.
bool complete_interrupted_publication(const std::filesystem::path& journal);

// Removes what killed runs left beside `target`: its ".part" files and the engine's temporary
// files of them. Nothing else is touched.
void remove_leftovers_beside(const std::filesystem::path& target);
// Removes the files of `folder` that processes which have ended left half written: the parts
// of storage writes (".<name>.<pid>.<16 hex digits>.part") and the engine's temporary files
// (".<name>.tmp-<pid>-<n>"), of any name, or only of the target file `target_name` when it is
// given. The file of a process that still runs is kept (see common::writer_ended).
void remove_leftovers_of_ended_processes(const std::filesystem::path& folder, const std::string& target_name = {});
// Removes every hidden file of `folder` (a folder this system owns, such as the stored tables').
void remove_hidden_files_in(const std::filesystem::path& folder);

}  // namespace torma::orn::storage
