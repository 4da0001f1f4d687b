#include "torma/common/redact.h"

namespace torma::common {
namespace {

// A URL in a text ends at the first of these (a closing parenthesis too: texts put URLs in
// parentheses more often than URLs hold one).
constexpr std::string_view kUrlEnd = " \t\r\n\"'<>)";

// Masks the values of the query that starts after the "?" at `question` and runs to `end` (or
// to a "#"); gives the position just after the query.
std::size_t mask_query(std::string& text, std::size_t question, std::size_t end) {
  std::size_t stop = text.find('#', question);
  if (stop == std::string::npos || stop > end) stop = end;
  std::string masked;
  std::size_t pos = question + 1;
  while (pos <= stop) {
    std::size_t next = text.find_first_of("&;", pos);
    if (next == std::string::npos || next > stop) next = stop;
    const std::string_view pair(text.data() + pos, next - pos);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      masked += pair.substr(0, equals + 1);
      masked += "***";
    } else if (!pair.empty()) {
      masked += "***";  // a bare value can be a token as well
    }
    if (next < stop) masked += text[next];
    pos = next + 1;
  }
  text.replace(question + 1, stop - question - 1, masked);
  return question + 1 + masked.size();
}

}  // namespace

std::string redact_credentials(std::string_view input) {
  std::string text(input);
  std::size_t from = 0;
  // A URL's authority ends at the first of these; an "@" before that ends its user part.
  constexpr std::string_view kAuthorityEnd = "/?# \t\r\n\"'<>";
  while ((from = text.find("://", from)) != std::string::npos) {
    std::size_t start = from + 3;
    const std::size_t end = text.find_first_of(kAuthorityEnd, start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    const std::size_t at = stop > start ? text.rfind('@', stop - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      text.replace(start, at - start, "***");
      start += 3;
    }
    std::size_t url_end = text.find_first_of(kUrlEnd, start);
    if (url_end == std::string::npos) url_end = text.size();
    const std::size_t question = text.find('?', start);
    from = question != std::string::npos && question < url_end ? mask_query(text, question, url_end) : start;
  }
  return text;
}

}  // namespace torma::common
