// The desktop core: one App per process owns the settings, this computer's key, the Storage Box
// login, the running engine (the runner) and the State record that the window, the tray and the
// headless front show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/task.h"
#include "box/pool.h"
#include "box/store.h"
#include "desktop/folders.h"
#include "desktop/secrets.h"
#include "desktop/settings.h"
#include "proto/records.h"
#include "syncer/engine.h"
#include "syncer/index.h"
#include "syncer/journal.h"

namespace tarnwell::desktop {

class Watcher;

// The product folder on the box, and the prefix of this program's key comments.
inline constexpr std::string_view kProductFolder = "tarnwell";
inline constexpr std::string_view kKeyCommentPrefix = "tarnwell-";
// The platform name this computer announces in its heartbeat.
inline constexpr std::string_view kPlatform = "Linux";
// The notice of a forced sign-out.
inline constexpr std::string_view kSignedOutNotice =
    "This computer was signed out. Sign in again to keep syncing.";

// Testing aid: "HOST:PORT". When set, every SSH dial goes to that address instead of the box
// host at port 23; the box host name still goes into the settings, the index name and the state.
inline constexpr const char* kBoxAddressEnv = "TARNWELL_BOX_ADDRESS";

// Where SSH dials go instead of the box's host and port.
struct DialAddress {
  std::string host;
  int port = 0;
};
// Parses "HOST:PORT" ("[v6]:PORT" for IPv6). Errors: "TARNWELL_BOX_ADDRESS should look like
// HOST:PORT".
Result<DialAddress> parseDialAddress(std::string_view text);

// The update part of the state (filled by the update controller).
struct UpdateStatus {
  bool Enabled = false;
  std::string State;      // "", "idle", "checking", "current", "available", ...
  std::string Available;  // the version offered by the last check
  double Progress = 0;    // 0 to 1
  std::string Error;
  bool CanInstall = false;
  std::string Reason;
  int64_t LastCheck = 0;  // Unix ms
  bool operator==(const UpdateStatus&) const = default;
};

// The record the window and the tray receive as the event "state". Every key is always present.
struct State {
  std::string Mode;
  std::string Email;
  std::string Name;
  std::string DeviceName;
  std::string BoxHost;  // empty without a box
  std::string BoxUser;
  bool NeedsBox = false;  // mode "account" without a box
  std::string BoxError;
  bool SetupDone = false;
  std::vector<Folder> Folders;  // never null in JSON
  syncer::Status Status;        // the engine's, or an empty one in state "stopped"
  bool Running = false;
  bool Paused = false;
  bool LaunchAtLogin = false;
  std::string Version;
  std::string Server;
  std::string Notice;
  bool AutoUpdate = true;
  bool OnDemand = true;
  UpdateStatus Update;
  std::optional<bool> OneDrive;  // null without OneDrive folders
  std::vector<std::string> Exclude;
  bool operator==(const State&) const = default;
};

Json toJson(const UpdateStatus& u);
Json toJson(const State& s);

// The index file for these settings: "drive-" + the first 12 hex characters of SHA-256 over
// "mode|host|user|email" + ".db", in `dir`.
std::string indexPath(const std::string& dir, const Settings& s);

// The App. Non-copyable. All public operations are safe for concurrent use by multiple threads.
//
// Locks: startMu_ (the start-and-stop lock) is held for the whole of a start or a stop of the
// runner; mu_ guards the fields marked below and is held only briefly, never across network
// calls. Order: startMu_ before mu_. The engine's status hook only calls emit().
class App {
 public:
  // Loads the settings of `dir` (their error is returned as is). `server` empty means the
  // built-in base URL. `secrets` null opens the credential store of the data folder; `clock`
  // null is the system clock. Reads TARNWELL_BOX_ADDRESS (an unparsable value is an error) and
  // logs one INFO line when it is set.
  static Result<std::unique_ptr<App>> New(const std::string& dir, std::string version, std::string server,
                                          std::shared_ptr<Logger> log,
                                          std::shared_ptr<CredentialStore> secrets = nullptr,
                                          Clock* clock = nullptr);
  // Stops the runner (as Stop) and the state timer.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hook that delivers a changed state; set before Start, called without locks held, on the
  // emitting thread or the clock's timer thread. It must not call back into the App.
  std::function<void(const desktop::State&)> OnState;

