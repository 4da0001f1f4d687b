#pragma once
// Test helpers: a frame's rows as text ("a|b;c|d", NULL for null), each value as Spark casts it
// to a string; the statements of a materialised plan run in order.
#include <optional>
#include <string>
#include <vector>

#include "torma/engine/dataframe.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"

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

// Runs the statements of a plan: cached plans ("CACHE TABLE `name` AS ...") are registered under
// their names, comment lines are skipped, the last statement is the result.
inline DataFrame run_statements(const SQLContext& ctx, const std::vector<std::string>& statements) {
  std::optional<DataFrame> last;
  for (const auto& statement : statements) {
    std::string body;
    std::string cache_name;
    std::size_t start = 0;
    while (start < statement.size()) {
      std::size_t end = statement.find('\n', start);
      if (end == std::string::npos) end = statement.size();
      const std::string line = statement.substr(start, end - start);
      start = end + 1;
      if (line.rfind("-- ", 0) == 0 || line == "--") continue;
      if (cache_name.empty() && body.empty() && line.rfind("CACHE TABLE `", 0) == 0) {
        const std::string quoted = line.substr(12, line.size() - 12 - 3);  // `name` before " AS"
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
          cache_name += quoted[i];
          if (quoted[i] == '`') ++i;
        }
        continue;
      }
      body += line + "\n";
    }
    DataFrame frame = ctx.sql(body);
    if (!cache_name.empty()) ctx.create_or_replace_temp_view(cache_name, frame);
    last = frame;
  }
  return *last;
}

}  // namespace torma::engine::test
