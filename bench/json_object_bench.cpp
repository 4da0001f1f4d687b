// Building one large ordered JSON object entry by entry, and erasing from it, with the code
// base's Json beside the library's own ordered object (nlohmann::ordered_json, whose entries
// are copied when it grows and whose keys are found by a scan). Each entry is a small column
// form, keyed by a column-like name. The time per entry stays flat when the building is linear.
//
//   json_object_bench [entries ...]      (default: 2500 10000 40000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "torma/common/json.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class J>
J entry(int i, const std::string& key) {
  return J{{"dtype", "float"},
           {"name", key},
           {"definition", {{"inputs", J::array({J::array({"events", "n" + std::to_string(i)})})}, {"join", nullptr}}},
           {"metadata", {{"origin", "events"}, {"kinds", J::array({"numeric", "windowed"})}}}};
}

std::string key_of(int i) { return "events" + std::to_string(i % 4) + "[n" + std::to_string(i) + "] (30 days sum)"; }

struct Times {
  double build;
  double erase;
};

template <class J>
Times run(int n) {
  const auto start = Clock::now();
  J object = J::object();
  for (int i = 0; i < n; ++i) {
    const std::string key = key_of(i);
    object[key] = entry<J>(i, key);
  }
  const double build = std::chrono::duration<double>(Clock::now() - start).count();
  if (object.size() != static_cast<std::size_t>(n)) std::abort();
  // Every tenth entry, from the front: each erase closes a gap.
  const auto erase_start = Clock::now();
  for (int i = 0; i < n; i += 10) object.erase(key_of(i));
  const double erase = std::chrono::duration<double>(Clock::now() - erase_start).count();
  return {build, erase};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2500, 10000, 40000};
  for (const int n : sizes) {
    const Times ours = run<torma::common::Json>(n);
    const Times library = run<nlohmann::ordered_json>(n);
    std::printf(
        "entries=%d json_build_seconds=%.4f json_build_us_per_entry=%.2f json_erase_seconds=%.4f "
        "ordered_json_build_seconds=%.4f ordered_json_build_us_per_entry=%.2f ordered_json_erase_seconds=%.4f\n",
        n, ours.build, 1e6 * ours.build / n, ours.erase, library.build, 1e6 * library.build / n, library.erase);
    std::fflush(stdout);
  }
  return 0;
}
