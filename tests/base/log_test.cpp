/*
 * Tests that the logger writes one line per record, with time first, level, message and fields
 * after it. Values with spaces or newlines are quoted and escaped, and records below the level are
 * dropped.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(Logger, OneLinePerRecordWithQuotedValues) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  log.warn("sync pass failed", {{"err", Error("check for changes: no route")}, {"root", "Documents"}, {"n", 3}});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The only newline is the one ending the record.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_NE(out.find(" level=WARN msg=\"sync pass failed\" err=\"check for changes: no route\" root=Documents n=3"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.rfind("time=", 0), 0u);
}

TEST(Logger, LevelFiltersAndMultiLineValuesStayOnOneLine) {
  std::string out;
  // At Info, debug records are dropped until setLevel lowers the threshold.
  Logger log([&](std::string_view line) { out += line; }, Level::Info);
  log.debug("quiet");
  EXPECT_TRUE(out.empty());
  log.info("x", {{"err", "a\nb"}, {"empty", ""}});
  // Embedded newlines are escaped, and empty values are still written as quoted empty text.
  EXPECT_NE(out.find("err=\"a\\nb\" empty=\"\""), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  log.setLevel(Level::Debug);
  log.debug("loud");
  EXPECT_NE(out.find("level=DEBUG msg=loud"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell
