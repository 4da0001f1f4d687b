#include "torma/engine/memory_ledger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace torma::engine::memory_ledger {
namespace {

// Below this change the sessions' limits are left as they are: a frame of a few rows moves
// nothing, and a sample collected column by column resets the limits a few dozen times.
constexpr std::int64_t STEP = 16LL << 20;

std::atomic<std::int64_t> total{0};
std::atomic<std::int64_t> told{0};  // the total the keepers were last told

struct Keepers {
  std::mutex mutex;
  std::vector<Keeper*> list;
};
Keepers& keepers() {
  static Keepers* k = new Keepers();  // never destroyed: frames may be let go at exit
  return *k;
}

void tell(std::int64_t now) noexcept {
  Keepers& k = keepers();
  std::lock_guard lock(k.mutex);
  told = now;
  for (Keeper* keeper : k.list) keeper->frames_hold(now);
}

}  // namespace

void add(std::int64_t bytes) noexcept {
  const std::int64_t now = total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (std::llabs(now - told.load(std::memory_order_relaxed)) < STEP) return;
  tell(now);
}

std::int64_t held() noexcept { return total.load(std::memory_order_relaxed); }

std::optional<std::int64_t> parse_memory_size(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t start = i;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == start) return std::nullopt;
  char* end = nullptr;
  const std::string number_text = text.substr(start, i - start);
  const double number = std::strtod(number_text.c_str(), &end);
  if (end != number_text.c_str() + number_text.size() || !std::isfinite(number)) return std::nullopt;
  std::string unit;
  for (; i < text.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  static const std::pair<const char*, double> UNITS[] = {
      {"", 1},          {"b", 1},          {"byte", 1},       {"bytes", 1},
      {"kb", 1e3},      {"mb", 1e6},       {"gb", 1e9},       {"tb", 1e12},
      {"kib", 1024.0},  {"mib", 1048576.0}, {"gib", 1073741824.0}, {"tib", 1099511627776.0}};
  for (const auto& [name, factor] : UNITS) {
    if (unit == name) {
      const double bytes = number * factor;
      if (bytes >= 9e18) return std::nullopt;
      return static_cast<std::int64_t>(bytes);
    }
  }
  return std::nullopt;
}

void register_keeper(Keeper* keeper) {
  Keepers& k = keepers();
  std::lock_guard lock(k.mutex);
  k.list.push_back(keeper);
  keeper->frames_hold(total.load());
}

void unregister_keeper(Keeper* keeper) {
  Keepers& k = keepers();
  std::lock_guard lock(k.mutex);
  k.list.erase(std::remove(k.list.begin(), k.list.end(), keeper), k.list.end());
}

}  // namespace torma::engine::memory_ledger
