/*
 * Reads and writes the settings JSON in the data folder and keeps a mutex-guarded copy in memory.
 * load reads the file or starts from the defaults, fills a missing device id and name, and saves
 * at once, so every successful load leaves a file behind. update applies a change under mu_ and
 * then calls save, which serialises writers on saveMu_ and writes a snapshot taken through get.
 * Serialisation writes "folders" and "exclude" as null when unset and omits several empty fields.
 */
#include "desktop/settings.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "desktop/datafile.h"
#include "desktop/environment.h"

namespace tarnwell::desktop {

namespace {

Result<void> readFolder(const Json& j, Folder& f) {
  TRY(expectObject(j, "folder"));
  TRY(readField(j, "root", f.Root));
  TRY(readField(j, "path", f.Path));
  return {};
}

Json stringList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Reads a list of strings; `present` tells whether the key held a list (rather than being
// missing or null).
Result<void> readStrings(const Json& j, const char* key, std::vector<std::string>& out, bool* present) {
  auto it = j.find(key);
  if (present) *present = false;
  // A missing or null key leaves `out` unchanged and reports not present.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string("json: field \"") + key + "\" is not a list");
  // `out` is replaced only once the key is known to hold a list.
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_string()) return fail(std::string("json: field \"") + key + "\" is not a list of strings");
    out.push_back(item.get<std::string>());
  }
  if (present) *present = true;
  return {};
}

}  // namespace

Result<std::string> Dir() {
  std::string dir = getEnv(kDataDirEnv);
  if (dir.empty()) {
    std::string config = getEnv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
    if (config.empty() || config.front() != '/') {
      std::string home = getEnv("HOME");
      if (home.empty()) return fail("data folder: neither $XDG_CONFIG_HOME nor $HOME is set");
      config = home + "/.config";
    }
    // E.g. HOME=/home/u with no XDG_CONFIG_HOME gives /home/u/.config/tarnwell.
    dir = config + "/tarnwell";
  }
  // The folder is created with mode 0700 on every call if it is missing.
  TRY(makeDirs(dir, 0700));
  return dir;
}

Json toJson(const BoxLogin& b) {
  Json j = Json::object();
  j["host"] = b.Host;
  j["port"] = b.Port;
  j["username"] = b.Username;
  j["hostKey"] = b.HostKey;
  return j;
}

Result<void> fromJson(const Json& j, BoxLogin& b) {
  TRY(expectObject(j, "box"));
  TRY(readField(j, "host", b.Host));
  TRY(readField(j, "port", b.Port));
  TRY(readField(j, "username", b.Username));
  TRY(readField(j, "hostKey", b.HostKey));
  return {};
}

Json toJson(const Settings& s) {
  Json j = Json::object();
  j["mode"] = s.Mode;
  putOmitEmpty(j, "serverUrl", s.ServerURL);
  putOmitEmpty(j, "email", s.Email);
  putOmitEmpty(j, "name", s.Name);
  j["deviceId"] = s.DeviceID;
  j["deviceName"] = s.DeviceName;
  if (s.Box) j["box"] = toJson(*s.Box);
  // An empty folder list is written as null rather than [].
  if (s.Folders.empty()) {
    j["folders"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& f : s.Folders) a.push_back(syncer::toJson(f));
    j["folders"] = std::move(a);
  }
  j["setupDone"] = s.SetupDone;
  j["paused"] = s.Paused;
  j["launchAtLogin"] = s.LaunchAtLogin;
  putOmitEmpty(j, "noAutoUpdate", s.NoAutoUpdate);
  putOmitEmpty(j, "noOnDemand", s.NoOnDemand);
  putOmitEmpty(j, "noOneDrive", s.NoOneDrive);
  if (!s.OneDriveAdded.empty()) j["oneDriveAdded"] = stringList(s.OneDriveAdded);
  putOmitEmpty(j, "oneDriveOldDropped", s.OneDriveOldDropped);
  // nullopt is written as null and an empty list as [], so "unset" and "empty" stay distinct;
  // fromJson restores this through readStrings' present flag.
  if (s.Exclude) {
    j["exclude"] = stringList(*s.Exclude);
  } else {
    j["exclude"] = nullptr;
  }
  putOmitEmpty(j, "excludeDefaults", int64_t{s.ExcludeDefaults});
  return j;
}

