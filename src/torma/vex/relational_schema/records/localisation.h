#pragma once
// Localisation of derived feature names: every parenthesised operation part ("act") of a
// name is rebuilt from its template in the language of the process.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "torma/common/localization.h"

namespace torma::vex {

// "recursively translate column name into local language". Never fails: on any error it logs
// "failed to translate <name> with error <message> " and returns the name.
std::string translate(const std::string& name);

// One step: the localised first act with the text before it, and the text still to be done
// (none when nothing is left). ValueError "invalid pattern for localization: <act> " for an
// act with unbalanced parentheses.
std::pair<std::string, std::optional<std::string>> translate_next_act(const std::string& prefix,
                                                                      const std::string& name);

// The localisation and translation components a step uses; the defaults are
// torma.common.localization and torma.common.i18n.
struct ActLocalizer {
  std::function<common::ActFormat(const std::string&)> extract_format_and_var;
  std::function<common::FdwFormat(const std::string&)> extract_fdw_format_str;
  std::function<std::string(const std::string&)> gettext;
  std::function<std::string(const std::string&, const std::string&, long long)> ngettext;
  static const ActLocalizer& standard();
};
std::pair<std::string, std::optional<std::string>> translate_next_act(
    const std::string& prefix, const std::string& name, const ActLocalizer& localizer);
std::string translate(const std::string& name, const ActLocalizer& localizer);

}  // namespace torma::vex
