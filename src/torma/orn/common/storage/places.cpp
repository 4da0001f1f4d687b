#include "torma/orn/common/storage/places.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "torma/common/exceptions.h"
#include "torma/orn/common/storage/generation.h"

namespace torma::orn::storage {
namespace fs = std::filesystem;
namespace {

// A place as the file system resolves it: the path with its existing part resolved (links
// followed) and, for an existing file or folder, its device and inode (which a hard link
// shares).
struct Resolved {
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;
};

Resolved resolve(const fs::path& path) {
  Resolved out;
  std::error_code error;
  out.path = fs::weakly_canonical(path, error);
  if (error) out.path = path;
  struct stat status {};
  if (::stat(out.path.c_str(), &status) == 0) out.identity = std::pair{status.st_dev, status.st_ino};
  return out;
}

// The local path of a location; none for one that names no local place (which the job's own
// reading refuses with its own error).
std::optional<fs::path> local_path(const std::string& location) {
  try {
    return local_place(location);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

bool same(const Resolved& a, const Resolved& b) {
  return a.path == b.path || (a.identity && b.identity && *a.identity == *b.identity);
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto [folder_end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// A place of check_places with its resolved form.
struct Checked {
  const Place* place;
  Resolved resolved;
};

bool written(const Checked& c) { return c.place->use == PlaceUse::WRITTEN; }

[[noreturn]] void refuse_same(const Checked& earlier, const Checked& later) {
  if (written(earlier) && written(later)) {
    throw common::InvalidArgumentError(fmt::format(
        "The output locations coincide: {} and {} are both {}; each stored object needs a place of its own",
        earlier.place->what, later.place->what, later.resolved.path.string()));
  }
  const Checked& output = written(later) ? later : earlier;
  const Checked& other = written(later) ? earlier : later;
  throw common::InvalidArgumentError(fmt::format(
      "{} ({}) is the place of {}, {}; give {} a place of its own", output.place->what, output.resolved.path.string(),
      other.place->what,
      other.place->use == PlaceUse::READ ? "which the job reads: an output must not replace an input"
                                         : "which the creation job stored: an output must not replace a stored object",
      output.place->what));
}

[[noreturn]] void refuse_nested(const Checked& inner, const Checked& outer) {
  throw common::InvalidArgumentError(fmt::format("The output locations overlap: {} ({}) lies inside {} ({})",
                                                 inner.place->what, inner.resolved.path.string(), outer.place->what,
                                                 outer.resolved.path.string()));
}

// The stored tables' folder of temp_output_location and the identities of the tables in it,
// which another name (a hard link) may give too.
struct Tables {
  fs::path folder;
  std::vector<std::pair<dev_t, ino_t>> files;

  explicit Tables(const fs::path& home) : folder(resolve(home / "tables").path) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (const auto identity = resolve(entry.path()).identity) files.push_back(*identity);
    }
  }
  bool hold(const Resolved& place) const {
    return inside(place.path, folder) ||
           (place.identity && std::find(files.begin(), files.end(), *place.identity) != files.end());
  }
};

}  // namespace

std::optional<std::string> place_taken(const std::vector<Place>& places, const std::string& location) {
  const std::optional<fs::path> path = local_path(location);
  if (!path) return std::nullopt;
  const Resolved output = resolve(*path);
  for (const Place& place : places) {
    if (place.location.empty()) continue;
    const std::optional<fs::path> other = local_path(place.location);
    if (!other) continue;
    const Resolved resolved = resolve(*other);
    if (!place.tables_home) {
      if (same(resolved, output)) return place.what;
      continue;
    }
    if (Tables(resolved.path).hold(output)) return "the folder of the stored tables";
    if (inside(resolved.path, output.path)) return place.what;
  }
  return std::nullopt;
}

void check_places(const std::vector<Place>& places) {
  std::vector<Checked> files;
  std::optional<Checked> home;
  for (const Place& place : places) {
    if (place.location.empty()) continue;
    // An output that names no local place is refused where it is written.
    const std::optional<fs::path> path = place.use == PlaceUse::WRITTEN ? local_place(place.location)
                                                                        : local_path(place.location);
    if (!path) continue;
    Checked checked{&place, resolve(*path)};
    if (place.tables_home)
      home = std::move(checked);
    else
      files.push_back(std::move(checked));
  }
  std::optional<Tables> tables;
  if (home) tables.emplace(home->resolved.path);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const Checked& object = files[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Checked& other = files[j];
      if (!written(object) && !written(other)) continue;
      if (same(other.resolved, object.resolved)) refuse_same(other, object);
      if (inside(other.resolved.path, object.resolved.path)) refuse_nested(other, object);
      if (inside(object.resolved.path, other.resolved.path)) refuse_nested(object, other);
    }
    if (!written(object)) continue;
    const fs::path& path = object.resolved.path;
    if (tables && tables->hold(object.resolved)) {
      throw common::InvalidArgumentError(fmt::format(
          "{} ({}) lies inside the folder of the stored tables ({}), which every run of the creation job replaces",
          object.place->what, path.string(), tables->folder.string()));
    }
    if (home && inside(home->resolved.path, path)) {
      throw common::InvalidArgumentError(fmt::format("{} ({}) is the folder of temp_output_location ({}) or one around it",
                                                     object.place->what, path.string(),
                                                     home->resolved.path.string()));
    }
    if (fs::is_directory(path)) {
      throw common::InvalidArgumentError(
          fmt::format("{} ({}) is taken by a folder; it must name a file", object.place->what, path.string()));
    }
  }
  if (home && fs::exists(home->resolved.path) && !fs::is_directory(home->resolved.path)) {
    throw common::InvalidArgumentError(
        fmt::format("temp_output_location ({}) is a file; it must name a folder", home->resolved.path.string()));
  }
}

}  // namespace torma::orn::storage
