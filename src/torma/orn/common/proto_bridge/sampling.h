#pragma once
// The sampling parameters: which rows of the primary table the supervised pruning of pipeline
// generation may use, following the project's validation partitioning.
#include <functional>
#include <string>
#include <string_view>

#include "qv_protobuf/torma_orn/v1/source_config.pb.h"
#include "torma/common/json.h"

namespace torma::orn::proto_bridge {

// What the sampling parameters need of the job's platform layers.
struct SamplingServices {
  // The earliest validation start of a date-time partitioning's backtests (null when the
  // request has none); stored unread under "exclude_rows_after".
  std::function<common::Json(const common::Json& backtests)> find_earliest_validation_start_date;
  // Downloads the stored object at a storage location into the named local file.
  std::function<void(const std::string& location, const std::string& local_file)> download;
};

// One of:
//   "cv_method" "DatetimeCV": {"exclude_rows_after": earliest validation start};
//   "UserCV" with "cv_holdout_level": {"partition_column", "exclude_rows": [level]};
//   "UserCV" with "training_level" only: {"partition_column", "feature_selection_rows": [level]};
//   "UserCV" with neither level: {};
//   any other method: {"feature_selection_rows": the rows of every stored row array of
//     `training_partition_mapping` end to end, "partition_column": `row_idx_col`}.
// KeyError for a request without "cv_method", or a user partitioning without
// "user_partition_col"; ValueError when there is no stored array to join or an array cannot be
// read. Downloads go to temporary files, removed on every path.
common::Json extract_legacy_sampling_parameters(const qv_protobuf::torma_orn::v1::SourceConfig& source_config,
                                                const common::Json& request,
                                                const SamplingServices& services);

// The elements of a one-dimensional array in the NumPy array file format, as JSON values:
// integers, floats, booleans and texts ('<i8', '<i4', '<u8', '<u4', '<f8', '<f4', '|b1',
// '<U<n>', '|S<n>', either byte order). Object arrays are refused: their contents would have
// to be unpickled. ValueError naming `name` for anything else.
common::Json read_npy_array(std::string_view bytes, std::string_view name);

}  // namespace torma::orn::proto_bridge
