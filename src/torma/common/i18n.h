#pragma once
// Translation of user-facing texts with GNU gettext, domain "torma". The English text is the
// key: a text without a translation in the installed language comes back unchanged. Until
// install_language is called, texts are English.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "torma/common/json.h"

namespace torma::common {

// The text translated into the installed language, or the text itself. "{}" and "%s"
// placeholders are kept: callers fill the result.
std::string gettext(std::string_view text);

// The form of singular/plural for the count n in the installed language; without a
// translation, singular when n == 1 and plural otherwise.
std::string ngettext(std::string_view singular, std::string_view plural, long long n);

// Marks a text for the message catalogue where it is stored untranslated; returns it unchanged.
constexpr const char* gettext_noop(const char* text) noexcept { return text; }

// As gettext and ngettext, in the given language instead of the installed one.
std::string translate(std::string_view text, std::string_view language);
std::string ntranslate(std::string_view singular, std::string_view plural, long long n,
                       std::string_view language);

// Sets the language of every later translation in the process ("de", "pt_BR"). Any text is
// accepted; one that is not a well-formed language code, or a language without a catalogue,
// gives the English keys.
void install_language(std::string_view language);

// The language last installed ("en" before any).
std::string installed_language();

// The translation settings: {"default_language": "en"}.
const Json& i18n_config();

// The message text of a caught error.
std::string compat_exception_message(const std::exception& error);

// The folder holding <lang>/LC_MESSAGES/torma.mo: share/locale beside the product's lib/
// folder (library_dir()/../share/locale), unless set_locale_dir chose another (a relocated
// install, test catalogues; an empty path restores the default). Takes effect for the next
// translation.
std::filesystem::path locale_dir();
void set_locale_dir(const std::filesystem::path& dir);

}  // namespace torma::common
