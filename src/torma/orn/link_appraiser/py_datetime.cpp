// Date-time parsing and writing with Python's percent directives. Numbers are read greedily
// up to their directive's width, as Python's patterns do for the forms stored formats use.
#include "torma/orn/link_appraiser/py_datetime.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "torma/common/error.h"
#include "torma/engine/frame_text.h"

namespace torma::orn::link_appraiser {
namespace {

constexpr std::int64_t US_PER_DAY = 86'400'000'000LL;
constexpr std::array<std::string_view, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> WEEKDAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};

using engine::days_from_civil;

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  const engine::Civil c = engine::civil_from_days(z);
  y = c.year;
  m = static_cast<unsigned>(c.month);
  d = static_cast<unsigned>(c.day);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned month_days(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

struct Parser {
  std::string_view text;
  std::size_t pos = 0;

  bool number(int min_digits, int max_digits, long long& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < text.size() && pos - start < static_cast<std::size_t>(max_digits) &&
           std::isdigit(static_cast<unsigned char>(text[pos]))) {
      out = out * 10 + (text[pos] - '0');
      ++pos;
    }
    return pos - start >= static_cast<std::size_t>(min_digits);
  }
  // The index of the first name (full, else its three-letter form) that the text starts with.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (bool full : {true, false}) {
      for (std::size_t i = 0; i < N; ++i) {
        const std::string_view n = full ? names[i] : names[i].substr(0, 3);
        if (text.size() - pos < n.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < n.size() && same; ++k) {
          same = std::tolower(static_cast<unsigned char>(text[pos + k])) == std::tolower(static_cast<unsigned char>(n[k]));
        }
        if (same) {
          pos += n.size();
          index = static_cast<int>(i);
          return true;
        }
      }
    }
    return false;
  }
};

}  // namespace

