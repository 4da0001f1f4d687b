#pragma once
// Python's repr() and str() of values, for messages that show Python values to users and in
// logs: lists "[1, 'a']", tuples "(1,)", sets "{'a', 'b'}", dicts "{'k': 1}", None, True.
// Json arrays are lists and Json objects are dicts; tuples and sets are asked for by name.
#include <string>
#include <string_view>
#include <vector>

#include "torma/common/json.h"

namespace torma::common {

// repr(value): null "None", booleans "True"/"False", integers in decimal, floats as
// py_float_repr, strings as pyrepr_str, arrays as lists, objects as dicts (keys as strings).
// Raises TypeError for binary values.
std::string pyrepr(const Json& value);

// repr(text): single quotes unless the text holds a single quote and no double quote; the
// chosen quote and backslashes escaped; \n, \r, \t; other unprintable characters as \xhh,
// \uhhhh or \Uhhhhhhhh; printable non-ASCII text kept as is.
std::string pyrepr_str(std::string_view text);

// repr(tuple(items)): "()", "(1,)", "(1, 'a')".
std::string pyrepr_tuple(const std::vector<Json>& items);

// repr(set): items in the order given (the caller chooses a stable one); "set()" when empty.
std::string pyrepr_set(const std::vector<Json>& items);

// Containers of already rendered items, for nesting tuples or sets inside other containers:
// pyrepr_join(PySeq::List, {pyrepr_tuple({"a", "string"})}) is "[('a', 'string')]".
enum class PySeq { List, Tuple, Set };
std::string pyrepr_join(PySeq kind, const std::vector<std::string>& item_reprs);

// type(value).__name__: "NoneType", "bool", "int", "float", "str", "list", "dict"; "bytes" for
// binary values.
std::string py_type_name(const Json& value);

// str(value): strings unchanged, everything else as pyrepr.
std::string pystr(const Json& value);

// Python's `template % tuple(args)`: %s (pystr), %r (pyrepr), %d and %i (integers; floats
// truncated toward zero, booleans as 1/0) and %%. Raises TypeError for a wrong number of
// arguments or a non-number given to %d, ValueError for any other conversion character.
std::string pyformat_percent(std::string_view templ, const std::vector<Json>& args);

// pprint.pformat(value, width=width): the repr with mappings' keys sorted; when it is wider than
// `width`, lists and mappings are broken one element or entry per line, aligned one column
// right of their opening bracket, and texts that still do not fit are split after blanks into
// adjacent quoted pieces (a text on its own is then wrapped in parentheses), as Python does.
std::string pformat(const Json& value, int width = 80);

}  // namespace torma::common
