#include "torma/orn/common/fault_types/fault_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torma::orn::fault_types {
namespace {

TEST(VestrelError, AbsentValuesTakeTheDefaultsAndExplicitOnesAreKept) {
  struct Case {
    const char* name;
    VestrelError::Options options;
    std::string client_message;
    int error_code;
    bool user_error;
  };
  const std::vector<Case> cases = {
      {"message alone", {}, "boom", 1, false},
      {"as the jobs raise it", {.user_error = true}, "boom", 1, true},
      {"explicit zero code", {.error_code = 0}, "boom", 0, false},
      {"explicit empty client text", {.client_message = ""}, "", 1, false},
      {"explicit false", {.user_error = false}, "boom", 1, false},
      {"all given", {.client_message = "see docs", .error_code = 201, .user_error = true},
       "see docs", 201, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VestrelError error("boom", c.options);
    EXPECT_STREQ(error.what(), "boom");
    EXPECT_EQ(error.client_message(), c.client_message);
    EXPECT_EQ(error.error_code(), c.error_code);
    EXPECT_EQ(error.user_error(), c.user_error);
  }
}

TEST(VestrelError, AnEmptyMessageIsRefused) {
  try {
    VestrelError error("");
    FAIL() << "no error for an empty message";
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "message must be given");
  }
}

TEST(VestrelError, TextFormsNameTheOwnTypeAndTheCode) {
  const VestrelError rows("Quarn produced incorrect number of rows");
  EXPECT_EQ(rows.repr(),
            "VestrelError(Quarn produced incorrect number of rows, client_message=Quarn produced "
            "incorrect number of rows, error_code=1, user_error=False)");
  EXPECT_EQ(rows.kind(), "VestrelError");
  EXPECT_EQ(rows.logger_msg(), "(1) Internal Error");
  EXPECT_EQ(VestrelError("x", {.error_code = 201}).logger_msg(), "(201) Internal Error");

  const SparkJVMNotRespondingError jvm("jvm gone", {.user_error = true});
  EXPECT_EQ(jvm.repr(),
            "SparkJVMNotRespondingError(jvm gone, client_message=jvm gone, error_code=1, "
            "user_error=True)");
  EXPECT_EQ(jvm.error_code(), 1);
  EXPECT_THROW(SparkJVMNotRespondingError(""), common::ValueError);
}

TEST(VestrelError, HandlersOfTheTwoFamiliesDoNotCatchEachOther) {
  auto caught_as_vestrel = [](auto raise) {
    try {
      try {
        raise();
      } catch (const VestrelError&) {
        return true;
      }
    } catch (const ResourceNotFoundError&) {
      return false;
    }
    return false;
  };
  EXPECT_FALSE(caught_as_vestrel([] { throw ResourceNotFoundError("missing"); }));
  EXPECT_TRUE(caught_as_vestrel([] { throw SparkJVMNotRespondingError("gone"); }));
  try {
    try {
      throw VestrelError("v");
    } catch (const ResourceNotFoundError&) {
      FAIL() << "a VestrelError was caught as ResourceNotFoundError";
    }
  } catch (const VestrelError& e) {
    EXPECT_STREQ(e.what(), "v");
  }
  EXPECT_EQ(ResourceNotFoundError("missing").kind(), "ResourceNotFoundError");
}

}  // namespace
}  // namespace torma::orn::fault_types
