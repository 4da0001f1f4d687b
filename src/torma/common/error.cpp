#include "torma/common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace torma::common {

namespace {

// "lib.so(_ZN3foo3barEv+0x12) [0x...]" -> "lib.so(foo::bar()+0x12) [0x...]"
std::string demangle_frame(const char* frame) {
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

std::string capture_stack() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string out;
  // Skip this function and the error constructor.
  for (int i = 2; i < count && symbols; ++i) {
    out += demangle_frame(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), kind_(std::move(kind)), stack_(capture_stack()) {}

}  // namespace torma::common
