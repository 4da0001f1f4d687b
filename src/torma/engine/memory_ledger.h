#pragma once
// The memory the process holds in its own in-memory frames, outside the engine's buffer
// manager, and the sessions whose engine memory limit makes room for it.
//
// A session opened with a memory limit is the user's bound for the whole process: the engine's
// own limit is the user's less a fifth (for what the engine allocates outside its buffer
// manager) and, while collected frames (samples for pruning, recipe outputs) are alive, less
// what they hold, raised again as they are let go, so that frames and engine together stay
// within what the user set. The engine keeps at least a quarter of the limit, so that it can
// still run (and spill) when the frames alone would fill it.
#include <cstdint>
#include <optional>
#include <string>

namespace torma::engine::memory_ledger {

// Records `bytes` more (or, negative, fewer) held by frames; cheap unless the total moved by
// more than a step since the sessions' limits were last set, when it sets them anew.
void add(std::int64_t bytes) noexcept;
// What frames hold now.
std::int64_t held() noexcept;

// A memory size as the engine's memory_limit setting reads it ("4GB", "512MiB", "1.5 GB",
// "100000B"), in bytes; nullopt for a text it does not read so (e.g. a percentage).
std::optional<std::int64_t> parse_memory_size(const std::string& text);

// Something whose engine limit follows the ledger: told the bytes frames hold now.
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual void frames_hold(std::int64_t bytes) noexcept = 0;
};
// Registers a keeper (told the current total at once) / removes it; a removed keeper is not
// called again once unregister returns.
void register_keeper(Keeper* keeper);
void unregister_keeper(Keeper* keeper);

}  // namespace torma::engine::memory_ledger
