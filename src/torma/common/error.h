#pragma once
// The error base every exception of the system derives from. It carries the message, the
// name of the Python kind the error corresponds to (shown in stored error details) and the
// stack text captured where it was raised. A kind of the system's own is given with its module
// path ("torma.common.exceptions.InvalidArgumentError"); Python's basic kinds have none.
#include <memory>
#include <stdexcept>
#include <string>

namespace torma::common {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::string kind = "Exception");
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The kind's own name, without its module path ("InvalidArgumentError").
  const std::string& kind() const noexcept { return kind_; }
  // The kind with its module path as given ("torma.common.exceptions.InvalidArgumentError").
  const std::string& qualified_kind() const noexcept { return qualified_kind_; }
  // Further text for the error's trace that would make its one-line message long (the full
  // statement of a failed query); empty for most errors.
  virtual std::string trace_detail() const { return {}; }
  // The stack where the error was made, one frame a line, outermost first (the frames of the
  // error's own constructors left out). The frames are taken when the error
  // is made and turned into text on first use, so an error that is caught and answered (a
  // checker trying its alternatives) never pays for looking up symbols. Copies share it.
  const std::string& stack() const noexcept;

 private:
  struct Stack;
  std::string message_;
  std::string kind_;
  std::string qualified_kind_;
  std::shared_ptr<Stack> stack_;
};

// Declares an error type `Name` deriving from `Base` whose kind name is "Name" unless given.
#define TORMA_DECLARE_ERROR(Name, Base, KindText)                                   \
  class Name : public Base {                                                        \
   public:                                                                          \
    explicit Name(std::string message, std::string kind = KindText)                 \
        : Base(std::move(message), std::move(kind)) {}                              \
  }

// The Python kinds the system raises by name.
TORMA_DECLARE_ERROR(ValueError, Error, "ValueError");
TORMA_DECLARE_ERROR(KeyError, Error, "KeyError");
TORMA_DECLARE_ERROR(TypeError, Error, "TypeError");
TORMA_DECLARE_ERROR(IndexError, Error, "IndexError");
TORMA_DECLARE_ERROR(RuntimeError, Error, "RuntimeError");
TORMA_DECLARE_ERROR(NotImplementedError, RuntimeError, "NotImplementedError");
TORMA_DECLARE_ERROR(ImportError, Error, "ImportError");
TORMA_DECLARE_ERROR(OSError, Error, "OSError");
TORMA_DECLARE_ERROR(ZeroDivisionError, Error, "ZeroDivisionError");
TORMA_DECLARE_ERROR(UnicodeDecodeError, ValueError, "UnicodeDecodeError");
// What a Python `assert` raises; never std::abort.
TORMA_DECLARE_ERROR(AssertionFailure, Error, "AssertionError");

// Text of the stack at the call site, one frame a line.
std::string capture_stack();

}  // namespace torma::common
