#include "torma/common/redact.h"

namespace torma::common {

std::string redact_credentials(std::string_view input) {
  std::string text(input);
  std::size_t from = 0;
  // A URL's authority ends at the first of these; an "@" before that ends its user part.
  constexpr std::string_view kAuthorityEnd = "/?# \t\r\n\"'<>";
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    const std::size_t end = text.find_first_of(kAuthorityEnd, start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    const std::size_t at = stop > start ? text.rfind('@', stop - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      text.replace(start, at - start, "***");
      from = start + 4;
    } else {
      from = start;
    }
  }
  return text;
}

}  // namespace torma::common
