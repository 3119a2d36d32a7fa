// Encoding and decoding of SFTP version 3 packets.
#include "box/sftp_wire.h"

#include <gtest/gtest.h>

namespace tarnwell::box::sftp {
namespace {

TEST(SFTPWire, RequestsEncodeAsLengthTypeIdAndFields) {
  Attrs a;
  a.flags = kAttrSize | kAttrPermissions | kAttrTimes;
  a.size = 0x0102030405060708ull;
  a.permissions = 0100644;
  a.atime = 7;
  a.mtime = 9;
  std::string body = Fields().str("dir/f").u32(kOpenWrite | kOpenCreate).attrs(a).bytes();
  std::string p = encodePacket(kOpen, 0x0a0b0c0d, body);
  std::string want(
      "\x00\x00\x00\x2a\x03\x0a\x0b\x0c\x0d"
      "\x00\x00\x00\x05"
      "dir/f"
      "\x00\x00\x00\x0a"
      "\x00\x00\x00\x0d"
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "\x00\x00\x81\xa4"
      "\x00\x00\x00\x07\x00\x00\x00\x09",
      46);
  EXPECT_EQ(p, want);
  EXPECT_EQ(encodeInit(), std::string("\x00\x00\x00\x05\x01\x00\x00\x00\x03", 9));

  Parser r(body);
  EXPECT_EQ(r.str(), "dir/f");
  EXPECT_EQ(r.u32(), kOpenWrite | kOpenCreate);
  Attrs back = r.attrs();
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(back.size, a.size);
  EXPECT_EQ(back.permissions, a.permissions);
  EXPECT_EQ(back.mtime, 9u);
  EXPECT_FALSE(back.isDir());
}

TEST(SFTPWire, ParserStopsAtTheEndInsteadOfReadingPastIt) {
  // A string whose length claims more bytes than there are, then a field after it.
  Parser p(
      std::string_view("\x00\x00\x00\x09"
                       "abc",
                       7));
  EXPECT_EQ(p.str(), "");
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.u32(), 0u);
  EXPECT_FALSE(p.ok());

  // Extended attributes are skipped; folders are recognised by their mode.
  std::string attrs =
      Fields().u32(kAttrPermissions | kAttrExtended).u32(040755).u32(1).str("k").str("v").bytes();
  Parser q(attrs);
  Attrs a = q.attrs();
  EXPECT_TRUE(q.ok());
  EXPECT_TRUE(q.atEnd());
  EXPECT_TRUE(a.isDir());
}

TEST(SFTPWire, FramerFindsPacketsWhateverTheByteBoundaries) {
  std::string stream = encodePacket(kStatus, 1, Fields().u32(kOK).str("ok").str("").bytes()) +
                       std::string("\x00\x00\x00\x05\x02\x00\x00\x00\x03", 9) +
                       encodePacket(kData, 77, Fields().str(std::string(70000, 'd')).bytes());
  for (size_t step : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
    SCOPED_TRACE(step);
    Framer f;
    std::vector<Framer::Packet> got;
    for (size_t off = 0; off < stream.size(); off += step) {
      f.feed(std::string_view(stream).substr(off, step));
      for (;;) {
        auto p = f.next();
        ASSERT_TRUE(p) << p.error().message();
        if (!*p) break;
        got.push_back(std::move(**p));
      }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, kStatus);
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_EQ(got[1].type, kVersion);
    EXPECT_EQ(got[1].body, std::string("\x00\x00\x00\x03", 4));
    EXPECT_EQ(got[2].id, 77u);
    EXPECT_EQ(got[2].body.size(), 70004u);
  }
}

TEST(SFTPWire, FramerRefusesPacketsThatCannotBeOne) {
  for (auto [name, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"too large", std::string("\x7f\x00\x00\x00\x65", 5)},
           {"empty", std::string("\x00\x00\x00\x00", 4)},
           {"no id", std::string("\x00\x00\x00\x02\x65\x00", 6)}}) {
    SCOPED_TRACE(name);
    Framer f;
    f.feed(bytes);
    auto p = f.next();
    EXPECT_FALSE(p);
  }
}

TEST(SFTPWire, StatusVersionNamesAndLimitsDecode) {
  auto st = parseStatus(Fields().u32(kNoSuchFile).str("No such file").str("en").bytes());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, kNoSuchFile);
  EXPECT_EQ(statusError(*st).message(), "sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
  // Servers may leave out the message.
  auto bare = parseStatus(Fields().u32(kOpUnsupported).bytes());
  ASSERT_TRUE(bare);
  EXPECT_EQ(statusError(*bare).message(), "sftp: (SSH_FX_OP_UNSUPPORTED)");
  EXPECT_EQ(statusName(42), "SSH_FX_UNKNOWN(42)");
  EXPECT_FALSE(parseStatus(std::string("\x00\x00", 2)));

  auto v = parseVersion(
      Fields().u32(3).str("posix-rename@openssh.com").str("1").str("limits@openssh.com").str("1").bytes());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  EXPECT_EQ(v->extensions.size(), 2u);
  EXPECT_EQ(v->extensions.at("posix-rename@openssh.com"), "1");
  EXPECT_FALSE(parseVersion(Fields().u32(3).str("half").bytes()));

  Attrs a;
  a.flags = kAttrSize;
  a.size = 12;
  auto names =
      parseNames(Fields().u32(2).str("a").str("-rw a").attrs(a).str("b").str("-rw b").attrs({}).bytes());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "a");
  EXPECT_EQ((*names)[0].attrs.size, 12u);
  EXPECT_EQ((*names)[1].name, "b");
  EXPECT_FALSE(parseNames(Fields().u32(2).str("a").str("-rw a").attrs(a).bytes()));

  auto l = parseLimits(Fields().u64(262144).u64(261120).u64(261120).u64(0).bytes());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->maxRead, 261120u);
  EXPECT_FALSE(parseLimits(Fields().u64(1).bytes()));
}

}  // namespace
}  // namespace tarnwell::box::sftp