  bool FirstRun() const;
  // Builds the state record; never waits for the network.
  desktop::State State();
  // Asks for the state to be pushed: at most one push per 500 ms, the last change always
  // delivered, nothing when it equals the last one sent.
  void emit();
  void setNotice(const std::string& text);
  bool running();
  void SetUpdate(const std::function<void(UpdateStatus&)>& fn);

  // The start-up work: OneDrive check, default-exclusion merge, folder order, and a task that
  // starts the engine when a box is known and sync is not paused.
  void Start();
  // Stops the engine; after Stop no engine starts again.
  void Stop();
  // Stops any runner, builds a new one from the settings and starts it. Errors: "no Storage Box
  // connected", the device key's error, the index's error.
  Result<void> startEngine();
  void stopEngine();
  // Whether startEngine runs the engine's loop and the watcher (true by default). The headless
  // front turns it off for commands that only need the runner's connections or one sync run.
  void setRunLoops(bool on);

  // Kicks the engine, or starts one in a task when a box is known.
  void SyncNow();
  Result<void> SetPaused(bool paused);
  void ConfirmDeletes(const std::string& root);
  // One sync run of the runner's engine on the calling thread; returns the engine's status
  // after it. Error "not connected" without a runner.
  Result<syncer::Status> SyncOnce(const Context& ctx);

  // Box connection (direct mode). The password is used for this call only and never stored.
  Result<void> ConnectBox(const Context& ctx, std::string_view host, std::string_view user,
                          std::string_view password);
  Result<void> SignOut(const Context& ctx);
  Result<std::vector<proto::Device>> Devices(const Context& ctx);
  Result<void> RemoveDevice(const Context& ctx, const std::string& id);
  Result<void> SetDeviceName(std::string_view name);

  Result<void> SetFolders(const std::vector<Folder>& folders);
  Result<void> SetExclude(const std::vector<std::string>& patterns);

  // This computer's key pair, made and stored on first use. Errors: "save key in the keychain:
  // %w", a key generation error.
  struct KeyPair {
    std::string privateKey;
    std::string publicLine;
  };
  Result<KeyPair> deviceKey();

  SettingsStore& settings() { return *st_; }
  const std::string& dir() const { return dir_; }

 private:
  struct runner;
  struct hook;

  App(std::string dir, std::unique_ptr<SettingsStore> st, std::string version, std::string server,
      std::shared_ptr<Logger> log, std::shared_ptr<CredentialStore> secrets, Clock* clock,
      std::optional<DialAddress> dial);

  Result<void> startLocked();  // REQUIRES: startMu_ held
  void stopLocked();           // REQUIRES: startMu_ held
  Result<void> reset(const std::string& notice);
  void sendState();
  std::shared_ptr<runner> current();
  // The host and port SSH dials go to for this box.
  DialAddress dialFor(const BoxLogin& box) const;

  const std::string dir_;
  std::unique_ptr<SettingsStore> st_;
  const std::string version_;
  const std::string server_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<CredentialStore> secrets_;
  Clock* clock_;
  const std::optional<DialAddress> dial_;
  std::shared_ptr<hook> hook_;  // lets a lingering engine's status hook find that the App is gone

  std::mutex startMu_;
  bool stopped_ = false;  // guarded by startMu_
  bool runLoops_ = true;  // guarded by startMu_

  std::mutex mu_;
  std::shared_ptr<runner> run_;       // guarded by mu_
  std::string boxErr_;                // guarded by mu_
  std::string notice_;                // guarded by mu_
  UpdateStatus update_;               // guarded by mu_
  bool hasOD_ = false;                // guarded by mu_
  std::string lastSig_;               // guarded by mu_
  TimePoint emitAt_{};                // guarded by mu_
  bool emitDue_ = false;              // guarded by mu_
  bool sentOnce_ = false;             // guarded by mu_
  std::unique_ptr<Timer> emitTimer_;  // guarded by mu_; destroyed outside mu_

  TaskGroup tasks_;  // start-up and SyncNow tasks; joined by the destructor
};

}  // namespace tarnwell::desktop
