/*
 * Converts the protocol records to and from Json. Each toJson writes a record's keys one by one,
 * with some keys going through putOmitEmpty or written only when set. Each fromJson first checks
 * for an object, then reads the keys in the same order; TRY returns the first error, so fields
 * read before it may already be changed. Nested records and lists reuse these overloads through
 * listJson, readRecord and readList.
 */
#include "proto/records.h"

namespace tarnwell::proto {

namespace {

// Each element goes through its own toJson overload; an empty vector still gives an empty array,
// never null.
template <typename T>
Json listJson(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& it : items) a.push_back(toJson(it));
  return a;
}

// Reads an optional record; a missing key or null leaves `out` absent.
template <typename T>
Result<void> readRecord(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  // An explicit null counts as absent, the same as a missing key.
  if (it == j.end() || it->is_null()) return {};
  // Parsed into a temporary so that on a failing parse `out` keeps what it held before.
  T v;
  TRY(fromJson(*it, v));
  out = std::move(v);
  return {};
}

}  // namespace

// Hash, deleted and device go through putOmitEmpty, and losers is written only when there are any;
// the other keys are always present.
Json toJson(const Entry& e) {
  Json j = Json::object();
  j["root"] = e.Root;
  j["path"] = e.Path;
  j["rev"] = e.Rev;
  putOmitEmpty(j, "hash", e.Hash);
  j["size"] = e.Size;
  j["mtime"] = e.MTime;
  putOmitEmpty(j, "deleted", e.Deleted);
  putOmitEmpty(j, "device", e.Device);
  j["time"] = e.Time;
  // Each loser is written with this same function, so losers nest as full entry objects.
  if (!e.Losers.empty()) j["losers"] = listJson(e.Losers);
  return j;
}

Result<void> fromJson(const Json& j, Entry& e) {
  TRY(expectObject(j, "entry"));
  TRY(readField(j, "root", e.Root));
  TRY(readField(j, "path", e.Path));
  TRY(readField(j, "rev", e.Rev));
  TRY(readField(j, "hash", e.Hash));
  TRY(readField(j, "size", e.Size));
  TRY(readField(j, "mtime", e.MTime));
  TRY(readField(j, "deleted", e.Deleted));
  TRY(readField(j, "device", e.Device));
  TRY(readField(j, "time", e.Time));
  TRY(readList(j, "losers", e.Losers));
  return {};
}

// The change carries baseRev where an entry carries rev, and it has no device, time or losers.
Json toJson(const Change& c) {
  Json j = Json::object();
  j["root"] = c.Root;
  j["path"] = c.Path;
  j["baseRev"] = c.BaseRev;
  putOmitEmpty(j, "hash", c.Hash);
  j["size"] = c.Size;
  j["mtime"] = c.MTime;
  putOmitEmpty(j, "deleted", c.Deleted);
  return j;
}

Result<void> fromJson(const Json& j, Change& c) {
  TRY(expectObject(j, "change"));
  TRY(readField(j, "root", c.Root));
  TRY(readField(j, "path", c.Path));
  TRY(readField(j, "baseRev", c.BaseRev));
  TRY(readField(j, "hash", c.Hash));
  TRY(readField(j, "size", c.Size));
  TRY(readField(j, "mtime", c.MTime));
  TRY(readField(j, "deleted", c.Deleted));
  return {};
}

// The entry is written for a refused change too; current only when the result holds one.
Json toJson(const CommitResult& r) {
  Json j = Json::object();
  j["entry"] = toJson(r.Entry);
  putOmitEmpty(j, "conflict", r.Conflict);
  if (r.Current) j["current"] = toJson(*r.Current);
  return j;
}

Result<void> fromJson(const Json& j, CommitResult& r) {
  TRY(expectObject(j, "commit result"));
  // A missing or null entry leaves r.Entry as it was rather than failing.
  if (auto it = j.find("entry"); it != j.end() && !it->is_null()) TRY(fromJson(*it, r.Entry));
  TRY(readField(j, "conflict", r.Conflict));
  TRY(readRecord(j, "current", r.Current));
  return {};
}

Json toJson(const Device& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["platform"] = d.Platform;
  j["lastSeen"] = d.LastSeen;
  putOmitEmpty(j, "current", d.Current);
  return j;
}

Result<void> fromJson(const Json& j, Device& d) {
  TRY(expectObject(j, "device"));
  TRY(readField(j, "id", d.ID));
  TRY(readField(j, "name", d.Name));
  TRY(readField(j, "platform", d.Platform));
  TRY(readField(j, "lastSeen", d.LastSeen));
  TRY(readField(j, "current", d.Current));
  return {};
}

