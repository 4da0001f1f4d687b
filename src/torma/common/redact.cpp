#include "torma/common/redact.h"

#include <array>
#include <cctype>

namespace torma::common {
namespace {

constexpr std::string_view kMask = "***";

// A URL in a text ends at the first of these (a closing parenthesis too: texts put URLs in
// parentheses more often than URLs hold one; a backslash where the text is JSON inside JSON).
constexpr std::string_view kUrlEnd = " \t\r\n\"'<>)\\";
// A word of a text (a user part, a path) runs up to one of these.
constexpr std::string_view kWordEnd = " \t\r\n\"'<>()[]{},;`\\";
// An option's value written without quotes ends at one of these.
constexpr std::string_view kBareValueEnd = " \t\r\n,;&)}]\"'<>\\";

bool is_in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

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
      masked += kMask;
    } else if (!pair.empty()) {
      masked += kMask;  // a bare value can be a token as well
    }
    if (next < stop) masked += text[next];
    pos = next + 1;
  }
  text.replace(question + 1, stop - question - 1, masked);
  return question + 1 + masked.size();
}

// The end of the value that starts at `at` (just after its opening quote `quote`, which is
// '"', '\'' or "\\\"" for JSON text inside JSON text): the position of its closing quote, or
// npos when it has none.
std::size_t closing_quote(const std::string& text, std::size_t at, std::string_view quote) {
  if (quote.size() > 1) return text.find(quote, at);
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote[0]) {
      return i;
    }
  }
  return std::string::npos;
}

// "password": "x", sfPassword=x, 'token': 'x', \"secret\": \"x\": the value becomes "***".
// A value that is a mapping or a list is left to the names inside it.
void mask_secret_options(std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_name_char(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t name_end = pos;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    const std::string_view name(text.data() + pos, name_end - pos);
    pos = name_end;
    if (!is_secret_name(name)) continue;
    std::size_t at = name_end;
    std::string_view key_quote;
    if (text.compare(at, 2, "\\\"") == 0) {
      key_quote = "\\\"";
    } else if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      key_quote = std::string_view(text).substr(at, 1);
    }
    at += key_quote.size();
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || (text[at] != ':' && text[at] != '=') || text.compare(at, 3, "://") == 0) continue;
    ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    std::string_view quote;
    if (text.compare(at, 2, "\\\"") == 0) {
      quote = "\\\"";
    } else if (text[at] == '"') {
      quote = "\"";
    } else if (text[at] == '\'') {
      quote = "'";
    }
    std::size_t start = at + quote.size(), end;
    if (!quote.empty()) {
      end = closing_quote(text, start, quote);
      if (end == std::string::npos) end = text.size();
    } else {
      if (text[at] == '{' || text[at] == '[') continue;
      end = text.find_first_of(kBareValueEnd, start);
      if (end == std::string::npos) end = text.size();
      const std::string_view value(text.data() + start, end - start);
      if (value == "true" || value == "false" || value == "null") continue;
    }
    if (end == start) continue;
    // A bare value of a JSON key ("token": 5) becomes a quoted mask, so JSON stays JSON.
    const std::string mask = quote.empty() && key_quote != "'" && !key_quote.empty()
                                 ? std::string(key_quote) + std::string(kMask) + std::string(key_quote)
                                 : std::string(kMask);
    text.replace(start, end - start, mask);
    pos = start + mask.size() + quote.size();
  }
}

// "scheme://user:secret@host" becomes "scheme://***@host".
void mask_url_users(std::string& text) {
  // A URL's authority ends at the first of these; an "@" before that ends its user part.
  constexpr std::string_view kAuthorityEnd = "/?# \t\r\n\"'<>\\";
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    const std::size_t end = text.find_first_of(kAuthorityEnd, start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    const std::size_t at = stop > start ? text.rfind('@', stop - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) text.replace(start, at - start, kMask);
    from = start;
  }
}

// A user part whose URL lost its "//" or its scheme ("jdbc:snowflake:user:secret@host",
// "user:secret@host"): the word before the "@", when it holds a ":", becomes "***". A name
// alone before an "@" (a mail address, "a@b" in a path) is no secret and stays.
void mask_bare_users(std::string& text) {
  std::size_t at = 0;
  while ((at = text.find('@', at)) != std::string::npos) {
    std::size_t start = at;
    while (start > 0 && !is_in(text[start - 1], kWordEnd) && text[start - 1] != '/') --start;
    const std::string_view user(text.data() + start, at - start);
    if (user.find(':') != std::string_view::npos && at + 1 < text.size() && !is_in(text[at + 1], kWordEnd)) {
      text.replace(start, at - start, kMask);
      at = start + kMask.size();
    }
    ++at;
  }
}

// The query of every URL or path: a "?" inside a word, followed by more of it.
void mask_queries(std::string& text) {
  std::size_t from = 0;
  while ((from = text.find('?', from)) != std::string::npos) {
    const bool inside_word = from > 0 && !is_in(text[from - 1], kWordEnd) && from + 1 < text.size() &&
                             !is_in(text[from + 1], kUrlEnd) && text[from + 1] != '?';
    if (!inside_word) {
      ++from;
      continue;
    }
    std::size_t end = text.find_first_of(kUrlEnd, from);
    if (end == std::string::npos) end = text.size();
    from = mask_query(text, from, end);
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSecretWords = {
      "password", "passwd", "pwd", "token", "secret", "credential", "privatekey", "apikey", "accesskey", "passphrase"};
  std::string plain;
  for (const char c : name) {
    if (c != '_' && c != '-') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Where a secret is kept, or of what kind it is, is no secret itself.
  for (const std::string_view place : {"dir", "path", "file", "location", "type", "url"}) {
    if (plain.ends_with(place)) return false;
  }
  for (const std::string_view word : kSecretWords) {
    if (plain.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redact_credentials(std::string_view input) {
  std::string text(input);
  mask_secret_options(text);
  mask_url_users(text);
  mask_bare_users(text);
  mask_queries(text);
  return text;
}

}  // namespace torma::common
