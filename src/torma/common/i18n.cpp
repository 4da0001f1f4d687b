#include "torma/common/i18n.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "torma/common/error.h"
#include "torma/common/module_loader.h"

namespace torma::common {

namespace {

constexpr const char* TEXT_DOMAIN = "torma";

// glibc's gettext picks the catalogue from the LANGUAGE variable (which it ignores while the
// messages locale is "C") and caches lookups until told that something changed. All of that is
// process state, so every step below happens under one lock.
struct State {
  std::mutex mutex;
  std::string installed = "en";
  // Whether the installed language may be looked up; false for a malformed language code,
  // which must never become part of a catalogue path.
  bool lookup = false;
  std::optional<std::filesystem::path> dir;  // chosen by set_locale_dir
  bool bound = false;
  std::string active;  // the LANGUAGE value gettext currently sees
};

// Kept until the process ends, for translations made while static objects are destroyed.
State& state() {
  static State* s = new State;
  return *s;
}

// Letters, digits, '_', '-', '.', '@', starting with a letter: "de", "pt_BR", "sr@latin".
bool is_language_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(code[0])) return false;
  for (char c : code) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != '.' && c != '@') {
      return false;
    }
  }
  return code.find("..") == std::string_view::npos;
}

std::filesystem::path default_locale_dir() {
  return (library_dir().parent_path() / "share" / "locale").lexically_normal();
}

// Points gettext at `language` (lock held).
void activate(State& s, std::string_view language) {
  if (!s.bound) {
    // A messages locale other than "C" makes gettext honour LANGUAGE; C.UTF-8 changes nothing
    // else that is visible. A host that chose a real locale keeps it.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    if (!current || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0) {
      std::setlocale(LC_MESSAGES, "C.UTF-8");
    }
    const auto dir = s.dir ? *s.dir : default_locale_dir();
    bindtextdomain(TEXT_DOMAIN, dir.c_str());
    bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
    s.bound = true;
    s.active.clear();
  }
  if (s.active != language) {
    const std::string value(language);
    setenv("LANGUAGE", value.c_str(), 1);
    // Re-setting the current domain is gettext's signal to drop its cached lookups.
    textdomain(textdomain(nullptr));
    s.active = value;
  }
}

std::string lookup(std::string_view text, std::string_view language, bool allowed) {
  if (text.empty() || !allowed) return std::string(text);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  activate(s, language);
  const std::string key(text);
  return dgettext(TEXT_DOMAIN, key.c_str());
}

std::string nlookup(std::string_view singular, std::string_view plural, long long n,
                    std::string_view language, bool allowed) {
  const auto fallback = [&] { return std::string(n == 1 ? singular : plural); };
  if (singular.empty() || !allowed) return fallback();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  activate(s, language);
  const std::string one(singular), many(plural);
  // A negative count wraps to a large one, which the usual rule (n != 1) treats as plural,
  // as Python does with the count itself.
  return dngettext(TEXT_DOMAIN, one.c_str(), many.c_str(), static_cast<unsigned long>(n));
}

// The installed language and whether it may be looked up.
std::pair<std::string, bool> installed() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return {s.installed, s.lookup};
}

}  // namespace

std::string gettext(std::string_view text) {
  const auto [language, allowed] = installed();
  return lookup(text, language, allowed);
}

std::string ngettext(std::string_view singular, std::string_view plural, long long n) {
  const auto [language, allowed] = installed();
  return nlookup(singular, plural, n, language, allowed);
}

std::string translate(std::string_view text, std::string_view language) {
  return lookup(text, language, is_language_code(language));
}

std::string ntranslate(std::string_view singular, std::string_view plural, long long n,
                       std::string_view language) {
  return nlookup(singular, plural, n, language, is_language_code(language));
}

void install_language(std::string_view language) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.installed = std::string(language);
  s.lookup = is_language_code(language);
}

std::string installed_language() { return installed().first; }

const Json& i18n_config() {
  static const Json config = {{"default_language", "en"}};
  return config;
}

std::string compat_exception_message(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->message();
  return error.what();
}

std::filesystem::path locale_dir() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.dir ? *s.dir : default_locale_dir();
}

void set_locale_dir(const std::filesystem::path& dir) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (dir.empty()) {
    s.dir.reset();
  } else {
    s.dir = std::filesystem::absolute(dir).lexically_normal();
  }
  s.bound = false;
}

}  // namespace torma::common
