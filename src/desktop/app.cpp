/*
 * Runs the desktop application around one sync session. It keeps settings, publishes state to the
 * interface, and starts or stops the runner that holds the box connection, index, journal, engine
 * and watcher. Starting and stopping are serialized under startMu_; mu_ guards the runtime fields
 * that State reads, and when both are held, startMu_ is taken first. State changes reach OnState
 * through emit, which limits how often sendState runs and skips any state equal to the last one
 * sent. The engine's status callback goes through a shared hook, which the destructor clears, so a
 * late callback cannot reach a destroyed App.
 */
#include "desktop/app.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "box/keys.h"
#include "box/path.h"
#include "box/sftp_store.h"
#include "cloudfiles/states.h"
#include "desktop/watcher.h"

namespace tarnwell::desktop {

namespace {

// The shortest gap between two state sends; emits that arrive sooner are folded into one delayed
// send.
constexpr Duration kStatePeriod = std::chrono::milliseconds(500);
// How long stopLocked waits for the engine loop before giving up and going on with teardown.
constexpr Duration kStopWait = std::chrono::seconds(10);

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Number of Unicode characters of a UTF-8 text (continuation bytes are not counted).
size_t characters(std::string_view s) {
  // Only UTF-8 continuation bytes (10xxxxxx) are skipped, so "Zoë" counts 3 characters out of 4
  // bytes.
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

}  // namespace

Result<DialAddress> parseDialAddress(std::string_view text) {
  auto bad = [] { return fail(std::string("TARNWELL_BOX_ADDRESS should look like HOST:PORT")); };
  // The last colon splits off the port, so "[::1]:22" gives host "::1" and port 22. The brackets
  // are removed only when they enclose the whole host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad();
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must be all digits and within 1 to 65535, so "h:0", "h:22x" and "h:" are all
  // rejected.
  if (ec != std::errc() || end != port.data() + port.size() || p <= 0 || p > 65535) return bad();
  return DialAddress{std::string(host), p};
}

Json toJson(const UpdateStatus& u) {
  Json j = Json::object();
  j["enabled"] = u.Enabled;
  j["state"] = u.State;
  j["available"] = u.Available;
  j["progress"] = u.Progress;
  j["error"] = u.Error;
  j["canInstall"] = u.CanInstall;
  j["reason"] = u.Reason;
  j["lastCheck"] = u.LastCheck;
  return j;
}

Json toJson(const State& s) {
  Json j = Json::object();
  j["mode"] = s.Mode;
  j["email"] = s.Email;
  j["name"] = s.Name;
  j["deviceName"] = s.DeviceName;
  j["boxHost"] = s.BoxHost;
  j["boxUser"] = s.BoxUser;
  j["needsBox"] = s.NeedsBox;
  j["boxError"] = s.BoxError;
  j["setupDone"] = s.SetupDone;
  Json folders = Json::array();
  for (const auto& f : s.Folders) folders.push_back(syncer::toJson(f));
  j["folders"] = std::move(folders);
  j["status"] = syncer::toJson(s.Status);
  j["running"] = s.Running;
  j["paused"] = s.Paused;
  j["launchAtLogin"] = s.LaunchAtLogin;
  j["version"] = s.Version;
  j["server"] = s.Server;
  j["notice"] = s.Notice;
  j["autoUpdate"] = s.AutoUpdate;
  j["onDemand"] = s.OnDemand;
  j["update"] = toJson(s.Update);
  j["oneDrive"] = s.OneDrive ? Json(*s.OneDrive) : Json(nullptr);
  j["exclude"] = s.Exclude;
  return j;
}

std::string indexPath(const std::string& dir, const Settings& s) {
  std::string host, user;
  if (s.Box) {
    host = s.Box->Host;
    user = s.Box->Username;
  }
  // The file name depends on mode, box host, box user and email, so each account or box gets its
  // own index. Twelve hex digits of the hash are kept.
  std::string code = sha256Hex(s.Mode + "|" + host + "|" + user + "|" + s.Email).substr(0, 12);
  return (std::filesystem::path(dir) / ("drive-" + code + ".db")).string();
}

// Everything that exists while sync runs. The loop task holds its own references, so a loop
// that does not stop in time can finish on its own after the runner was torn down.
struct App::runner {
  Context ctx;
  // done is signalled by the detached loop thread when Run returns, and looping tells stopLocked
  // whether there is anything to wait for.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  bool looping = false;
  std::shared_ptr<box::Store> drive;
  std::shared_ptr<proto::Coordinator> coord;
  std::shared_ptr<syncer::Engine> eng;
  std::shared_ptr<syncer::Index> idx;
  std::shared_ptr<box::Redial> conn;
  std::shared_ptr<syncer::Journal> journal;
  std::unique_ptr<Watcher> watch;  // only while the engine's loop runs
};

// The engine's status hook reaches the App through this, so that an engine left running after
// its runner was torn down never calls into an App that is gone.
struct App::hook {
  std::mutex mu;
  // Set by the constructor and cleared by the destructor; the status callback tests it under mu
  // before every call.
  App* app = nullptr;  // guarded by mu
};

App::App(std::string dir, std::unique_ptr<SettingsStore> st, std::string version, std::string server,
         std::shared_ptr<Logger> log, std::shared_ptr<CredentialStore> secrets, Clock* clock,
         std::optional<DialAddress> dial)
    : dir_(std::move(dir)),
      st_(std::move(st)),
      version_(std::move(version)),
      server_(std::move(server)),
      log_(std::move(log)),
      secrets_(std::move(secrets)),
      clock_(clock),
      dial_(std::move(dial)),
      hook_(std::make_shared<hook>()) {
  hook_->app = this;
}

Result<std::unique_ptr<App>> App::New(const std::string& dir, std::string version, std::string server,
                                      std::shared_ptr<Logger> log, std::shared_ptr<CredentialStore> secrets,
                                      Clock* clock) {
  if (log == nullptr) log = defaultLogger();
  std::optional<DialAddress> dial;
  // A set but badly formed testing address makes New fail instead of being ignored.
  if (const char* v = std::getenv(kBoxAddressEnv); v != nullptr && *v != '\0') {
    dial = TRY(parseDialAddress(v));
    log->info("box address for testing", {{"address", box::dialAddress(dial->host, dial->port)}});
  }
  auto st = TRY(loadSettings(dir));
  if (secrets == nullptr) secrets = openCredentialStore(dir, *log);
  if (clock == nullptr) clock = &systemClock();
  // The built-in base URL of the account service is not part of this build.
  return std::unique_ptr<App>(new App(dir, std::move(st), std::move(version), std::move(server),
                                      std::move(log), std::move(secrets), clock, std::move(dial)));
}

App::~App() {
  // Teardown order matters. Stopping first ends the engine, and waiting on tasks_ lets any pending
  // startEngine finish. The hook is detached before the timer is stopped, and the timer is stopped
  // outside mu_ because its callback, sendState, takes mu_.
  Stop();
  tasks_.wait();
  {
    std::lock_guard l(hook_->mu);
    hook_->app = nullptr;
  }
  std::unique_ptr<Timer> t;
  {
    std::lock_guard l(mu_);
    t = std::move(emitTimer_);
  }
  if (t) t->stop();
}

bool App::FirstRun() const { return st_->get().FirstRun; }

std::shared_ptr<App::runner> App::current() {
  std::lock_guard l(mu_);
  return run_;
}

bool App::running() { return current() != nullptr; }

void App::setNotice(const std::string& text) {
  std::lock_guard l(mu_);
  notice_ = text;
}

void App::SetUpdate(const std::function<void(UpdateStatus&)>& fn) {
  {
    std::lock_guard l(mu_);
    fn(update_);
  }
  emit();
}

desktop::State App::State() {
  Settings s = st_->get();
  desktop::State out;
  out.Mode = s.Mode;
  out.Email = s.Email;
  out.Name = s.Name;
  out.DeviceName = s.DeviceName;
  if (s.Box) {
    out.BoxHost = s.Box->Host;
    out.BoxUser = s.Box->Username;
  }
  // Only account mode reports a missing box as needing one; direct mode without a box does not.
  out.NeedsBox = s.Mode == "account" && !s.Box;
  out.SetupDone = s.SetupDone;
  out.Folders = s.Folders;
  out.Paused = s.Paused;
  out.LaunchAtLogin = s.LaunchAtLogin;
  out.Version = version_;
  out.Server = server_;
  out.AutoUpdate = !s.NoAutoUpdate;
  out.OnDemand = !s.NoOnDemand;
  out.Exclude = excludesOf(s);
  {
    std::lock_guard l(mu_);
    out.Notice = notice_;
    out.Update = update_;
    out.BoxError = boxErr_;
    // The OneDrive field stays empty unless Start found a OneDrive folder.
    if (hasOD_) out.OneDrive = !s.NoOneDrive;
    if (run_) {
      out.Running = true;
      out.Status = run_->eng->Status();
    }
    // The OneDrive import adjusts the status here once it exists.
  }
  // Without a runner the status is empty, so the interface is shown "stopped".
  if (out.Status.State.empty()) out.Status.State = "stopped";
  return out;
}

void App::emit() {
  if (!OnState) return;
  std::unique_ptr<Timer> old;  // a finished timer, destroyed outside mu_ (its call takes mu_)
  bool later = false;
  {
    std::lock_guard l(mu_);
    // A send that is already scheduled or running will pick up this change too, so no second one
    // is queued.
    if (emitDue_) return;
    emitDue_ = true;
    Duration since = clock_->now() - emitAt_;
    // The first send, and any send after a quiet gap, goes out at once. Otherwise it is delayed by
    // the rest of the period: with the last send at 0 ms and an emit at 200 ms, the timer fires at
    // 500 ms.
    if (sentOnce_ && since < kStatePeriod) {
      later = true;
      old = std::move(emitTimer_);
      emitTimer_ = clock_->afterFunc(kStatePeriod - since, [this] { sendState(); });
    }
  }
  if (!later) sendState();
}

void App::sendState() {
  {
    std::lock_guard l(mu_);
    // emitDue_ is cleared before the state is built, so an emit that arrives while it is being
    // built schedules another send rather than being lost.
    emitDue_ = false;
    emitAt_ = clock_->now();
    sentOnce_ = true;
  }
  desktop::State s = State();
  std::string sig = dumpJson(toJson(s));
  {
    std::lock_guard l(mu_);
    // The serialized JSON serves as a signature, so a state identical to the last one sent is not
    // delivered again.
    if (sig == lastSig_) return;
    lastSig_ = sig;
  }
  if (OnState) OnState(s);
}

void App::Start() {
  // The OneDrive check runs once per Start, outside mu_, since it touches the environment and the
  // file system.
  bool od = !cloudfiles::OneDriveFolders().empty();
  {
    std::lock_guard l(mu_);
    hasOD_ = od;
  }
  if (auto r = st_->update(mergeExcludeDefaults); !r) log_->warn("exclude defaults", {{"err", r.error()}});
  if (auto r = st_->update([](Settings& x) { x.Folders = syncOrder(std::move(x.Folders)); }); !r) {
    log_->warn("folder order", {{"err", r.error()}});
  }
  // Launch at login: the login entry is written again here once system integration exists.
  Settings s = st_->get();
  // The engine starts only for a set-up mode with a connected box that is not paused. It starts on
  // a task, so Start returns without dialling.
  if (!s.Mode.empty() && s.Box && !s.Paused) {
    tasks_.spawn([this] {
      if (auto r = startEngine(); !r) log_->warn("start sync", {{"err", r.error()}});
    });
  }
}

void App::Stop() {
  std::lock_guard l(startMu_);
  // Once set, stopped_ makes every later startLocked fail, so no start queued on tasks_ can revive
  // sync after Stop.
  stopped_ = true;
  stopLocked();
}

void App::setRunLoops(bool on) {
  std::lock_guard l(startMu_);
  runLoops_ = on;
}

Result<void> App::startEngine() {
  std::lock_guard l(startMu_);
  return startLocked();
}

void App::stopEngine() {
  std::lock_guard l(startMu_);
  stopLocked();
}

DialAddress App::dialFor(const BoxLogin& box) const {
  if (dial_) return *dial_;
  return DialAddress{box.Host, box.Port};
}

Result<void> App::startLocked() {
  // Any earlier runner is torn down first, so at most one runner exists at a time.
  stopLocked();
  if (stopped_) return fail(std::string("sync is stopping"));
  Settings s = st_->get();
  if (!s.Box) return fail(std::string("no Storage Box connected"));
  KeyPair key = TRY(deviceKey());

  auto r = std::make_shared<runner>();
  box::SFTPConfig cfg;
  DialAddress addr = dialFor(*s.Box);
  cfg.Host = addr.host;
  cfg.Port = addr.port;
  cfg.User = s.Box->Username;
  cfg.Key = key.privateKey;
  cfg.HostKey = s.Box->HostKey;
  r->conn = box::NewRedial([cfg](const Context& ctx) { return box::DialSFTP(ctx, cfg); });
  // The engine sees the box only through the product folder, as narrowed by Sub.
  r->drive = box::Sub(r->conn, kProductFolder);

  auto idx = syncer::OpenIndex(indexPath(dir_, s));
  if (!idx) {
    (void)r->conn->Close();
    return fail(idx.error());
  }
  r->idx = std::shared_ptr<syncer::Index>(std::move(*idx));
  r->journal = syncer::NewJournal(r->drive, r->idx, s.DeviceID, s.DeviceName, std::string(kPlatform), clock_);
  r->coord = r->journal;

  // Until setup is done the engine gets no folders, so it runs with nothing to sync.
  std::vector<Folder> folders = s.SetupDone ? s.Folders : std::vector<Folder>{};
  std::vector<std::string> exclude = excludesOf(s);

  syncer::Options o;
  o.Device = s.DeviceID;
  o.DeviceName = s.DeviceName;
  o.Store = r->drive;
  o.Coord = r->coord;
  o.Index = r->idx;
  o.Folders = folders;
  o.Log = log_;
  // The callback holds the shared hook, not the App, so it stays valid however long the engine
  // lives.
  o.OnStatus = [h = hook_](const syncer::Status&) {
    std::lock_guard l(h->mu);
    if (h->app != nullptr) h->app->emit();
  };
  o.Exclude = exclude;
  o.OnDemand = !s.NoOnDemand;
  o.clock = clock_;
  r->eng = syncer::Engine::New(std::move(o));
  r->ctx = Context().child();
  if (runLoops_) {
    r->watch = std::make_unique<Watcher>(
        r->ctx, log_,
        [eng = std::weak_ptr<syncer::Engine>(r->eng)](const std::string& root) {
          if (auto e = eng.lock()) e->Changed(root);
        },
        exclude);
    r->watch->set(folders);
  }

  {
    std::lock_guard ml(mu_);
    // run_ is published before the loop starts, so State and SyncNow see the runner as soon as the
    // engine can report.
    run_ = r;
  }
  if (auto u = st_->update([](Settings& x) { x.Paused = false; }); !u) {
    log_->warn("save settings", {{"err", u.error()}});
  }
  if (runLoops_) {
    r->looping = true;
    // The thread keeps its own copies of the engine, context and signal, so it can finish after
    // the runner has been dropped.
    std::thread([eng = r->eng, ctx = r->ctx, done = r->done] {
      eng->Run(ctx);
      done->put();
    }).detach();
    // The OneDrive controller's task starts here once it exists.
  }
  emit();
  return {};
}

void App::stopLocked() {
  std::shared_ptr<runner> r;
  {
    std::lock_guard l(mu_);
    // Taking run_ out under mu_ first makes current() report "not running" before the slow
    // teardown begins.
    r = std::move(run_);
    run_ = nullptr;
  }
  if (!r) return;
  r->ctx.cancel();
  if (r->watch) r->watch->close();
  if (r->looping) {
    // A timeout is only logged. The connection and index are closed anyway, while the detached
    // loop may still be running.
    if (waitAny(Context(), {r->done.get()}, *clock_, kStopWait) != 0) log_->warn("sync did not stop in time");
  }
  (void)r->conn->Close();
  r->idx->Close();
  emit();
}

void App::SyncNow() {
  if (auto r = current()) {
    r->eng->Kick();
    return;
  }
  if (st_->get().Box) {
    // When sync is not running but a box is set, it is started on a task and any start error is
    // discarded.
    tasks_.spawn([this] { (void)startEngine(); });
  }
}

Result<void> App::SetPaused(bool paused) {
  // Unpausing is just starting: startLocked clears the Paused setting once the runner is in place.
  if (!paused) return startEngine();
  stopEngine();
  auto r = st_->update([](Settings& s) { s.Paused = true; });
  emit();
  return r;
}

void App::ConfirmDeletes(const std::string& root) {
  if (auto r = current()) r->eng->ConfirmDeletes(root);
}

Result<syncer::Status> App::SyncOnce(const Context& ctx) {
  auto r = current();
  if (!r) return fail(std::string("not connected"));
  (void)r->eng->SyncOnce(ctx);
  return r->eng->Status();
}

Result<App::KeyPair> App::deviceKey() {
  Settings s = st_->get();
  std::string comment = std::string(kKeyCommentPrefix) + s.DeviceID;
  std::string stored = getSecret(*secrets_, s.DeviceID, kKeySecret);
  if (!stored.empty()) {
    // The stored key is reused only if its public line can be derived from it; otherwise a new
    // pair replaces it.
    if (auto line = box::PublicLine(stored, comment)) return KeyPair{stored, *line};
  }
  auto pair = TRY(box::GenerateKey(comment));
  // A key that cannot be saved in the keychain is not used.
  if (auto r = setSecret(*secrets_, s.DeviceID, kKeySecret, pair.privateKey); !r) {
    return fail(Error::wrap("save key in the keychain", r.error()));
  }
  return KeyPair{pair.privateKey, pair.publicLine};
}

Result<void> App::ConnectBox(const Context& ctx, std::string_view host, std::string_view user,
                             std::string_view password) {
  auto norm = box::NormalizeStorageBox(host, user);
  box::BoxAddress addr;
  if (norm) {
    // The normalized box address wins. The raw trimmed host and user are accepted only with a
    // testing dial address and only when both are non-empty.
    addr = *norm;
  } else if (dial_ && !trim(host).empty() && !trim(user).empty()) {
    // With a testing address, a local test account need not be named like a box user.
    addr = box::BoxAddress{trim(host), trim(user)};
  } else {
    return fail(norm.error());
  }
  KeyPair key = TRY(deviceKey());
  if (st_->get().Mode == "account") {
    return fail(std::string("connecting a box through the account service is not available in this build"));
  }
  // Port 23 is the box's default; a testing dial address, if set, overrides it in dialFor.
  BoxLogin login{addr.host, 23, addr.user, ""};
  DialAddress d = dialFor(login);
  std::string hostKey =
      TRY(box::Link(ctx, d.host, addr.user, password, key.publicLine, kProductFolder, d.port));
  login.HostKey = hostKey;
  // Linking happens before startMu_ is taken, so a slow network call does not block other starts
  // and stops. The swap to the new box is then serialized.
  std::lock_guard l(startMu_);
  stopLocked();
  TRY(st_->update([&](Settings& s) {
    s.Mode = "direct";
    s.Email.clear();
    s.Name.clear();
    s.Box = login;
    // A new box starts without folders and with setup not done, so no earlier folder list is
    // synced against it.
    s.Folders.clear();
    s.SetupDone = false;
    s.Paused = false;
  }));
  setNotice("");
  return startLocked();
}

Result<void> App::SignOut(const Context& ctx) {
  Settings s = st_->get();
  auto r = current();
  if (s.Mode == "direct" && r) {
    std::string comment = std::string(kKeyCommentPrefix) + s.DeviceID;
    (void)r->conn->With(ctx, [&](box::SFTP& c) -> Result<void> {
      TRY(box::RemoveKey(ctx, c, comment));
      return {};
    });
    (void)r->drive->Remove(ctx, "meta/devices/" + s.DeviceID + ".json");
  }
  stopEngine();
  return reset("");
}

Result<void> App::reset(const std::string& notice) {
  Settings s = st_->get();
  (void)setSecret(*secrets_, s.DeviceID, kTokenSecret, "");
  (void)setSecret(*secrets_, s.DeviceID, kKeySecret, "");
  auto r = st_->update([](Settings& x) {
    x.Mode.clear();
    x.ServerURL.clear();
    x.Email.clear();
    x.Name.clear();
    x.Box.reset();
    x.Folders.clear();
    x.SetupDone = false;
    x.Paused = false;
  });
  {
    std::lock_guard l(mu_);
    boxErr_.clear();
    notice_ = notice;
  }
  emit();
  return r;
}

Result<std::vector<proto::Device>> App::Devices(const Context& ctx) {
  auto r = current();
  // When sync is not running the list is empty, not an error.
  if (!r) return std::vector<proto::Device>{};
  return r->journal->Devices(ctx);
}

Result<void> App::RemoveDevice(const Context& ctx, const std::string& id) {
  auto r = current();
  if (!r) return fail(std::string("not connected"));
  // The id names a file on the box and a key comment: it must be one plain name.
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") {
    return fail("unknown device " + quote(id));
  }
  std::string comment = std::string(kKeyCommentPrefix) + id;
  // The device's key must be removed from the box before its journal entry is removed; if key
  // removal fails, the entry stays.
  TRY(r->conn->With(ctx, [&](box::SFTP& c) -> Result<void> {
    TRY(box::RemoveKey(ctx, c, comment));
    return {};
  }));
  return r->journal->RemoveDevice(ctx, id);
}

Result<void> App::SetDeviceName(std::string_view name) {
  std::string n = trim(name);
  size_t len = characters(n);
  // The length is counted in characters after trimming, so a name of only spaces is rejected.
  if (len < 1 || len > 60) return fail(std::string("use a name of 1 to 60 characters"));
  auto r = st_->update([&](Settings& s) { s.DeviceName = n; });
  emit();
  return r;
}

Result<void> App::SetFolders(const std::vector<Folder>& folders) {
  std::vector<Folder> list = TRY(checkFolders(folders));
  TRY(st_->update([&](Settings& s) { storeFolders(s, list); }));
  if (auto r = current()) {
    // A running engine and watcher take the checked list right away; if nothing is running, it
    // takes effect at the next start.
    r->eng->SetFolders(list);
    if (r->watch) r->watch->set(list);
  }
  emit();
  return {};
}

Result<void> App::SetExclude(const std::vector<std::string>& patterns) {
  std::vector<std::string> list = TRY(checkExcludes(patterns));
  TRY(st_->update([&](Settings& s) { storeExclude(s, list); }));
  if (auto r = current()) {
    r->eng->SetExclude(list);
    if (r->watch) {
      r->watch->setExclude(list);
      // Watches are set again from the engine's folders, since the new patterns can change what
      // the watcher covers.
      r->watch->set(r->eng->Folders());
    }
  }
  emit();
  return {};
}

}  // namespace tarnwell::desktop
