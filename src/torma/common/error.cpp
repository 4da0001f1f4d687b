#include "torma/common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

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

// Whether a demangled frame is a constructor ("lib.so(a::KeyError::KeyError(...)+0x1f) [...]").
bool is_constructor_frame(const std::string& frame) {
  const auto open = frame.find('(');
  if (open == std::string::npos) return false;
  const auto args = frame.find('(', open + 1);
  if (args == std::string::npos) return false;
  const std::string name = frame.substr(open + 1, args - open - 1);
  const auto last = name.rfind("::");
  if (last == std::string::npos) return false;
  const std::string member = name.substr(last + 2);
  const std::string owner = name.substr(0, last);
  return !member.empty() && owner.size() >= member.size() &&
         owner.compare(owner.size() - member.size(), member.size(), member) == 0 &&
         (owner.size() == member.size() || owner[owner.size() - member.size() - 1] == ':');
}

// "lib.so(foo::bar()+0x12) [0x...]" lines of `frames` from `skip` on, demangled and outermost
// first as a Python trace reads; with `skip_constructors` the innermost frames that are
// constructors (of the error being made) are left out.
std::string stack_text(void* const* frames, int count, int skip, bool skip_constructors) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  if (!symbols) return {};
  std::vector<std::string> lines;
  for (int i = skip; i < count; ++i) {
    std::string line = demangle_frame(symbols.get()[i]);
    if (skip_constructors && lines.empty() && is_constructor_frame(line)) continue;
    lines.push_back(std::move(line));
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    out += *it;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string capture_stack() {
  void* frames[MAX_FRAMES];
  const int count = backtrace(frames, MAX_FRAMES);
  return stack_text(frames, count, 1, false);  // without this function
}

struct Error::Stack {
  void* frames[MAX_FRAMES];
  int count = 0;
  std::once_flag once;
  std::string text;
};

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), qualified_kind_(std::move(kind)), stack_(std::make_shared<Stack>()) {
  const auto dot = qualified_kind_.rfind('.');
  kind_ = dot == std::string::npos ? qualified_kind_ : qualified_kind_.substr(dot + 1);
  stack_->count = backtrace(stack_->frames, MAX_FRAMES);
}

const std::string& Error::stack() const noexcept {
  static const std::string none;
  if (!stack_) return none;  // moved from
  try {
    std::call_once(stack_->once, [this] { stack_->text = stack_text(stack_->frames, stack_->count, 1, true); });
  } catch (...) {
    return none;  // no memory for the text: the error itself is intact
  }
  return stack_->text;
}

}  // namespace torma::common