std::int64_t py_strptime(std::string_view text, std::string_view format) {
  const auto mismatch = [&] {
    return common::ValueError(fmt::format("time data '{}' does not match format '{}'", text, format));
  };
  Parser p{text};
  long long year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0, yday = -1;
  long long offset_minutes = 0;
  int ampm = -1;
  bool twelve_hour = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (p.pos >= text.size() || !std::isspace(static_cast<unsigned char>(text[p.pos]))) throw mismatch();
      while (p.pos < text.size() && std::isspace(static_cast<unsigned char>(text[p.pos]))) ++p.pos;
      continue;
    }
    if (c != '%') {
      if (p.pos >= text.size() || std::tolower(static_cast<unsigned char>(text[p.pos])) != std::tolower(static_cast<unsigned char>(c))) {
        throw mismatch();
      }
      ++p.pos;
      continue;
    }
    if (++i >= format.size()) throw common::ValueError("stray % in format '" + std::string(format) + "'");
    bool ok = true;
    long long v = 0;
    int index = 0;
    switch (format[i]) {
      case 'Y': ok = p.number(4, 4, year); break;
      case 'y': ok = p.number(2, 2, v); year = v < 69 ? 2000 + v : 1900 + v; break;
      case 'm': ok = p.number(1, 2, month) && month >= 1 && month <= 12; break;
      case 'd': ok = p.number(1, 2, day) && day >= 1 && day <= 31; break;
      case 'H': ok = p.number(1, 2, hour) && hour <= 23; break;
      case 'I': ok = p.number(1, 2, hour) && hour >= 1 && hour <= 12; twelve_hour = true; break;
      case 'M': ok = p.number(1, 2, minute) && minute <= 59; break;
      case 'S': ok = p.number(1, 2, second) && second <= 61; break;
      case 'j': ok = p.number(1, 3, yday) && yday >= 1 && yday <= 366; break;
      case 'f': {
        const std::size_t start = p.pos;
        ok = p.number(1, 6, micros);
        for (std::size_t k = p.pos - start; ok && k < 6; ++k) micros *= 10;
        break;
      }
      case 'b': case 'B': case 'h': ok = p.name(MONTHS, index); month = index + 1; break;
      case 'a': case 'A': ok = p.name(WEEKDAYS, index); break;
      case 'p': {
        static constexpr std::array<std::string_view, 2> MARKS = {"AM", "PM"};
        ok = p.name(MARKS, ampm);
        break;
      }
      case 'z': {
        if (p.pos < text.size() && (text[p.pos] == 'Z' || text[p.pos] == 'z')) {
          ++p.pos;
          break;
        }
        ok = p.pos < text.size() && (text[p.pos] == '+' || text[p.pos] == '-');
        if (!ok) break;
        const int sign = text[p.pos++] == '-' ? -1 : 1;
        long long hh = 0, mm = 0;
        ok = p.number(2, 2, hh);
        if (ok && p.pos < text.size() && text[p.pos] == ':') ++p.pos;
        ok = ok && p.number(2, 2, mm);
        offset_minutes = sign * (hh * 60 + mm);
        break;
      }
      case 'Z':
        while (p.pos < text.size() && std::isalpha(static_cast<unsigned char>(text[p.pos]))) ++p.pos;
        break;
      case '%': ok = p.pos < text.size() && text[p.pos] == '%'; ++p.pos; break;
      default:
        throw common::ValueError(fmt::format("'{}' is a bad directive in format '{}'", format[i], format));
    }
    if (!ok) throw mismatch();
  }
  if (p.pos != text.size()) throw common::ValueError("unconverted data remains: " + std::string(text.substr(p.pos)));
  if (twelve_hour && ampm >= 0) hour = hour % 12 + (ampm == 1 ? 12 : 0);
  std::int64_t days;
  if (yday > 0 && !(format.find("%m") != std::string_view::npos || format.find("%d") != std::string_view::npos)) {
    days = days_from_civil(year, 1, 1) + (yday - 1);
  } else {
    if (day > static_cast<long long>(month_days(year, static_cast<unsigned>(month)))) {
      throw common::ValueError("day is out of range for month");
    }
    days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  }
  return days * US_PER_DAY + ((hour * 60 + minute - offset_minutes) * 60 + second) * 1'000'000LL + micros;
}

std::string py_strftime(std::int64_t micros, std::string_view format) {
  std::int64_t days = micros / US_PER_DAY;
  std::int64_t rest = micros % US_PER_DAY;
  if (rest < 0) {
    rest += US_PER_DAY;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const int hour = static_cast<int>(rest / 3'600'000'000LL);
  const int minute = static_cast<int>(rest / 60'000'000LL % 60);
  const int second = static_cast<int>(rest / 1'000'000 % 60);
  const int frac = static_cast<int>(rest % 1'000'000);
  const int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y': out += fmt::format("{:04d}", year); break;
      case 'y': out += fmt::format("{:02d}", ((year % 100) + 100) % 100); break;
      case 'm': out += fmt::format("{:02d}", month); break;
      case 'd': out += fmt::format("{:02d}", day); break;
      case 'H': out += fmt::format("{:02d}", hour); break;
      case 'I': out += fmt::format("{:02d}", hour % 12 == 0 ? 12 : hour % 12); break;
      case 'M': out += fmt::format("{:02d}", minute); break;
      case 'S': out += fmt::format("{:02d}", second); break;
      case 'f': out += fmt::format("{:06d}", frac); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'j': out += fmt::format("{:03d}", days - days_from_civil(year, 1, 1) + 1); break;
      case 'b': case 'h': out += MONTHS[month - 1].substr(0, 3); break;
      case 'B': out += MONTHS[month - 1]; break;
      case 'a': out += WEEKDAYS[weekday].substr(0, 3); break;
      case 'A': out += WEEKDAYS[weekday]; break;
      case 'z': case 'Z': break;  // naive: no zone
      case '%': out += '%'; break;
      default: out += '%'; out += format[i];
    }
  }
  return out;
}

}  // namespace torma::orn::link_appraiser
