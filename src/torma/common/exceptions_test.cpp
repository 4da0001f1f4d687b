#include "torma/common/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torma::common {
namespace {

TEST(Exceptions, KindIsTheTypeNameAndMessageIsKept) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw InvalidArgumentError("m"); }, "InvalidArgumentError"},
      {[] { throw InvalidColumnName("m"); }, "InvalidColumnName"},
      {[] { throw InvalidDtype("m"); }, "InvalidDtype"},
      {[] { throw InvalidTableName("m"); }, "InvalidTableName"},
      {[] { throw InvalidTimeIndexFormat("m"); }, "InvalidTimeIndexFormat"},
      {[] { throw NonUniqueKey("m"); }, "NonUniqueKey"},
      {[] { throw InvalidConnectionInfo("m"); }, "InvalidConnectionInfo"},
      {[] { throw InvalidJoinKeyFormat("m"); }, "InvalidJoinKeyFormat"},
      {[] { throw PredictionTimeRelationshipError("m"); }, "PredictionTimeRelationshipError"},
      {[] { throw DuplicateColumnName("m"); }, "DuplicateColumnName"},
      {[] { throw DatasetReadError("m"); }, "DatasetReadError"},
      {[] { throw DataError("m"); }, "DataError"},
  };
  for (const auto& [raise, kind] : cases) {
    try {
      raise();
      ADD_FAILURE() << kind;
    } catch (const ValueError&) {
      ADD_FAILURE() << kind << " must not be caught as an invalid value";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.message(), "m");
    }
  }
}

TEST(Exceptions, DataErrorNamesTheKeyPath) {
  DataError inner("value is not a string", {"dtype"});
  EXPECT_EQ(inner.message(), "dtype: value is not a string");
  DataError outer = inner.under("columns").under("t1");
  EXPECT_EQ(outer.path(), (std::vector<std::string>{"t1", "columns", "dtype"}));
  EXPECT_EQ(outer.key(), "dtype");
  EXPECT_EQ(outer.error(), "value is not a string");
  EXPECT_EQ(outer.message(), "t1.columns.dtype: value is not a string");
}

TEST(Exceptions, DatasetReadErrorKeepsItsCause) {
  std::exception_ptr ours, foreign;
  try {
    throw ValueError("bad");
  } catch (...) {
    ours = std::current_exception();
  }
  try {
    throw std::runtime_error("io");
  } catch (...) {
    foreign = std::current_exception();
  }
  DatasetReadError with_ours("m", ours, "jdbc:x", std::nullopt);
  EXPECT_EQ(with_ours.jdbc_url(), "jdbc:x");
  EXPECT_FALSE(with_ours.jdbc_query().has_value());
  // The trace ends with the cause's kind and message, as a Python trace does; readers look for
  // the cause's text in it.
  const std::string& trace = with_ours.original_traceback();
  EXPECT_EQ(trace.rfind("Traceback (most recent call last):\n", 0), 0u) << trace;
  EXPECT_TRUE(trace.ends_with("\nValueError: bad\n")) << trace;
  EXPECT_TRUE(DatasetReadError("m", foreign).original_traceback().ends_with("\nException: io\n"));
  EXPECT_EQ(DatasetReadError("m").original_exception(), nullptr);
  EXPECT_TRUE(DatasetReadError("m").original_traceback().empty());
}

TEST(Exceptions, ErrorLineAndTraceEndAsPythonShowsThem) {
  const auto raised = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {raised([] { throw KeyError("'account'"); }), "KeyError: 'account'"},
      {raised([] { throw KeyError(""); }), "KeyError"},
      {raised([] { throw DataError("must be a list", {"a", "b"}); }), "DataError: a.b: must be a list"},
      {raised([] { throw std::runtime_error("plain"); }), "Exception: plain"},
      {raised([] { throw 7; }), "Exception: unknown error"},
  };
  for (const auto& [error, line] : cases) {
    EXPECT_EQ(error_line(error), line);
    const std::string trace = format_traceback(error);
    EXPECT_EQ(trace.rfind("Traceback (most recent call last):\n", 0), 0u) << trace;
    EXPECT_TRUE(trace.ends_with("\n" + line + "\n")) << trace;
  }
  EXPECT_EQ(error_line(nullptr), "");
}

[[gnu::noinline]] ValueError make_error() { return ValueError("x"); }
[[gnu::noinline]] ValueError make_other_error() { return ValueError("y"); }
[[gnu::noinline]] std::string stack_read_deeper(const Error& e) { return e.stack(); }

TEST(Exceptions, TheStackIsTheOneWhereTheErrorWasMade) {
  std::vector<ValueError> same_place;
  volatile int count = 3;  // not known when compiling, so the loop keeps one call site
  for (int i = 0; i < count; ++i) same_place.push_back(make_error());
  const ValueError other = make_other_error();
  const std::string first = same_place[0].stack();
  EXPECT_FALSE(first.empty());
  // Read elsewhere, later, or through a copy: still the stack of where it was made.
  EXPECT_EQ(stack_read_deeper(same_place[1]), first);
  const Error copy = same_place[2];
  EXPECT_EQ(stack_read_deeper(copy), first);
  EXPECT_EQ(same_place[2].stack(), first);
  EXPECT_NE(other.stack(), first);
}

}  // namespace
}  // namespace torma::common
