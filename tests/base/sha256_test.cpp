#include "base/sha256.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"

namespace tarnwell {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  EXPECT_EQ(sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWholeAndFinalStartsAgain) {
  std::string data(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
  Sha256 h;
  for (size_t at = 0; at < data.size(); at += 65537) h.update(std::string_view(data).substr(at, 65537));
  EXPECT_EQ(h.hexFinal(), sha256Hex(data));
  h.update("abc");
  EXPECT_EQ(h.hexFinal(), sha256Hex("abc"));
  h.update("junk");
  h.reset();
  EXPECT_EQ(h.hexFinal(), sha256Hex(""));
}

TEST(RandomHexTest, LengthAlphabetAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string s = randomHex(8);
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomHex(0), "");
}

}  // namespace
}  // namespace tarnwell
