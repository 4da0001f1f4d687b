#include "torma/engine/errors.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace torma::engine {
namespace {

constexpr std::size_t MAX_STATEMENT_TEXT = 80;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The engine's reason on one line: its first line, joined by the plain lines after it (DuckDB's
// "Candidate bindings: ..."); it stops at an empty line (DuckDB follows it with the failing line
// of the SQL it was sent, which the user never wrote) and before an indented list or its
// heading ("Candidate functions:"), which would make the line long.
std::string reason_line(const std::string& engine_message) {
  std::string out;
  std::size_t start = 0;
  while (start <= engine_message.size()) {
    auto end = engine_message.find('\n', start);
    if (end == std::string::npos) end = engine_message.size();
    const std::string_view raw = std::string_view(engine_message).substr(start, end - start);
    const std::string line = trimmed(raw);
    start = end + 1;
    if (out.empty()) {
      out = line;
      continue;
    }
    if (line.empty() || raw.front() == ' ' || raw.front() == '\t' || line.back() == ':') break;
    out += ' ';
    out += line;
  }
  return out;
}

std::string shortened(std::string text) {
  if (text.size() <= MAX_STATEMENT_TEXT) return text;
  std::size_t cut = MAX_STATEMENT_TEXT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return text.substr(0, cut) + "...";
}

// What names the statement in one line: "CACHE TABLE `t`" for a cached query, else its first
// line that is not a comment.
std::string statement_name(const std::string& spark_sql) {
  std::size_t start = 0;
  while (start < spark_sql.size()) {
    auto end = spark_sql.find('\n', start);
    if (end == std::string::npos) end = spark_sql.size();
    std::string line = trimmed(std::string_view(spark_sql).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    const std::string upper_start = [&] {
      std::string head = line.substr(0, 12);
      for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return head;
    }();
    if (upper_start.rfind("CACHE TABLE ", 0) == 0 && line.size() > 12 && line[12] == '`') {
      std::size_t close = 13;
      while ((close = line.find('`', close)) != std::string::npos && close + 1 < line.size() && line[close + 1] == '`')
        close += 2;
      if (close != std::string::npos) return line.substr(0, close + 1);
    }
    return shortened(std::move(line));
  }
  return {};
}

std::string compose(const std::string& engine_message, const std::string& spark_sql) {
  if (spark_sql.empty()) return engine_message;  // a reader's or writer's own text, kept whole
  std::string reason = reason_line(engine_message);
  if (reason.empty()) reason = engine_message;
  const std::string name = statement_name(spark_sql);
  // A bare name the reason already shows ("Table or view not found: t") adds nothing.
  if (name.empty() || reason.find(name) != std::string::npos) return reason;
  return reason + " (in the statement " + name + ")";
}

}  // namespace

SQLError::SQLError(std::string engine_message, std::string spark_sql, std::string engine_sql)
    : torma::common::Error(compose(engine_message, spark_sql), "torma.engine.AnalysisException"),
      engine_message_(std::move(engine_message)),
      spark_sql_(std::move(spark_sql)),
      engine_sql_(std::move(engine_sql)) {}

std::string SQLError::trace_detail() const {
  std::string text;
  if (engine_message_ != message()) text += "The engine said:\n" + engine_message_ + "\n";
  if (!spark_sql_.empty()) text += "The statement (Spark SQL):\n" + spark_sql_ + "\n";
  return text;
}

}  // namespace torma::engine
