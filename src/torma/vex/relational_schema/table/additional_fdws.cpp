#include "torma/vex/relational_schema/table/additional_fdws.h"

#include "torma/common/error.h"

namespace torma::vex {

namespace {

double ratio(const Duration& candidate, const Duration& window) {
  const double length = window.duration_in_seconds();
  if (length == 0) throw common::Error("float division by zero", "ZeroDivisionError");
  return candidate.duration_in_seconds() / length;
}

double min_length_seconds(const common::Json& col_metadata) {
  if (col_metadata.is_object()) {
    auto it = col_metadata.find("min_time_unit");
    if (it != col_metadata.end() && it->is_string()) {
      const auto& unit = it->get_ref<const std::string&>();
      if (unit == "SECOND") return 1;
      if (unit == "MINUTE") return 60;
      if (unit == "HOUR") return 3600;
    }
  }
  return 86400;
}

// The length of a gap in seconds; an absent gap is none long.
double gap_seconds(const std::optional<Duration>& gap) { return gap ? gap->duration_in_seconds() : 0; }

// Whether a window of this length before a gap of this length is already among `windows`: its
// derived columns would carry the same names and overwrite the others.
bool already_listed(const Duration& window, const std::optional<Duration>& gap, const Windows& windows,
                    const Gaps& gaps) {
  for (std::size_t j = 0; j < windows.size(); ++j) {
    const std::optional<Duration> other_gap = j < gaps.size() ? gaps[j] : std::nullopt;
    if (windows[j].duration_in_seconds() == window.duration_in_seconds() &&
        gap_seconds(other_gap) == gap_seconds(gap)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::pair<Windows, Gaps> generate_additional_fdws(const Windows& original_fdws,
                                                  const Gaps& original_bhgs,
                                                  const common::Json& col_metadata, bool is_rqa) {
  static const DurationPair CANDIDATES[] = {
      {-1, "SECOND"}, {-5, "SECOND"}, {-1, "MINUTE"},  {-5, "MINUTE"}, {-1, "HOUR"},
      {-6, "HOUR"},   {-1, "DAY"},    {-1, "WEEK"},    {-1, "MONTH"},  {-1, "QUARTER"},
      {-6, "MONTH"},  {-1, "YEAR"},   {-2, "YEAR"},    {-5, "YEAR"}};
  Windows candidates;
  for (const auto& pair : CANDIDATES) candidates.push_back(Duration::create(pair, false));
  if (!is_rqa) return _generate_additional_fdws(original_fdws, original_bhgs, candidates, col_metadata);
  return _generate_additional_fdws_rqa(original_fdws, original_bhgs, candidates);
}

std::pair<Windows, Gaps> _generate_additional_fdws(const Windows& original_fdws,
                                                   const Gaps& original_bhgs,
                                                   const Windows& possible_additional_fdws,
                                                   const common::Json& col_metadata) {
  if (original_fdws.size() >= 2) return {original_fdws, original_bhgs};
  if (original_fdws.empty()) throw common::IndexError("list index out of range");
  const Duration& window = original_fdws.front();
  const double min_length = min_length_seconds(col_metadata);
  Windows kept;
  for (const auto& candidate : possible_additional_fdws) {
    const double r = ratio(candidate, window);
    if (r > 0.005 && r < 0.5 && candidate.duration_in_seconds() > min_length) {
      kept.push_back(candidate);
    }
  }
  // The three longest, shortest first.
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  kept.push_back(window);
  Gaps gaps;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    gaps.insert(gaps.end(), original_bhgs.begin(), original_bhgs.end());
  }
  return {kept, gaps};
}

std::pair<Windows, Gaps> _generate_additional_fdws_rqa(const Windows& original_fdws,
                                                       const Gaps& original_bhgs,
                                                       const Windows& possible_additional_fdws) {
  Windows windows;
  Gaps gaps;
  for (std::size_t i = 0; i < original_fdws.size(); ++i) {
    for (const auto& candidate : possible_additional_fdws) {
      if (ratio(candidate, original_fdws[i]) >= 2) {
        if (i >= original_bhgs.size()) throw common::IndexError("list index out of range");
        std::optional<Duration> gap = original_bhgs[i];
        // A suggestion the user already has (or that an earlier window already suggested) adds
        // nothing: the rates of that window stand for it.
        if (already_listed(candidate, gap, original_fdws, original_bhgs) ||
            already_listed(candidate, gap, windows, gaps)) {
          break;
        }
        windows.push_back(candidate);
        if (gap) gap->set_is_original(false);
        gaps.push_back(std::move(gap));
        break;
      }
    }
  }
  windows.insert(windows.end(), original_fdws.begin(), original_fdws.end());
  gaps.insert(gaps.end(), original_bhgs.begin(), original_bhgs.end());
  return {windows, gaps};
}

}  // namespace torma::vex
