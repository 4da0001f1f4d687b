#pragma once
// Joining texts with a separator, as Python's str.join does; used for SQL lists, plan
// descriptions and log lines alike.
#include "torma/common/strings.h"

namespace torma::vex {
using common::join_texts;
}  // namespace torma::vex
