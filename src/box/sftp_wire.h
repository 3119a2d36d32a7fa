// The SFTP version 3 wire format: packet types, status codes, file attributes, and the encoding
// and decoding of packets. Pure functions and small value types; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell::box::sftp {

// Packet types.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes of a kStatus reply.
enum : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags.
enum : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

// Attribute flags.
enum : uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrTimes = 0x08,
  kAttrExtended = 0x80000000u,
};

// The largest packet we accept from a server (OpenSSH sends at most 256 KiB plus headers).
inline constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;

// File attributes; only the fields named in `flags` are meaningful.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;

  bool isDir() const { return (flags & kAttrPermissions) && (permissions & 0170000) == 0040000; }
};

// One entry of a kName reply.
struct NameEntry {
  std::string name;
  std::string longName;
  Attrs attrs;
};

// Builds the body of a request after its type and id. Fields are appended in wire order.
class Fields {
 public:
  Fields& u8(uint8_t v);
  Fields& u32(uint32_t v);
  Fields& u64(uint64_t v);
  Fields& str(std::string_view s);
  Fields& attrs(const Attrs& a);
  const std::string& bytes() const { return b_; }

 private:
  std::string b_;
};

// A whole packet: length, type, id (except for kInit) and the body.
std::string encodePacket(uint8_t type, uint32_t id, std::string_view body);
// The length, type and id of a packet whose body has `bodySize` bytes.
std::string encodeHeader(uint8_t type, uint32_t id, size_t bodySize);
// The kInit packet asking for protocol version 3.
std::string encodeInit();

// Reads fields from a packet body in wire order. A read past the end sets a sticky failure:
// every later read returns zero or empty values, and ok() turns false.
class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  std::string_view str();
  Attrs attrs();
  bool ok() const { return ok_; }
  bool atEnd() const { return d_.empty(); }
  std::string_view rest() const { return d_; }

 private:
  bool take(size_t n, std::string_view& out);
  std::string_view d_;
  bool ok_ = true;
};

// A reply as the connection hands it to the caller: its type and the body after the id.
struct Reply {
  uint8_t type = 0;
  std::string body;
};

// Splits a byte stream into packets. Feed bytes as they arrive; next() yields each complete
// packet (type, id and body). Belongs to one thread.
class Framer {
 public:
  struct Packet {
    uint8_t type = 0;
    uint32_t id = 0;  // 0 for kVersion, which carries no id
    std::string body;
  };
  void feed(std::string_view bytes);
  // The next complete packet, none when more bytes are needed, or an error for a packet that is
  // too large or too short to be one (the stream cannot be read further).
  Result<std::optional<Packet>> next();

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// The server's answer to kInit: its version and the extensions it advertises (name -> data).
struct Version {
  uint32_t version = 0;
  std::map<std::string, std::string, std::less<>> extensions;
};
Result<Version> parseVersion(std::string_view body);

// The status code and message of a kStatus reply body.
struct Status {
  uint32_t code = kFailure;
  std::string message;
};
Result<Status> parseStatus(std::string_view body);

// The SSH_FX_ name of a status code ("SSH_FX_NO_SUCH_FILE"); "SSH_FX_UNKNOWN(n)" for others.
std::string statusName(uint32_t code);

// The error text of a status reply: sftp: "message" (SSH_FX_NAME). It carries no identity; the
// store decides what a code means to its callers.
Error statusError(const Status& s);

// Decodes a kName reply body.
Result<std::vector<NameEntry>> parseNames(std::string_view body);

// The limits@openssh.com reply: the largest packet, read and write the server accepts (0: none
// given) and the open-handle limit.
struct Limits {
  uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
};
Result<Limits> parseLimits(std::string_view body);

// Text forms of SSH keys.
// Standard padded base64.
std::string base64(std::string_view in);
// Decodes base64, ignoring white space; fails on anything else that is not base64.
Result<std::string> unbase64(std::string_view in);
// Removes white space around a text.
std::string trimSpace(std::string_view s);
// The blank-separated fields of a line (runs of blanks and tabs separate).
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace tarnwell::box::sftp
