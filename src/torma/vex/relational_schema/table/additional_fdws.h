#pragma once
// Candidate feature derivation windows beyond the user's, each paired with a gap.
#include <optional>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/vex/duration/duration.h"

namespace torma::vex {

using Windows = std::vector<Duration>;
using Gaps = std::vector<std::optional<Duration>>;

// Normal mode: for a single window, up to three shorter candidates (0.5 % < ratio < 50 %,
// longer than the time index's finest unit, "min_time_unit" of col_metadata). Assessment mode
// (is_rqa): per window the shortest candidate at least twice as long, with a copy of its gap,
// unless a window of that length with a gap of that length is already listed (a user's window
// or an earlier suggestion).
std::pair<Windows, Gaps> generate_additional_fdws(const Windows& original_fdws,
                                                  const Gaps& original_bhgs,
                                                  const common::Json& col_metadata,
                                                  bool is_rqa = false);
std::pair<Windows, Gaps> _generate_additional_fdws(const Windows& original_fdws,
                                                   const Gaps& original_bhgs,
                                                   const Windows& possible_additional_fdws,
                                                   const common::Json& col_metadata);
std::pair<Windows, Gaps> _generate_additional_fdws_rqa(const Windows& original_fdws,
                                                       const Gaps& original_bhgs,
                                                       const Windows& possible_additional_fdws);

}  // namespace torma::vex
