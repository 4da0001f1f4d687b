#pragma once
// The places a job touches, and the one check of them that every job makes before it reads or
// writes anything: no output may replace one of the job's inputs, a stored object of the
// generation it reads or writes, or another of its own outputs. Places are compared as the
// file system resolves them: `file://` URLs, relative paths, "..", symbolic links and hard
// links name the same place as the plain path (existing files by device and inode, a file
// still to be made by its resolved folder).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torma::orn::storage {

// What a job does with a place.
enum class PlaceUse {
  READ,     // an input of the job: a data source, the configuration, a result it reads
  STORED,   // an object the creation job stored, which the job reads or leaves alone
  WRITTEN,  // an output of the job
};

struct Place {
  std::string what;   // as the configuration names it ("quarn_pipeline_location")
  std::string location;  // a storage location (a plain path or a file:// URL)
  PlaceUse use = PlaceUse::READ;
  // The folder of the stored tables' location (temp_output_location): nothing written may lie
  // in its tables folder nor around it.
  bool tables_home = false;
};

// InvalidArgumentError naming both places when an output (a WRITTEN place) coincides with
// another place or lies inside it (or it inside the output), an output lies inside the stored
// tables' folder or around temp_output_location, or an output's place is taken by a folder.
// Places without a location, and inputs that no local path names, are left out.
void check_places(const std::vector<Place>& places);

// The place of `places` that a file written at `location` would replace (the same file, a stored
// table, temp_output_location or a folder inside it), by its `what`; none when the location is
// free of them.
std::optional<std::string> place_taken(const std::vector<Place>& places, const std::string& location);

}  // namespace torma::orn::storage