Result<void> fromJson(const Json& j, Settings& s) {
  TRY(expectObject(j, "settings"));
  TRY(readField(j, "mode", s.Mode));
  TRY(readField(j, "serverUrl", s.ServerURL));
  TRY(readField(j, "email", s.Email));
  TRY(readField(j, "name", s.Name));
  TRY(readField(j, "deviceId", s.DeviceID));
  TRY(readField(j, "deviceName", s.DeviceName));
  // A missing or null "box" leaves Box as it was.
  if (auto it = j.find("box"); it != j.end() && !it->is_null()) {
    BoxLogin b;
    TRY(fromJson(*it, b));
    s.Box = std::move(b);
  }
  // A missing or null "folders" leaves the list as it was; a list replaces it entirely.
  if (auto it = j.find("folders"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("json: field \"folders\" is not a list");
    s.Folders.clear();
    for (const auto& item : *it) {
      Folder f;
      TRY(readFolder(item, f));
      s.Folders.push_back(std::move(f));
    }
  }
  TRY(readField(j, "setupDone", s.SetupDone));
  TRY(readField(j, "paused", s.Paused));
  TRY(readField(j, "launchAtLogin", s.LaunchAtLogin));
  TRY(readField(j, "noAutoUpdate", s.NoAutoUpdate));
  TRY(readField(j, "noOnDemand", s.NoOnDemand));
  TRY(readField(j, "noOneDrive", s.NoOneDrive));
  TRY(readStrings(j, "oneDriveAdded", s.OneDriveAdded, nullptr));
  TRY(readField(j, "oneDriveOldDropped", s.OneDriveOldDropped));
  std::vector<std::string> exclude;
  bool hasExclude = false;
  TRY(readStrings(j, "exclude", exclude, &hasExclude));
  if (hasExclude) s.Exclude = std::move(exclude);
  TRY(readField(j, "excludeDefaults", s.ExcludeDefaults));
  return {};
}

std::string settingsText(const Settings& s) {
  // Indented by two spaces; invalid UTF-8 is replaced rather than making dump throw.
  return toJson(s).dump(2, ' ', false, Json::error_handler_t::replace);
}

Settings defaultSettings() {
  Settings s;
  // toJson does not write FirstRun, so it is true only in memory after a load that found no file.
  s.LaunchAtLogin = true;
  s.FirstRun = true;
  return s;
}

std::string newID() {
  unsigned char bytes[12];
  size_t got = 0;
  // Loops over short reads and retries after EINTR.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Any other getrandom error leaves got short and switches to std::random_device for all bytes.
  if (got < sizeof bytes) {
    // getrandom cannot fail on a supported kernel; the library's device is the fallback.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  // 12 bytes give 24 lowercase hex characters.
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0xf];
  }
  return id;
}

std::string deviceNameFrom(const std::optional<std::string>& hostName) {
  if (!hostName || hostName->empty()) return "Computer";
  return *hostName;
}

std::string defaultDeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing size - 1 keeps a zero terminator, since gethostname need not terminate a truncated
  // name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return deviceNameFrom(std::nullopt);
  return deviceNameFrom(std::string(buf));
}

std::string SettingsStore::path() const { return dir_ + "/" + std::string(kSettingsFile); }

Result<std::unique_ptr<SettingsStore>> SettingsStore::load(const std::string& dir) {
  std::string file = dir + "/" + std::string(kSettingsFile);
  Settings s;
  auto text = readWholeFile(file);
  if (!text) {
    if (!text.error().is(ErrorKind::NotExist)) return fail(text.error());
    s = defaultSettings();
  } else {
    auto j = parseJson(*text);
    if (!j) return fail(Error::wrap("parse " + file, j.error()));
    if (auto r = fromJson(*j, s); !r) return fail(Error::wrap("parse " + file, r.error()));
  }
  // Missing ids and names are filled in both for a new file and for one that lacks them.
  if (s.DeviceID.empty()) s.DeviceID = newID();
  if (s.DeviceName.empty()) s.DeviceName = defaultDeviceName();
  std::unique_ptr<SettingsStore> store(new SettingsStore(dir, std::move(s)));
  // A failed save makes load fail and discards the store.
  TRY(store->save());
  return store;
}

Settings SettingsStore::get() const {
  // Returns a copy taken under the lock, so callers never share the live settings.
  std::lock_guard lock(mu_);
  return settings_;
}

Result<void> SettingsStore::update(const std::function<void(Settings&)>& fn) {
  {
    std::lock_guard lock(mu_);
    // The lock is released before save, which takes its own snapshot through get.
    fn(settings_);
  }
  return save();
}

Result<void> SettingsStore::save() {
  // saveMu_ keeps two saves from writing the file at the same time; the snapshot is taken inside
  // it, so the later save writes the later state.
  std::lock_guard saving(saveMu_);
  std::string text = settingsText(get());
  if (auto r = replaceFile(path(), text, 0600); !r) return fail(Error::wrap("save settings", r.error()));
  return {};
}

}  // namespace tarnwell::desktop
