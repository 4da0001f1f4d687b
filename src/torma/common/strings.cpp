#include "torma/common/strings.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace torma::common {

std::string ascii_lower(std::string_view text) {
  std::string r(text);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string ascii_upper(std::string_view text) {
  std::string r(text);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string quote_doubling(std::string_view text, char quote) {
  std::string r;
  r.reserve(text.size() + 2);
  r += quote;
  for (char c : text) {
    if (c == quote) r += quote;
    r += c;
  }
  r += quote;
  return r;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view old, std::string_view replacement) {
  if (old.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(old, start)) != std::string_view::npos; start = at + old.size()) {
    out.append(text.substr(start, at - start));
    out.append(replacement);
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::string> closest_texts(std::string_view text, const std::vector<std::string>& candidates,
                                       std::size_t most) {
  const std::string a = ascii_lower(text);
  const auto distance = [&](const std::string& candidate) {
    const std::string b = ascii_lower(candidate);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, position
  for (std::size_t i = 0; i < candidates.size(); ++i) ranked.emplace_back(distance(candidates[i]), i);
  std::stable_sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ranked.size() && i < most; ++i) out.push_back(candidates[ranked[i].second]);
  return out;
}

}  // namespace torma::common
