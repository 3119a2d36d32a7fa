// The records that describe file versions, proposed changes, devices and the user's Storage Box
// as they travel between a computer and its coordinator. Their JSON form is shared by every
// computer of a drive (journal files on the box, the account service, the local index), so keys
// and the omitted-when-empty rules must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarnwell::proto {

// One version of one file as the coordinator knows it. Times are Unix milliseconds.
struct Entry {
  std::string Root;     // "root": folder name on the drive
  std::string Path;     // "path": path below the folder, "/"-separated, NFC
  std::string Rev;      // "rev": opaque revision identifier
  std::string Hash;     // "hash", omitted when empty: content hash, empty for a deletion
  int64_t Size = 0;     // "size"
  int64_t MTime = 0;    // "mtime": modification time, Unix ms
  bool Deleted = false;  // "deleted", omitted when false
  std::string Device;   // "device", omitted when empty
  int64_t Time = 0;     // "time": when the version was accepted, Unix ms
  std::vector<Entry> Losers;  // "losers", omitted when empty

  bool operator==(const Entry&) const = default;
};

// A change that a computer proposes.
struct Change {
  std::string Root;     // "root"
  std::string Path;     // "path"
  std::string BaseRev;  // "baseRev": the revision the change was made on; empty for a new file
  std::string Hash;     // "hash", omitted when empty
  int64_t Size = 0;     // "size"
  int64_t MTime = 0;    // "mtime", Unix ms
  bool Deleted = false;  // "deleted", omitted when false

  bool operator==(const Change&) const = default;
};

// The coordinator's answer to one Change.
struct CommitResult {
  ::tarnwell::proto::Entry Entry;  // "entry": the version created (when accepted)
  bool Conflict = false;         // "conflict", omitted when false
  std::optional<::tarnwell::proto::Entry> Current;  // "current", omitted when absent

  bool operator==(const CommitResult&) const = default;
};

// A computer that uses the drive.
struct Device {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Platform;  // "platform"
  int64_t LastSeen = 0;  // "lastSeen", Unix ms
  bool Current = false;  // "current", omitted when false

  bool operator==(const Device&) const = default;
};

// The device part of a sign-in.
struct DeviceInfo {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Platform;  // "platform"

  bool operator==(const DeviceInfo&) const = default;
};

// The Storage Box known to the account service.
struct BoxInfo {
  std::string Host;      // "host"
  int Port = 0;          // "port"
  std::string Username;  // "username"
  std::string HostKey;   // "hostKey": authorized-keys form, for pinning
  bool Ready = false;    // "ready"
  std::string Error;     // "error", omitted when empty

  bool operator==(const BoxInfo&) const = default;
};

// Body of sign-in and registration. Holds a password: never log it.
struct LoginRequest {
  std::string Email;      // "email"
  std::string Password;   // "password"
  std::string Name;       // "name", omitted when empty
  ::tarnwell::proto::DeviceInfo Device;  // "device"
  std::string PublicKey;  // "publicKey"
};

struct LoginResponse {
  std::string Token;           // "token": bearer token (a secret)
  std::string Email;           // "email"
  std::string Name;            // "name"
  std::optional<BoxInfo> Box;  // "box", omitted when absent
};

// Holds a password: never log it.
struct ConnectBoxRequest {
  std::string Host;      // "host"
  std::string Username;  // "username"
  std::string Password;  // "password"
};

struct ChangesResponse {
  std::vector<Entry> Entries;  // "entries"
  int64_t Cursor = 0;          // "cursor"
};

struct CommitRequest {
  std::vector<Change> Changes;  // "changes"
};

struct CommitResponse {
  std::vector<CommitResult> Results;  // "results"
};

// JSON forms. The readers ignore unknown keys and fail on a value of the wrong type.
Json toJson(const Entry& e);
Json toJson(const Change& c);
Json toJson(const CommitResult& r);
Json toJson(const Device& d);
Json toJson(const DeviceInfo& d);
Json toJson(const BoxInfo& b);
Json toJson(const LoginRequest& r);
Json toJson(const LoginResponse& r);
Json toJson(const ConnectBoxRequest& r);
Json toJson(const ChangesResponse& r);
Json toJson(const CommitRequest& r);
Json toJson(const CommitResponse& r);

Result<void> fromJson(const Json& j, Entry& out);
Result<void> fromJson(const Json& j, Change& out);
Result<void> fromJson(const Json& j, CommitResult& out);
Result<void> fromJson(const Json& j, Device& out);
Result<void> fromJson(const Json& j, DeviceInfo& out);
Result<void> fromJson(const Json& j, BoxInfo& out);
Result<void> fromJson(const Json& j, LoginRequest& out);
Result<void> fromJson(const Json& j, LoginResponse& out);
Result<void> fromJson(const Json& j, ConnectBoxRequest& out);
Result<void> fromJson(const Json& j, ChangesResponse& out);
Result<void> fromJson(const Json& j, CommitRequest& out);
Result<void> fromJson(const Json& j, CommitResponse& out);

// Compact JSON text of a record.
template <typename T>
std::string encode(const T& v) {
  return dumpJson(toJson(v));
}

// Parses a record from JSON text.
template <typename T>
Result<T> decode(std::string_view text) {
  Json j = TRY(parseJson(text));
  T v;
  TRY(fromJson(j, v));
  return v;
}

// The path of a content object on the drive: "objects/ab/12/ab12…" for a hash beginning with
// "ab12"; a string of at most 3 characters gives "objects/" + the string.
std::string ObjectPath(const std::string& hash);

}  // namespace tarnwell::proto
