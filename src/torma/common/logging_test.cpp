#include "torma/common/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>

#include "torma/common/error.h"
#include "torma/common/pyjson.h"

namespace torma::common {
namespace {

using ::testing::MatchesRegex;

TEST(Logging, CapturedRecordCarriesLevelNameMessageAndExtras) {
  LogCapture capture;
  get_logger("torma.vex.relational_schema")
      .warning("Overwriting existing column: amount", {{"pid", 7}, {"state", "FEATURE_EXTRACTION"}});
  const auto record = capture.find("Overwriting existing column: amount");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level, WARNING);
  EXPECT_EQ(record->name, "torma.vex.relational_schema");
  EXPECT_EQ(record->extras, Json({{"pid", 7}, {"state", "FEATURE_EXTRACTION"}}));
  EXPECT_TRUE(record->exc_text.empty());
}

TEST(Logging, CaptureSelectsByLoggerSubtreeAndLevel) {
  LogCapture subtree("torma.sel");
  LogCapture warnings("", WARNING);
  get_logger("torma.sel").debug("own");      // below the loggers' level, still captured
  get_logger("torma.sel.child").info("child");
  get_logger("torma.selx").error("sibling with a common prefix");
  get_logger("other").critical("elsewhere");
  EXPECT_EQ(subtree.messages(), (std::vector<std::string>{"own", "child"}));
  EXPECT_EQ(warnings.messages(),
            (std::vector<std::string>{"sibling with a common prefix", "elsewhere"}));
  EXPECT_EQ(subtree.find("own", INFO), std::nullopt);
  EXPECT_TRUE(subtree.find_containing("hil").has_value());
  subtree.clear();
  EXPECT_TRUE(subtree.records().empty());
}

TEST(Logging, LevelsInheritFromTheNearestSetAncestor) {
  Logger& parent = get_logger("torma.lvl");
  Logger& child = get_logger("torma.lvl.a.b");
  EXPECT_EQ(&child, &get_logger("torma.lvl.a.b"));
  parent.set_level(INFO);
  EXPECT_EQ(child.level(), NOTSET);
  EXPECT_EQ(child.effective_level(), INFO);
  EXPECT_FALSE(child.is_enabled_for(DEBUG));
  get_logger("torma.lvl.a").set_level(ERROR);
  EXPECT_EQ(child.effective_level(), ERROR);
  EXPECT_EQ(get_logger("").effective_level(), WARNING);
  EXPECT_EQ(level_name(CRITICAL), "CRITICAL");
  EXPECT_EQ(level_name(15), "Level 15");
}

TEST(Logging, ExtrasMustBeAMappingOrNone) {
  LogCapture capture;
  Logger& logger = get_logger("torma.extras");
  logger.warning("no extras");
  EXPECT_EQ(capture.find("no extras")->extras, Json::object());
  EXPECT_THROW(logger.warning("list", Json::array({1})), TypeError);
  EXPECT_EQ(capture.find("list"), std::nullopt);
}

TEST(Logging, ExceptionAttachesTheErrorBeingHandled) {
  LogCapture capture;
  try {
    throw ValueError("boom");
  } catch (const Error&) {
    get_logger("torma.exc").exception("Error when restoring original primary table", {{"pid", 1}});
  }
  const auto record = capture.find("Error when restoring original primary table", ERROR);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->exc_text.rfind("ValueError: boom", 0), 0u) << record->exc_text;
  EXPECT_EQ(record->extras.at("pid"), 1);
}

TEST(Logging, StackFramesArePrintedAtDebugLevelOnlyAndKeptInTheRecord) {
  Logger& logger = get_logger("torma.frames");
  set_log_format(LogFormat::Text);
  const std::string trace = "Traceback (most recent call last):\nlib.so(a::b()+0x1) [0x2]\nKeyError: 'orders'\n";
  auto printed = [&](int level) {
    logger.set_level(level);
    ::testing::internal::CaptureStderr();
    try {
      throw KeyError("'orders'");
    } catch (const Error&) {
      logger.exception("setup failed", {{"pid", 1}, {"original_traceback", trace}});
    }
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string quiet = printed(WARNING);
  EXPECT_THAT(quiet, MatchesRegex(".* ERROR torma\\.frames: setup failed \\{\"pid\": 1, \"original_traceback\": "
                                  "\"KeyError: 'orders'\"\\}\nKeyError: 'orders'\n"));
  const std::string loud = printed(DEBUG);
  EXPECT_NE(loud.find("lib.so(a::b()+0x1)"), std::string::npos) << loud;
  EXPECT_GT(std::count(loud.begin(), loud.end(), '\n'), 3) << loud;  // the frames of the error itself
  logger.set_level(NOTSET);
  // What a capture receives does not depend on the level.
  LogCapture capture;
  try {
    throw KeyError("'orders'");
  } catch (const Error&) {
    logger.exception("captured", {{"original_traceback", trace}});
  }
  const auto record = capture.find("captured");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->extras.at("original_traceback"), trace);
  EXPECT_GT(std::count(record->exc_text.begin(), record->exc_text.end(), '\n'), 1) << record->exc_text;
}

TEST(Logging, PrintsTextOrJsonLinesToStderr) {
  Logger& logger = get_logger("torma.out");
  set_log_format(LogFormat::Text);
  ::testing::internal::CaptureStderr();
  logger.warning("hello \xC3\xA9", {{"pid", 5}});
  logger.info("below the root level");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(text, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} "
                                 "WARNING torma\\.out: hello \xC3\xA9 \\{\"pid\": 5\\}\n"));

  set_log_format(LogFormat::Json);
  ::testing::internal::CaptureStderr();
  logger.error("as json", {{"ratio", std::numeric_limits<double>::quiet_NaN()}});
  const std::string line = ::testing::internal::GetCapturedStderr();
  set_log_format(LogFormat::Text);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  const Json doc = pyjson::loads(line);
  EXPECT_EQ(doc.at("level"), "ERROR");
  EXPECT_EQ(doc.at("name"), "torma.out");
  EXPECT_EQ(doc.at("message"), "as json");
  EXPECT_TRUE(std::isnan(doc.at("extra").at("ratio").get<double>()));
  EXPECT_THAT(doc.at("time").get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
}

}  // namespace
}  // namespace torma::common
