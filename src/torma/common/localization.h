#pragma once
// The localisation component of derived feature names. A derived name is its base followed by
// operation parts in parentheses ("acts"), in encoded form: "c{78} (f{3330206461797973} sum)".
// For one act it gives a template with named placeholders, "{prefix} ({fdw} sum)", whose
// English text is the message-catalogue key, and the values that fill it; encoded pieces
// inside the act become values, so templates hold only words. A window text such as
// "30 days" becomes "{n} days" with its count, for singular and plural forms.
//
// Templates: "{name}" placeholders, "{{" and "}}" for literal braces. With no translation the
// filled templates give back the act unchanged, so English names stay as they are.
#include <optional>
#include <string>
#include <string_view>

#include "torma/common/json.h"

namespace torma::common {

struct ActFormat {
  std::string format_str;      // begins with "{prefix} "
  Json variables;              // object: placeholder name -> text
  std::optional<std::string> fdw;  // the act's window text, decoded; none without window
};

struct FdwFormat {
  std::string fdw_format_str;  // the window text with its numbers as placeholders
  Json fdw_variables;          // object: placeholder name -> number text
  long long n = 1;             // the last number: chooses singular or plural
};

// The template of one act, parentheses included. A window is an f{...} piece that opens the
// act, followed by a blank or the closing parenthesis. ValueError for a window piece whose
// inside is not hexadecimal UTF-8.
ActFormat extract_format_and_var(std::string_view act);

// The template of a window text: every run of digits becomes a placeholder, the last one
// "{n}", earlier ones "{n1}", "{n2}", ...
FdwFormat extract_fdw_format_str(std::string_view fdw);

// Fills "{name}" placeholders from an object of values (texts inserted as they are, other
// values as Python's str); "{{" and "}}" give single braces. KeyError for a placeholder
// without a value, ValueError for a malformed template.
std::string fill_template(std::string_view templ, const Json& values);

}  // namespace torma::common
