#pragma once
// Test helper: what a call raises, as "<kind>: <message>", or "no error", so a table of cases
// can name the expected error kind and text in one string.
#include <string>

#include "torma/common/error.h"

namespace torma::common::test {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "no error";
}

}  // namespace torma::common::test
