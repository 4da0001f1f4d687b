#include "torma/vex/relational_schema/records/localisation.h"

#include <algorithm>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/utf8.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {

namespace {

// Python's str.isspace over one code point.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code points of text with their byte offsets; a byte that starts no valid sequence
// stands for itself.
std::vector<std::pair<std::size_t, char32_t>> decode_code_points(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    long cp = common::decode_utf8(text, i);
    if (cp < 0) cp = static_cast<unsigned char>(text[i++]);
    out.emplace_back(start, static_cast<char32_t>(cp));
  }
  return out;
}

std::string strip(std::string_view text) {
  const auto cps = decode_code_points(text);
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && is_space(cps[first].second)) ++first;
  while (last > first && is_space(cps[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = cps[first].first;
  const std::size_t end = last < cps.size() ? cps[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

// The first match of "\([^\(]+\)": its byte offset and length, or npos.
std::pair<std::size_t, std::size_t> find_act(const std::string& text) {
  std::size_t open = text.find('(');
  while (open != std::string::npos) {
    std::size_t run_end = text.find('(', open + 1);
    if (run_end == std::string::npos) run_end = text.size();
    const std::size_t close = text.rfind(')', run_end - 1);
    if (close != std::string::npos && close >= open + 2) return {open, close - open + 1};
    open = run_end < text.size() ? run_end : std::string::npos;
  }
  return {std::string::npos, 0};
}

std::size_t count_char(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

const ActLocalizer& ActLocalizer::standard() {
  static const ActLocalizer localizer{
      [](const std::string& act) { return common::extract_format_and_var(act); },
      [](const std::string& fdw) { return common::extract_fdw_format_str(fdw); },
      [](const std::string& text) { return common::gettext(text); },
      [](const std::string& singular, const std::string& plural, long long n) {
        return common::ngettext(singular, plural, n);
      }};
  return localizer;
}

std::pair<std::string, std::optional<std::string>> translate_next_act(
    const std::string& prefix_in, const std::string& name, const ActLocalizer& localizer) {
  const auto [pos, length] = find_act(name);
  if (pos == std::string::npos) return {prefix_in + name, std::nullopt};
  const std::string act = name.substr(pos, length);
  if (count_char(act, '(') != count_char(act, ')')) {
    throw common::ValueError("invalid pattern for localization: " + act + " ");
  }

  std::string prefix = prefix_in;
  std::optional<std::string> remainder;
  const std::string after = name.substr(pos + length);
  if (pos == 0) {
    remainder = strip(after);
  } else {
    prefix += strip(std::string_view(name).substr(0, pos));
    // The text after the act is kept only when it holds more than one character.
    if (common::utf8_length(after) > 1) remainder = strip(after);
  }

  const auto format = localizer.extract_format_and_var(act);
  if (!format.variables.is_object()) throw common::TypeError("act variables must be a mapping");
  common::Json values = common::Json::object();
  values["prefix"] = prefix;
  const bool has_window = format.fdw.has_value() && !format.fdw->empty();
  if (has_window) {
    const auto fdw_format = localizer.extract_fdw_format_str(*format.fdw);
    if (!fdw_format.fdw_variables.is_object()) {
      throw common::TypeError("window variables must be a mapping");
    }
    const std::string phrase = common::fill_template(
        localizer.ngettext(fdw_format.fdw_format_str, fdw_format.fdw_format_str, fdw_format.n),
        fdw_format.fdw_variables);
    values["fdw"] = phrase;
  }
  for (const auto& [key, value] : format.variables.items()) {
    if (values.contains(key)) {
      throw common::TypeError("str.format() got multiple values for keyword argument '" + key +
                              "'");
    }
    values[key] = value;
  }
  return {common::fill_template(localizer.gettext(format.format_str), values), remainder};
}

std::pair<std::string, std::optional<std::string>> translate_next_act(const std::string& prefix,
                                                                      const std::string& name) {
  return translate_next_act(prefix, name, ActLocalizer::standard());
}

std::string translate(const std::string& name, const ActLocalizer& localizer) {
  std::string result;
  std::optional<std::string> text = name;
  try {
    while (text && !text->empty()) {
      auto [next_result, next_text] = translate_next_act(result, *text, localizer);
      result = std::move(next_result);
      text = std::move(next_text);
    }
  } catch (const std::exception& error) {
    const common::Error* own = dynamic_cast<const common::Error*>(&error);
    const std::string message = own ? own->message() : std::string(error.what());
    logger().error("failed to translate " + name + " with error " + message + " ");
    return name;
  }
  return result;
}

std::string translate(const std::string& name) { return translate(name, ActLocalizer::standard()); }

}  // namespace torma::vex
