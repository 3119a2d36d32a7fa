/*
 * Tests JSON parsing and writing with exact 64-bit integers, and readField's rules for missing
 * keys and wrong types.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(Json, IntegersStayExactAt64Bits) {
  auto j = parseJson(R"({"a": 9223372036854775807, "b": -9223372036854775808, "c": 9223372036854775808})").value();
  int64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(readField(j, "a", a));
  ASSERT_TRUE(readField(j, "b", b));
  EXPECT_EQ(a, INT64_MAX);
  EXPECT_EQ(b, INT64_MIN);
  // 2^63 is one past INT64_MAX, so reading it into int64_t fails.
  EXPECT_FALSE(readField(j, "c", c).has_value());
  EXPECT_EQ(dumpJson(Json{{"a", int64_t(1) << 62}}), "{\"a\":4611686018427387904}");
}

TEST(Json, MissingKeysKeepDefaultsAndWrongTypesFail) {
  auto j = parseJson(R"({"s": 5, "unknown": [1]})").value();
  std::string s = "keep";
  EXPECT_FALSE(readField(j, "s", s).has_value());
  std::string other = "keep";
  // A missing key succeeds and leaves the target at its default.
  EXPECT_TRUE(readField(j, "other", other).has_value());
  EXPECT_EQ(other, "keep");
  EXPECT_FALSE(parseJson("{").has_value());
  EXPECT_FALSE(expectObject(Json::array(), "entry").has_value());
}

}  // namespace
}  // namespace tarnwell
