#pragma once
// Choice of the (numeric, categorical) column pairs of a table for which per-category
// statistics are worth deriving: no category may dominate the categorical column, and at least
// a quarter of the rows must lie in categories whose numeric mean differs significantly from
// the mean of the whole column (two-sided one-sample t-test at the 0.05 level).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torma/common/json.h"
#include "torma/engine/frame.h"

namespace torma::vex {

// What the pair detection reads of one column of the table.
struct CatstatsColumn {
  std::string name;
  bool is_original = false;
  std::string dtype;
  // The column's metadata; "nunique" is read for categorical columns.
  const common::Json* metadata = nullptr;
};

// Result of the one-sample t-test.
struct TTestResult {
  double statistic;
  double pvalue;
};

// The two-sided one-sample Student's t-test of `sample` against `popmean`, NaN values left
// out: t = (mean - popmean) / (s / sqrt(n)) with the sample standard deviation s (n - 1
// degrees of freedom), p = 2 * P(T > |t|). Undefined cases give NaN: fewer than two values, a
// NaN popmean, or a constant sample equal to popmean. A constant sample that differs from
// popmean gives an infinite statistic and p = 0.
TTestResult ttest_1samp(const std::vector<double>& sample, double popmean);

// Whether the pair qualifies. `num_col` holds one double per row (NaN for missing), `cat_col`
// the categorical values of the same rows (an object column; missing values allowed).
bool is_valid_catstat_pair(const std::vector<double>& num_col, const engine::Series& cat_col);

// The qualifying pairs (numeric name, categorical name) among the columns, in column order by
// numeric column, then by categorical column. `max_num` bounds the number of pairs tested;
// absent, nothing is tested and the result is empty. Categorical candidates tested are turned
// into object columns of `df` in place. A categorical column without "nunique" in its metadata
// raises KeyError; a candidate missing from `df` raises KeyError.
std::vector<std::pair<std::string, std::string>> detect_catstats_pairs(
    engine::Frame& df, const std::vector<CatstatsColumn>& columns,
    std::optional<std::int64_t> max_num);

// The same over a table's columns: any ordered range of (name, column) entries whose column
// (a pointer or a record) offers is_original(), dtype and metadata (a pointer to the mapping).
template <class Columns>
  requires requires(const Columns& c) { c.begin()->second; }
std::vector<std::pair<std::string, std::string>> detect_catstats_pairs(
    engine::Frame& df, const Columns& columns, std::optional<std::int64_t> max_num) {
  if (!max_num) return {};
  std::vector<CatstatsColumn> facts;
  for (const auto& [name, column] : columns) {
    const auto& c = *column;
    facts.push_back({std::string(name), c.is_original(), std::string(c.dtype), &*c.metadata});
  }
  return detect_catstats_pairs(df, facts, max_num);
}

}  // namespace torma::vex
