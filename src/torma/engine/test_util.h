#pragma once
// Test helper: a frame's rows as text ("a|b;c|d", NULL for null), each value as Spark casts it
// to a string.
#include <string>
#include <vector>

#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"

namespace torma::engine::test {

inline std::string rows_text(const DataFrame& df) {
  const Frame f = df.select_expr({"CAST(COLUMNS(*) AS STRING)"}).collect();
  std::string out;
  for (size_t r = 0; r < f.num_rows(); ++r) {
    if (r) out += ';';
    for (size_t c = 0; c < f.num_columns(); ++c) {
      if (c) out += '|';
      const Series& s = f.column(c);
      out += s.is_missing(r) ? "NULL" : s.at(r).as_string();
    }
  }
  return out;
}

}  // namespace torma::engine::test
