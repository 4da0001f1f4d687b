#include "torma/vex/relational_schema/detect/detect_category_pairs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/distributions/students_t.hpp>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/vex/relational_schema/constants.h"
#include "torma/vex/relational_schema/detect/detect_support.h"

namespace torma::vex {

using common::QVTormaType;
using engine::DType;
using engine::Series;
using engine::Value;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double SIGNIFICANCE_LEVEL = 0.05;
constexpr const char* MISSING_CATEGORY = "TORMA_MISSING_CATEGORY";

// Summary of one sample: count of non-NaN values, their mean, the sum of squared deviations
// from the mean, and whether all values are equal.
struct Moments {
  std::int64_t n = 0;
  double mean = NaN;
  double m2 = NaN;
  bool constant = true;
};

TTestResult ttest_from_moments(const Moments& m, double popmean) {
  if (m.n < 2 || std::isnan(popmean) || std::isnan(m.mean)) return {NaN, NaN};
  const double d = m.mean - popmean;
  const double variance = m.constant ? 0.0 : m.m2 / static_cast<double>(m.n - 1);
  const double t = d / std::sqrt(variance / static_cast<double>(m.n));
  if (std::isnan(t)) return {NaN, NaN};
  if (std::isinf(t)) return {t, 0.0};
  const boost::math::students_t distribution(static_cast<double>(m.n - 1));
  const double p = 2.0 * boost::math::cdf(boost::math::complement(distribution, std::fabs(t)));
  return {t, std::min(p, 1.0)};
}

// Moments of every category at once: codes[i] is the category of row i (negative: none).
std::vector<Moments> moments_by_category(const std::vector<double>& values,
                                         const std::vector<std::int32_t>& codes,
                                         std::size_t categories) {
  std::vector<Moments> out(categories);
  std::vector<double> sum(categories, 0.0), first(categories, NaN);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (codes[i] < 0 || std::isnan(v)) continue;
    Moments& m = out[codes[i]];
    if (m.n == 0) first[codes[i]] = v;
    else if (v != first[codes[i]]) m.constant = false;
    ++m.n;
    sum[codes[i]] += v;
  }
  for (std::size_t c = 0; c < categories; ++c) {
    if (out[c].n == 0) continue;
    out[c].mean = out[c].constant ? first[c] : sum[c] / static_cast<double>(out[c].n);
    out[c].m2 = 0.0;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (codes[i] < 0 || std::isnan(v)) continue;
    const double dev = v - out[codes[i]].mean;
    out[codes[i]].m2 += dev * dev;
  }
  return out;
}

// The pair test on a categorical column already encoded.
bool is_valid_encoded_pair(const std::vector<double>& num_col, const Series& cat_col,
                           const ValueCodes& codes) {
  const std::size_t rows = codes.codes.size();
  if (num_col.size() != rows)
    throw common::ValueError("the numeric and the categorical column differ in length");
  if (rows == 0) return false;

  // Majority check over the filled column: missing values join the category whose value is
  // the missing-category text, when the data hold it, or form a category of their own.
  std::vector<std::int64_t> counts(codes.distinct(), 0);
  for (const std::int32_t c : codes.codes)
    if (c >= 0) ++counts[c];
  std::int64_t missing_category = static_cast<std::int64_t>(codes.missing);
  const Value missing_text(MISSING_CATEGORY);
  for (std::size_t c = 0; c < codes.distinct(); ++c) {
    if (cat_col.at(codes.first_row[c]) == missing_text) {
      counts[c] += missing_category;
      missing_category = 0;
      break;
    }
  }
  std::int64_t largest = missing_category;
  for (const std::int64_t n : counts) largest = std::max(largest, n);
  if (static_cast<double>(largest) / static_cast<double>(rows) > MAX_MAJORITY_CATEGORY_RATIO)
    return false;

  double total = 0.0;
  std::int64_t present = 0;
  for (const double v : num_col) {
    if (std::isnan(v)) continue;
    total += v;
    ++present;
  }
  const double global_mean = present > 0 ? total / static_cast<double>(present) : NaN;

  // Rows with a missing category select no sample (they hold no value equal to a category).
  const auto moments = moments_by_category(num_col, codes.codes, codes.distinct());
  std::vector<bool> qualified(codes.distinct(), false);
  bool any = false;
  for (std::size_t c = 0; c < codes.distinct(); ++c) {
    const double p = ttest_from_moments(moments[c], global_mean).pvalue;
    if (p < SIGNIFICANCE_LEVEL) qualified[c] = any = true;
  }
  if (!any) return false;

  std::int64_t in_qualified = 0;
  for (const std::int32_t c : codes.codes)
    if (c >= 0 && qualified[c]) ++in_qualified;
  return static_cast<double>(in_qualified) / static_cast<double>(rows) >=
         MIN_CATSTATS_QUALIFIED_RATIO;
}

