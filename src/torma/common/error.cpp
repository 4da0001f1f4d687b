#include "torma/common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>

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

constexpr int MAX_FRAMES = 64;

// "lib.so(_ZN...+0x12) [0x...]" lines of `frames`, demangled, from `skip` on.
std::string stack_text(void* const* frames, int count, int skip) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string out;
  for (int i = skip; i < count && symbols; ++i) {
    out += demangle_frame(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string capture_stack() {
  void* frames[MAX_FRAMES];
  const int count = backtrace(frames, MAX_FRAMES);
  return stack_text(frames, count, 1);  // without this function
}

struct Error::Stack {
  void* frames[MAX_FRAMES];
  int count = 0;
  std::once_flag once;
  std::string text;
};

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), kind_(std::move(kind)), stack_(std::make_shared<Stack>()) {
  stack_->count = backtrace(stack_->frames, MAX_FRAMES);
}

const std::string& Error::stack() const noexcept {
  static const std::string none;
  if (!stack_) return none;  // moved from
  try {
    std::call_once(stack_->once, [this] { stack_->text = stack_text(stack_->frames, stack_->count, 1); });
  } catch (...) {
    return none;  // no memory for the text: the error itself is intact
  }
  return stack_->text;
}

}  // namespace torma::common