// Only id, name and platform, all always written; this is the form nested in a login request.
Json toJson(const DeviceInfo& d) { return Json{{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}}; }

Result<void> fromJson(const Json& j, DeviceInfo& d) {
  TRY(expectObject(j, "device"));
  TRY(readField(j, "id", d.ID));
  TRY(readField(j, "name", d.Name));
  TRY(readField(j, "platform", d.Platform));
  return {};
}

// Of the box keys only error goes through putOmitEmpty.
Json toJson(const BoxInfo& b) {
  Json j = Json::object();
  j["host"] = b.Host;
  j["port"] = b.Port;
  j["username"] = b.Username;
  j["hostKey"] = b.HostKey;
  j["ready"] = b.Ready;
  putOmitEmpty(j, "error", b.Error);
  return j;
}

Result<void> fromJson(const Json& j, BoxInfo& b) {
  TRY(expectObject(j, "box"));
  TRY(readField(j, "host", b.Host));
  TRY(readField(j, "port", b.Port));
  TRY(readField(j, "username", b.Username));
  TRY(readField(j, "hostKey", b.HostKey));
  TRY(readField(j, "ready", b.Ready));
  TRY(readField(j, "error", b.Error));
  return {};
}

Json toJson(const LoginRequest& r) {
  Json j = Json::object();
  j["email"] = r.Email;
  j["password"] = r.Password;
  putOmitEmpty(j, "name", r.Name);
  // The device is the three-key DeviceInfo object.
  j["device"] = toJson(r.Device);
  j["publicKey"] = r.PublicKey;
  return j;
}

Result<void> fromJson(const Json& j, LoginRequest& r) {
  TRY(expectObject(j, "login request"));
  TRY(readField(j, "email", r.Email));
  TRY(readField(j, "password", r.Password));
  TRY(readField(j, "name", r.Name));
  // As with a commit result's entry, a missing or null device leaves r.Device unchanged.
  if (auto it = j.find("device"); it != j.end() && !it->is_null()) TRY(fromJson(*it, r.Device));
  TRY(readField(j, "publicKey", r.PublicKey));
  return {};
}

Json toJson(const LoginResponse& r) {
  Json j = Json::object();
  j["token"] = r.Token;
  j["email"] = r.Email;
  j["name"] = r.Name;
  // Written only when the response holds a box, and read back through readRecord, so null and
  // absent mean the same.
  if (r.Box) j["box"] = toJson(*r.Box);
  return j;
}

Result<void> fromJson(const Json& j, LoginResponse& r) {
  TRY(expectObject(j, "login response"));
  TRY(readField(j, "token", r.Token));
  TRY(readField(j, "email", r.Email));
  TRY(readField(j, "name", r.Name));
  TRY(readRecord(j, "box", r.Box));
  return {};
}

Json toJson(const ConnectBoxRequest& r) {
  return Json{{"host", r.Host}, {"username", r.Username}, {"password", r.Password}};
}

Result<void> fromJson(const Json& j, ConnectBoxRequest& r) {
  TRY(expectObject(j, "connect request"));
  TRY(readField(j, "host", r.Host));
  TRY(readField(j, "username", r.Username));
  TRY(readField(j, "password", r.Password));
  return {};
}

Json toJson(const ChangesResponse& r) {
  Json j = Json::object();
  // The entries array is written even when empty, and the cursor always.
  j["entries"] = listJson(r.Entries);
  j["cursor"] = r.Cursor;
  return j;
}

Result<void> fromJson(const Json& j, ChangesResponse& r) {
  TRY(expectObject(j, "changes"));
  TRY(readList(j, "entries", r.Entries));
  TRY(readField(j, "cursor", r.Cursor));
  return {};
}

Json toJson(const CommitRequest& r) { return Json{{"changes", listJson(r.Changes)}}; }

Result<void> fromJson(const Json& j, CommitRequest& r) {
  TRY(expectObject(j, "commit request"));
  TRY(readList(j, "changes", r.Changes));
  return {};
}

Json toJson(const CommitResponse& r) { return Json{{"results", listJson(r.Results)}}; }

Result<void> fromJson(const Json& j, CommitResponse& r) {
  TRY(expectObject(j, "commit response"));
  TRY(readList(j, "results", r.Results));
  return {};
}

// Hashes of up to three characters sit straight under objects/. Longer ones are fanned out by
// their first two pairs of characters: "abcdef12" gives "objects/ab/cd/abcdef12", and "abcd" gives
// "objects/ab/cd/abcd".
std::string ObjectPath(const std::string& hash) {
  if (hash.size() <= 3) return "objects/" + hash;
  return "objects/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash;
}

}  // namespace tarnwell::proto
