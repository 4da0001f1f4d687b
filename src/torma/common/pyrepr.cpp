#include "torma/common/pyrepr.h"

#include "torma/common/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::common {

namespace {

const char HEX[] = "0123456789abcdef";

// Python's str.isprintable for the characters that occur in practice: controls, format
// characters, separators other than the blank, and private-use areas are not printable.
bool is_printable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x600) return true;
  struct Range {
    long first, last;
  };
  static constexpr Range NOT_PRINTABLE[] = {
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : NOT_PRINTABLE) {
    if (cp >= r.first && cp <= r.last) return false;
  }
  return true;
}

void append_hex(std::string& out, long v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

std::string int_text(const Json& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                : std::to_string(v.get<std::int64_t>());
}

std::string percent_d(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return int_text(v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw Error("cannot convert float infinity to integer", "OverflowError");
    const double t = std::trunc(d);
    if (std::fabs(t) < 9.2e18) return std::to_string(static_cast<std::int64_t>(t));
    // Beyond int64 every double is an integer; its exact decimal digits are the fixed form.
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.0f", t);
    return std::string(buf, n);
  }
  throw TypeError(std::string("%d format: a real number is required, not ") + py_type_name(v));
}

}  // namespace

std::string pyrepr_str(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long cp = decode_utf8(text, i);
    if (cp < 0) {
      // Not UTF-8: show the byte, as Python shows undecodable bytes.
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      if (cp < 0x100) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else {
      // Printable: the character's own bytes.
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

std::string pyrepr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return int_text(value);
    case Json::value_t::number_float: return py_float_repr(value.get<double>());
    case Json::value_t::string: return pyrepr_str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(pyrepr(item));
      return pyrepr_join(PySeq::List, items);
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += pyrepr_str(it.key());
        out += ": ";
        out += pyrepr(it.value());
      }
      return out + "}";
    }
    default: throw TypeError("no Python representation for a binary JSON value");
  }
}

std::string pyrepr_join(PySeq kind, const std::vector<std::string>& item_reprs) {
  if (kind == PySeq::Set && item_reprs.empty()) return "set()";
  const char* open = kind == PySeq::List ? "[" : kind == PySeq::Tuple ? "(" : "{";
  const char* close = kind == PySeq::List ? "]" : kind == PySeq::Tuple ? ")" : "}";
  std::string out = open;
  for (std::size_t k = 0; k < item_reprs.size(); ++k) {
    if (k > 0) out += ", ";
    out += item_reprs[k];
  }
  if (kind == PySeq::Tuple && item_reprs.size() == 1) out += ',';
  return out + close;
}

std::string pyrepr_tuple(const std::vector<Json>& items) {
  std::vector<std::string> reprs;
  reprs.reserve(items.size());
  for (const auto& item : items) reprs.push_back(pyrepr(item));
  return pyrepr_join(PySeq::Tuple, reprs);
}

std::string pyrepr_set(const std::vector<Json>& items) {
  std::vector<std::string> reprs;
  reprs.reserve(items.size());
  for (const auto& item : items) reprs.push_back(pyrepr(item));
  return pyrepr_join(PySeq::Set, reprs);
}

std::string pystr(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return pyrepr(value);
}

std::string pyformat_percent(std::string_view templ, const std::vector<Json>& args) {
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= templ.size()) throw ValueError("incomplete format");
    const char conversion = templ[++i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (conversion != 's' && conversion != 'r' && conversion != 'd' && conversion != 'i') {
      char text[80];
      std::snprintf(text, sizeof text, "unsupported format character '%c' (0x%x) at index %zu",
                    conversion, static_cast<unsigned char>(conversion), i);
      throw ValueError(text);
    }
    if (next_arg >= args.size()) throw TypeError("not enough arguments for format string");
    const Json& arg = args[next_arg++];
    if (conversion == 's') out += pystr(arg);
    else if (conversion == 'r') out += pyrepr(arg);
    else out += percent_d(arg);
  }
  if (next_arg < args.size()) {
    throw TypeError("not all arguments converted during string formatting");
  }
  return out;
}

// ---- pprint ---------------------------------------------------------------------------------

