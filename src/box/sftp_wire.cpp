/*
 * Encodes and decodes SFTP version 3 packets. Fields appends big-endian integers and
 * length-prefixed strings to build request bodies, and encodePacket and encodeHeader wrap a body
 * with its length, type and id. Framer cuts an incoming byte stream into packets, and Parser then
 * reads each packet's fields in order. A Parser failure is sticky, so the decoders read every
 * field and check ok() once. The text helpers at the end handle base64 and the blank-separated
 * fields of key lines.
 */
#include "box/sftp_wire.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>

namespace tarnwell::box::sftp {

namespace {

// Big-endian, as the wire format requires; for example, 258 becomes the bytes 0, 0, 1, 2.
void putU32(std::string& b, uint32_t v) {
  char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  b.append(c, 4);
}

uint32_t getU32(const char* p) {
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
  // bits.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

}  // namespace

Fields& Fields::u8(uint8_t v) {
  b_.push_back(char(v));
  return *this;
}

Fields& Fields::u32(uint32_t v) {
  putU32(b_, v);
  return *this;
}

Fields& Fields::u64(uint64_t v) {
  // The high word goes first: 2^32+5 is written as u32 1, then u32 5.
  putU32(b_, uint32_t(v >> 32));
  putU32(b_, uint32_t(v));
  return *this;
}

Fields& Fields::str(std::string_view s) {
  putU32(b_, uint32_t(s.size()));
  b_.append(s);
  return *this;
}

Fields& Fields::attrs(const Attrs& a) {
  // Extended attributes are never sent.
  uint32_t flags = a.flags & ~kAttrExtended;
  // Fields follow flag-bit order (size, uid/gid, permissions, times), which is the order
  // Parser::attrs reads them back.
  u32(flags);
  if (flags & kAttrSize) u64(a.size);
  if (flags & kAttrUidGid) u32(a.uid).u32(a.gid);
  if (flags & kAttrPermissions) u32(a.permissions);
  if (flags & kAttrTimes) u32(a.atime).u32(a.mtime);
  return *this;
}

std::string encodePacket(uint8_t type, uint32_t id, std::string_view body) {
  std::string p;
  p.reserve(9 + body.size());
  // The length counts the type byte and the 4-byte id but not itself, so a 10-byte body gives 15.
  putU32(p, uint32_t(1 + 4 + body.size()));
  p.push_back(char(type));
  putU32(p, id);
  p.append(body);
  return p;
}

// This is the same header as encodePacket, but the caller can supply the body separately, without
// copying it into the packet.
std::string encodeHeader(uint8_t type, uint32_t id, size_t bodySize) {
  std::string p;
  putU32(p, uint32_t(1 + 4 + bodySize));
  p.push_back(char(type));
  putU32(p, id);
  return p;
}

std::string encodeInit() {
  std::string p;
  // Length 5 covers the type byte and the 4-byte protocol version, which sits where other packets
  // carry an id.
  putU32(p, 5);
  p.push_back(char(kInit));
  putU32(p, 3);
  return p;
}

bool Parser::take(size_t n, std::string_view& out) {
  // On failure the remaining data is dropped, so every later read fails too and atEnd() turns
  // true.
  if (!ok_ || d_.size() < n) {
    ok_ = false;
    d_ = {};
    out = {};
    return false;
  }
  out = d_.substr(0, n);
  d_.remove_prefix(n);
  return true;
}

uint8_t Parser::u8() {
  std::string_view v;
  return take(1, v) ? uint8_t(v[0]) : 0;
}

uint32_t Parser::u32() {
  std::string_view v;
  return take(4, v) ? getU32(v.data()) : 0;
}

uint64_t Parser::u64() {
  // The high word is read in its own statement so that it comes off the wire first.
  uint64_t hi = u32();
  return hi << 32 | u32();
}

std::string_view Parser::str() {
  uint32_t n = u32();
  std::string_view v;
  // A declared length longer than the remaining data fails the parser and leaves v empty.
  take(n, v);
  return v;
}

Attrs Parser::attrs() {
  Attrs a;
  a.flags = u32();
  if (a.flags & kAttrSize) a.size = u64();
  if (a.flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (a.flags & kAttrPermissions) a.permissions = u32();
  if (a.flags & kAttrTimes) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (a.flags & kAttrExtended) {
    uint32_t n = u32();
    // Extended pairs are skipped, not stored; the ok_ check ends the loop once the data runs out,
    // even for a huge count.
    for (uint32_t i = 0; i < n && ok_; i++) {
      str();
      str();
    }
  }
  return a;
}

void Framer::feed(std::string_view bytes) {
  // The buffer resets when everything has been consumed; otherwise it compacts only after more
  // than 1 MiB is consumed, which bounds both the copying and the memory held by old packets.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<Framer::Packet>> Framer::next() {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return std::nullopt;
  uint32_t len = getU32(buf_.data() + pos_);
  // The length is checked before waiting for the bytes, so a bad header fails at once instead of
  // buffering a huge packet.
  if (len > kMaxPacket) return fail("sftp: packet of " + std::to_string(len) + " bytes is too large");
  if (len < 1) return fail("sftp: empty packet");
  if (avail < 4 + size_t(len)) return std::nullopt;
  const char* p = buf_.data() + pos_ + 4;
  Packet pkt;
  pkt.type = uint8_t(p[0]);
  // kVersion carries no id, so its body starts right after the type; every other type needs len of
  // at least 5.
  if (pkt.type == kVersion) {
    pkt.body.assign(p + 1, len - 1);
  } else {
    if (len < 5) return fail("sftp: packet of type " + std::to_string(pkt.type) + " has no id");
    pkt.id = getU32(p + 1);
    pkt.body.assign(p + 5, len - 5);
  }
  // pos_ moves only when a whole packet is taken, so returning nullopt leaves the stream untouched
  // for the next feed.
  pos_ += 4 + size_t(len);
  return pkt;
}

Result<Version> parseVersion(std::string_view body) {
  Parser p(body);
  Version v;
  v.version = p.u32();
  if (!p.ok()) return fail("sftp: short version reply");
  while (!p.atEnd()) {
    std::string name(p.str());
    std::string data(p.str());
    if (!p.ok()) return fail("sftp: bad extension list in version reply");
    v.extensions.emplace(std::move(name), std::move(data));
  }
  return v;
}

Result<Status> parseStatus(std::string_view body) {
  Parser p(body);
  Status s;
  s.code = p.u32();
  if (!p.ok()) return fail("sftp: short status reply");
  // The message and language tag are optional in practice (some servers omit them).
  if (!p.atEnd()) {
    std::string_view msg = p.str();
    // The language tag after the message is not read.
    if (p.ok()) s.message = std::string(msg);
  }
  return s;
}

std::string statusName(uint32_t code) {
  static const char* const names[] = {
      "SSH_FX_OK",
      "SSH_FX_EOF",
      "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE",
      "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION",
      "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED",
  };
  // Codes index the table directly: 2 gives SSH_FX_NO_SUCH_FILE, and 9 or more falls back.
  if (code < std::size(names)) return names[code];
  return "SSH_FX_UNKNOWN(" + std::to_string(code) + ")";
}

Error statusError(const Status& s) {
  std::string msg = "sftp: ";
  if (!s.message.empty()) msg += quote(s.message) + " ";
  msg += "(" + statusName(s.code) + ")";
  return Error(std::move(msg));
}

Result<std::vector<NameEntry>> parseNames(std::string_view body) {
  Parser p(body);
  uint32_t n = p.u32();
  std::vector<NameEntry> out;
  for (uint32_t i = 0; i < n && p.ok(); i++) {
    NameEntry e;
    e.name = std::string(p.str());
    e.longName = std::string(p.str());
    e.attrs = p.attrs();
    if (p.ok()) out.push_back(std::move(e));
  }
  if (!p.ok()) return fail("sftp: short name reply");
  return out;
}

Result<Limits> parseLimits(std::string_view body) {
  Parser p(body);
  Limits l;
  l.maxPacket = p.u64();
  l.maxRead = p.u64();
  l.maxWrite = p.u64();
  l.maxHandles = p.u64();
  if (!p.ok()) return fail("sftp: short limits reply");
  return l;
}

std::string base64(std::string_view in) {
  // Each 3 input bytes become 4 characters, rounded up, plus 1 for the NUL that EVP_EncodeBlock
  // writes; 5 bytes need 8+1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

Result<std::string> unbase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return fail("invalid base64 data");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return fail("invalid base64 data");
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='. For
  // example, "QQ==" gives 3 bytes, less 2, which is 1.
  size_t pad = size_t(clean.back() == '=') + size_t(clean[clean.size() - 2] == '=');
  out.resize(size_t(n) - pad);
  return out;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    // Runs of white space yield no empty fields, so leading, trailing or repeated blanks are
    // harmless.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace tarnwell::box::sftp
