// The data folder and the settings store: everything that must survive a restart, except the
// secrets, lives in `settings.json` in a per-user data folder. The log, the index databases and
// the quiet-relaunch marker live in the same folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "syncer/engine.h"

namespace tarnwell::desktop {

using syncer::Folder;

inline constexpr std::string_view kSettingsFile = "settings.json";

// The data folder: $TARNWELL_DATA_DIR when it is non-empty, otherwise "tarnwell" inside the
// user's configuration folder ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config).
// The folder and its missing parents are created with mode 0700. Returns the path, or the error
// of finding or creating it (the caller treats that as fatal).
Result<std::string> Dir();

// The Storage Box login. The box password is never stored.
struct BoxLogin {
  std::string Host;      // "host": the box's SSH host name
  int Port = 0;          // "port": the SSH port
  std::string Username;  // "username"
  std::string HostKey;   // "hostKey": the pinned SSH host key that every connection checks

  bool operator==(const BoxLogin&) const = default;
};

// The record in settings.json. The comments give each JSON key; the file holds the keys in the
// order of the fields. "omitted when empty" keys are left out when empty, false or zero.
struct Settings {
  std::string Mode;                        // "mode": "", "account" or "direct"
  std::string ServerURL;                   // "serverUrl", omitted when empty
  std::string Email;                       // "email", omitted when empty
  std::string Name;                        // "name", omitted when empty
  std::string DeviceID;                    // "deviceId": 24 lower-case hexadecimal characters
  std::string DeviceName;                  // "deviceName"
  std::optional<BoxLogin> Box;             // "box", omitted when absent
  std::vector<Folder> Folders;             // "folders", null when none; in sync order
  bool SetupDone = false;                  // "setupDone"
  bool Paused = false;                     // "paused"
  bool LaunchAtLogin = false;              // "launchAtLogin"
  bool NoAutoUpdate = false;               // "noAutoUpdate", omitted when false
  bool NoOnDemand = false;                 // "noOnDemand", omitted when false
  bool NoOneDrive = false;                 // "noOneDrive", omitted when false
  std::vector<std::string> OneDriveAdded;  // "oneDriveAdded", omitted when empty
  bool OneDriveOldDropped = false;         // "oneDriveOldDropped", omitted when false
  // "exclude": the user's exclusion patterns. Absent (null in the file) means the default list
  // applies; an empty list means no pattern applies.
  std::optional<std::vector<std::string>> Exclude;
  int ExcludeDefaults = 0;  // "excludeDefaults", omitted when 0: merged default-list version

  // Never written: true only when settings.json did not exist when the settings were loaded.
  bool FirstRun = false;

  bool operator==(const Settings&) const = default;
};

// The current version of the default exclusion list.
inline constexpr int kExcludeDefaultsVersion = 2;

Json toJson(const BoxLogin& b);
Json toJson(const Settings& s);
// Reads a record; unknown keys are ignored, a value of the wrong type is an error naming its key.
// FirstRun is left as it was.
Result<void> fromJson(const Json& j, BoxLogin& b);
Result<void> fromJson(const Json& j, Settings& s);

// The file form: two-space indentation, keys in field order, no newline at the end.
std::string settingsText(const Settings& s);

// The settings of a fresh computer: all empty, false or zero, except LaunchAtLogin and FirstRun.
// DeviceID and DeviceName are left empty (loading fills them).
Settings defaultSettings();

// 24 lower-case hexadecimal characters from 12 bytes of the operating system's cryptographic
// random source.
std::string newID();

// The computer's host name, or "Computer" when it cannot be read or is empty.
std::string defaultDeviceName();
// The same rule over a host name that was read (nullopt: it could not be read).
std::string deviceNameFrom(const std::optional<std::string>& hostName);

// Guards the settings record in memory and writes it back on every change. The App owns one for
// the life of the process. Non-copyable. Safe for concurrent use by multiple threads.
//
// Locks: mu_ guards the record and is never held while the file is written; saveMu_ is held from
// the serialisation of a save to its rename, so saves run one after another and the file always
// ends with the latest record. saveMu_ is taken before mu_.
class SettingsStore {
 public:
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads settings.json in `dir`. A missing file gives the defaults (FirstRun true); a file that
  // cannot be read or is not valid JSON for the record is an error and nothing is written. An
  // empty deviceId gets newID(), an empty deviceName defaultDeviceName(). Then saves, so a load
  // always leaves a complete file behind; a failing save is returned as the error.
  static Result<std::unique_ptr<SettingsStore>> load(const std::string& dir);

  // A copy of the record.
  Settings get() const;

  // Runs fn on the record under the store's mutex, then saves. fn must not call back into the
  // store. A failing save leaves the record changed in memory and the file as it was, and is
  // returned.
  Result<void> update(const std::function<void(Settings&)>& fn);

  // Writes the record to settings.json: the text goes to "settings.json.tmp" (created or
  // truncated, mode 0600), which is then renamed over settings.json. On failure the old file
  // stays as it was.
  Result<void> save();

  const std::string& dir() const { return dir_; }
  std::string path() const;

 private:
  SettingsStore(std::string dir, Settings s) : dir_(std::move(dir)), settings_(std::move(s)) {}

  const std::string dir_;
  std::mutex saveMu_;  // held from serialisation to rename; taken before mu_
  mutable std::mutex mu_;
  Settings settings_;  // guarded by mu_
};

// loadSettings(dir): SettingsStore::load.
inline Result<std::unique_ptr<SettingsStore>> loadSettings(const std::string& dir) {
  return SettingsStore::load(dir);
}

}  // namespace tarnwell::desktop