namespace {

// The length Python gives a text: its code points (a byte that starts no valid sequence counts
// as one).
long py_len(std::string_view text) {
  long n = 0;
  for (std::size_t i = 0; i < text.size(); ++n)
    if (decode_utf8(text, i) < 0) ++i;
  return n;
}

bool is_py_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// str.splitlines(keepends=True) for the line breaks of the ASCII range.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e' ||
        c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// re.findall(r"\S*\s*", line) without its final empty match.
std::vector<std::string_view> words_with_blanks(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    bool in_blanks = false;
    while (i < line.size()) {
      std::size_t next = i;
      long cp = decode_utf8(line, next);
      if (cp < 0) next = i + 1;
      const bool blank = cp >= 0 && is_py_space(cp);
      if (!blank && in_blanks) break;
      in_blanks = in_blanks || blank;
      i = next;
    }
    parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

std::vector<std::pair<std::string, const Json*>> sorted_items(const Json& object) {
  std::vector<std::pair<std::string, const Json*>> items;
  for (auto it = object.begin(); it != object.end(); ++it) items.emplace_back(it.key(), &*it);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return items;
}

// repr with mappings' keys sorted, as pprint writes the one-line form.
std::string sorted_repr(const Json& value) {
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(sorted_repr(item));
    return pyrepr_join(PySeq::List, items);
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : sorted_items(value)) {
      if (!first) out += ", ";
      first = false;
      out += pyrepr_str(key) + ": " + sorted_repr(*item);
    }
    return out + "}";
  }
  return pyrepr(value);
}

class PrettyPrinter {
 public:
  explicit PrettyPrinter(long width) : width_(width) {}

  void format(const Json& value, long indent, long allowance, int level) {
    const std::string rep = sorted_repr(value);
    if (py_len(rep) > width_ - indent - allowance) {
      if (value.is_array()) return format_list(value, indent, allowance, level + 1);
      if (value.is_object()) return format_dict(value, indent, allowance, level + 1);
      if (value.is_string())
        return format_text(value.get_ref<const std::string&>(), indent, allowance, level + 1);
    }
    out_ += rep;
  }

  std::string take() { return std::move(out_); }

 private:
  void format_list(const Json& list, long indent, long allowance, int level) {
    out_ += '[';
    indent += 1;
    allowance += 1;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const bool last = i + 1 == list.size();
      if (i > 0) out_ += ",\n" + std::string(indent, ' ');
      format(list[i], indent, last ? allowance : 1, level);
    }
    out_ += ']';
  }

  void format_dict(const Json& dict, long indent, long allowance, int level) {
    out_ += '{';
    indent += 1;
    allowance += 1;
    const auto items = sorted_items(dict);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const bool last = i + 1 == items.size();
      const std::string key = pyrepr_str(items[i].first);
      out_ += key + ": ";
      format(*items[i].second, indent + py_len(key) + 2, last ? allowance : 1, level);
      if (!last) out_ += ",\n" + std::string(indent, ' ');
    }
    out_ += '}';
  }

  void format_text(std::string_view text, long indent, long allowance, int level) {
    if (text.empty()) {
      out_ += pyrepr_str(text);
      return;
    }
    const auto lines = split_lines_keep_ends(text);
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    const long max_width = width_ - indent;
    long max_width1 = max_width;
    std::vector<std::string> chunks;
    std::string rep;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool last_line = i + 1 == lines.size();
      rep = pyrepr_str(lines[i]);
      if (last_line) max_width1 -= allowance;
      if (py_len(rep) <= max_width1) {
        chunks.push_back(rep);
        continue;
      }
      const auto parts = words_with_blanks(lines[i]);
      long max_width2 = max_width;
      std::string current;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        std::string candidate = current + std::string(parts[j]);
        if (j + 1 == parts.size() && last_line) max_width2 -= allowance;
        if (py_len(pyrepr_str(candidate)) > max_width2) {
          if (!current.empty()) chunks.push_back(pyrepr_str(current));
          current = std::string(parts[j]);
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) chunks.push_back(pyrepr_str(current));
    }
    if (chunks.size() == 1) {
      out_ += rep;
      return;
    }
    if (level == 1) out_ += '(';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) out_ += '\n' + std::string(indent, ' ');
      out_ += chunks[i];
    }
    if (level == 1) out_ += ')';
  }

  long width_;
  std::string out_;
};

}  // namespace

std::string pformat(const Json& value, int width) {
  PrettyPrinter printer(width);
  printer.format(value, 0, 0, 0);
  return printer.take();
}

std::string py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

}  // namespace torma::common