// The column as doubles (Python's float() of each cell); false when a value does not read as
// a number. Other conversion errors (values of a kind float() refuses) reach the caller.
bool column_as_doubles(const Series& column, std::vector<double>& out) {
  try {
    out = column.astype(DType::FLOAT64).float64_values();
    return true;
  } catch (const common::ValueError&) {
    return false;
  }
}

std::int64_t nunique_of(const CatstatsColumn& column) {
  if (column.metadata == nullptr || !column.metadata->is_object() ||
      !column.metadata->contains("nunique"))
    throw common::KeyError("'nunique'");
  const common::Json& value = (*column.metadata)["nunique"];
  if (!value.is_number()) throw common::TypeError("'nunique' of column " + column.name +
                                                  " is not a number");
  return value.get<std::int64_t>();
}

}  // namespace

TTestResult ttest_1samp(const std::vector<double>& sample, double popmean) {
  std::vector<std::int32_t> codes(sample.size(), 0);
  return ttest_from_moments(moments_by_category(sample, codes, 1)[0], popmean);
}

bool is_valid_catstat_pair(const std::vector<double>& num_col, const Series& cat_col) {
  return is_valid_encoded_pair(num_col, cat_col, encode_values(cat_col));
}

std::vector<std::pair<std::string, std::string>> detect_catstats_pairs(
    engine::Frame& df, const std::vector<CatstatsColumn>& columns,
    std::optional<std::int64_t> max_num) {
  if (!max_num) return {};
  if (*max_num < 0) throw common::ValueError("the pair budget must not be negative");

  std::vector<const CatstatsColumn*> numeric;
  struct Categorical {
    const CatstatsColumn* column;
    std::int64_t nunique;
  };
  std::vector<Categorical> categorical;
  for (const CatstatsColumn& column : columns) {
    if (!column.is_original) continue;
    if (column.dtype == QVTormaType::NUMERIC || column.dtype == QVTormaType::INTEGER) {
      numeric.push_back(&column);
    } else if (column.dtype == QVTormaType::CATEGORICAL) {
      const std::int64_t nunique = nunique_of(column);
      if (nunique <= MAX_UNIQUE_CATEGORY) categorical.push_back({&column, nunique});
    }
  }

  const auto n_numeric = static_cast<std::int64_t>(numeric.size());
  const auto n_categorical = static_cast<std::int64_t>(categorical.size());
  if (n_numeric * n_categorical > *max_num) {
    const std::int64_t keep = *max_num / n_numeric;  // both non-negative: truncation
    std::stable_sort(categorical.begin(), categorical.end(),
                     [](const Categorical& a, const Categorical& b) { return a.nunique < b.nunique; });
    categorical.resize(static_cast<std::size_t>(std::max<std::int64_t>(keep, 0)));
  }

  // Each categorical candidate is converted and encoded once for all numeric columns.
  std::vector<ValueCodes> encoded;
  encoded.reserve(categorical.size());
  for (const Categorical& c : categorical) {
    const Series& column = df[c.column->name];
    if (column.dtype() != DType::OBJECT) df.set_column(c.column->name, column.astype(DType::OBJECT));
    encoded.push_back(encode_values(df[c.column->name]));
  }

  std::vector<std::pair<std::string, std::string>> result;
  std::vector<double> values;
  for (const CatstatsColumn* n : numeric) {
    if (!column_as_doubles(df[n->name], values)) continue;
    for (std::size_t k = 0; k < categorical.size(); ++k) {
      if (is_valid_encoded_pair(values, df[categorical[k].column->name], encoded[k]))
        result.emplace_back(n->name, categorical[k].column->name);
    }
  }
  return result;
}

}  // namespace torma::vex
