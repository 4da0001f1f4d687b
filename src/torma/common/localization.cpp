#include "torma/common/localization.h"

#include <cctype>
#include <map>

#include "torma/common/error.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"

namespace torma::common {

namespace {

bool is_piece_letter(char c) { return c == 't' || c == 'c' || c == 'f' || c == 'v'; }

// Length of the piece starting at `pos` ("x{...}" with a non-empty inside), or 0.
std::size_t piece_length(std::string_view text, std::size_t pos) {
  if (pos + 3 > text.size() || !is_piece_letter(text[pos]) || text[pos + 1] != '{') return 0;
  const auto close = text.find('}', pos + 2);
  if (close == std::string_view::npos || close == pos + 2) return 0;
  return close - pos + 1;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '{' || c == '}') out.push_back(c);
    out.push_back(c);
  }
}

const char* placeholder_base(char letter) {
  switch (letter) {
    case 't': return "table";
    case 'c': return "column";
    case 'f': return "window";
    default: return "value";
  }
}

}  // namespace

ActFormat extract_format_and_var(std::string_view act) {
  ActFormat result;
  result.variables = Json::object();
  std::string_view inner = act;
  const bool parenthesised = act.size() >= 2 && act.front() == '(' && act.back() == ')';
  if (parenthesised) inner = act.substr(1, act.size() - 2);

  std::string body;
  // A window opens the act: "f{...}" followed by a blank or the end of the act.
  if (const auto len = piece_length(inner, 0);
      parenthesised && len > 0 && inner[0] == 'f' && (len == inner.size() || inner[len] == ' ')) {
    result.fdw = hex_decode_text(inner.substr(2, len - 3));
    body = "{fdw}";
    inner.remove_prefix(len);
  }

  std::map<std::string, int> used;
  std::size_t i = 0;
  while (i < inner.size()) {
    if (const auto len = piece_length(inner, i); len > 0) {
      std::string name = placeholder_base(inner[i]);
      if (const int count = ++used[name]; count > 1) name += std::to_string(count);
      result.variables[name] = std::string(inner.substr(i, len));
      body += "{" + name + "}";
      i += len;
    } else {
      append_escaped(body, inner.substr(i, 1));
      ++i;
    }
  }
  result.format_str = parenthesised ? "{prefix} (" + body + ")" : "{prefix} " + body;
  return result;
}

FdwFormat extract_fdw_format_str(std::string_view fdw) {
  FdwFormat result;
  result.fdw_variables = Json::object();
  std::vector<std::string> numbers;
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < fdw.size();) {
    if (std::isdigit(static_cast<unsigned char>(fdw[i]))) {
      std::size_t j = i;
      while (j < fdw.size() && std::isdigit(static_cast<unsigned char>(fdw[j]))) ++j;
      numbers.emplace_back(fdw.substr(i, j - i));
      texts.emplace_back();
      i = j;
    } else {
      append_escaped(texts.back(), fdw.substr(i, 1));
      ++i;
    }
  }
  std::string& out = result.fdw_format_str;
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const std::string name = k + 1 == numbers.size() ? "n" : "n" + std::to_string(k + 1);
    out += texts[k] + "{" + name + "}";
    result.fdw_variables[name] = numbers[k];
  }
  out += texts.back();
  if (!numbers.empty()) {
    const std::string& last = numbers.back();
    // Counts beyond 18 digits only need to read as "many".
    result.n = last.size() > 18 ? 1000000000000000000LL : std::stoll(last);
  }
  return result;
}

std::string fill_template(std::string_view templ, const Json& values) {
  std::string out;
  out.reserve(templ.size());
  for (std::size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c == '{') {
      if (i + 1 < templ.size() && templ[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      const auto close = templ.find('}', i + 1);
      if (close == std::string_view::npos) throw ValueError("expected '}' before end of string");
      const std::string name(templ.substr(i + 1, close - i - 1));
      if (name.empty() || name.find_first_of("{:!.[") != std::string::npos) {
        throw ValueError("unsupported placeholder in template: {" + name + "}");
      }
      if (!values.is_object() || !values.contains(name)) throw KeyError(pyrepr_str(name));
      out += pystr(values.at(name));
      i = close;
    } else if (c == '}') {
      if (i + 1 < templ.size() && templ[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace torma::common
