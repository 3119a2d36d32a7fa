// tarnwell-sync: the headless front. It drives the same App as the desktop program, for machines
// without a desktop and for scripts.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/app.h"
#include "desktop/datafile.h"
#include "desktop/environment.h"
#include "desktop/instance.h"
#include "desktop/logfile.h"
#include "desktop/settings.h"

namespace tarnwell {
namespace {

// Printed for --help or -h anywhere on the command line, after which main exits with 0.
constexpr const char* kUsage =
    "usage:\n"
    "  tarnwell-sync [--data DIR] connect HOST USER       box password read from standard input\n"
    "  tarnwell-sync [--data DIR] folders ROOT=PATH ...   sync these folders (setup done)\n"
    "  tarnwell-sync [--data DIR] exclude PATTERN ...     exclude exactly these patterns\n"
    "  tarnwell-sync [--data DIR] name NAME               name this computer\n"
    "  tarnwell-sync [--data DIR] run [--once] [--confirm ROOT]...\n"
    "  tarnwell-sync [--data DIR] status                  the state as JSON\n"
    "  tarnwell-sync [--data DIR] devices                 the computers of the box as JSON\n"
    "  tarnwell-sync [--data DIR] remove-device ID\n"
    "  tarnwell-sync [--data DIR] sign-out\n"
    "\n"
    "--data names the data folder; without it TARNWELL_DATA_DIR, then the usual place.\n"
    "run --once: one sync run; prints the status as JSON; exit status 0 when it ended idle,\n"
    "1 when it ended in error. run: syncs until interrupted.\n";

// Exit codes are 0 for success, 1 when an operation fails and 2 for usage and setup errors. Setup
// errors include a bad data folder, a held instance lock and a failed App creation.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A usage or setup error: one line on standard error.
int usage(const std::string& message) {
  std::cerr << "tarnwell-sync: " << message << "\n";
  return kExitUsage;
}

// Used for an operation that fails once setup is done: it prints the error's message and makes the
// program exit with 1.
int failed(const Error& err) {
  std::cerr << "tarnwell-sync: " << err.message() << "\n";
  return kExitFailed;
}

// The command line after the options.
struct Command {
  std::string data;
  std::string name;
  std::vector<std::string> args;
};

// Cancels `ctx` at SIGINT or SIGTERM. The signals are blocked in every thread (call before any
// thread starts) and taken by a thread of its own.
class Interrupts {
 public:
  // Blocking happens on the constructing thread, and threads created later inherit the mask. The
  // signals therefore stay pending until sigtimedwait below takes them, instead of ending the
  // process.
  explicit Interrupts(Context ctx) : ctx_(std::move(ctx)) {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = Thread([this] {
      sigset_t set = signals();
      // The 100 ms timeout makes the loop recheck stop_, so the destructor's join can wait up to
      // about one tick.
      timespec tick{0, 100'000'000};
      while (!stop_) {
        // A positive return is a caught signal. Each one cancels ctx, and only the first cancel
        // takes effect.
        if (sigtimedwait(&set, nullptr, &tick) > 0) ctx_.cancel();
      }
    });
  }
  ~Interrupts() {
    stop_ = true;
    thread_.join();
  }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }
  Context ctx_;
  std::atomic<bool> stop_ = false;
  Thread thread_;
};

// Checks the arguments of a command before anything is opened.
std::string checkArgs(const Command& c) {
  const auto n = c.args.size();
  if (c.name == "connect") return n == 2 ? "" : "connect needs HOST and USER";
  if (c.name == "folders") {
    for (const auto& a : c.args) {
      // Only the presence of '=' is checked here; runCommand splits at the first one.
      if (a.find('=') == std::string::npos) return "folders takes ROOT=PATH, not " + quote(a);
    }
    return "";
  }
  if (c.name == "exclude") return "";
  if (c.name == "name") return n == 1 ? "" : "name needs one NAME";
  if (c.name == "remove-device") return n == 1 ? "" : "remove-device needs one ID";
  if (c.name == "status" || c.name == "devices" || c.name == "sign-out") {
    return n == 0 ? "" : c.name + " takes no arguments";
  }
  if (c.name == "run") {
    for (size_t i = 0; i < n; i++) {
      if (c.args[i] == "--once") continue;
      // --confirm must be followed by a ROOT, so "run --confirm" alone fails here. runCommand
      // relies on this when it reads a[++i].
      if (c.args[i] == "--confirm" && i + 1 < n) {
        i++;
        continue;
      }
      return "run takes --once and --confirm ROOT, not " + quote(c.args[i]);
    }
    return "";
  }
  return "unknown command " + quote(c.name) + " (see --help)";
}

// Reads the password: the first line of standard input, without its line break.
std::string readPassword() {
  std::string line;
  std::getline(std::cin, line);
  // Dropping a trailing carriage return makes input with Windows line endings give the same
  // password. At end of input the result is empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Pretty-printed with a two-space indent; endl flushes, so a script reading the pipe gets the
// output at once.
void printJson(const Json& j) { std::cout << j.dump(2) << std::endl; }

int runCommand(desktop::App& app, const Command& c, const Context& ctx) {
  const auto& a = c.args;
  // Empty when settings hold a box, otherwise the message for usage().
  auto needBox = [&]() -> std::string {
    return app.settings().get().Box ? "" : "no Storage Box connected; run tarnwell-sync connect first";
  };
  // Builds the runner's connections and index without the engine's loop.
  auto connected = [&]() -> Result<void> {
    app.setRunLoops(false);
    return app.startEngine();
  };

  if (c.name == "connect") {
    // connect never starts the engine loops. The login gets a child context that ends after 60
    // seconds with DeadlineExceeded, or earlier when ctx is cancelled.
    app.setRunLoops(false);
    std::string password = readPassword();
    auto r = app.ConnectBox(ctx.withTimeout(systemClock(), std::chrono::seconds(60)), a[0], a[1], password);
    // Overwrites this local copy of the password with NULs before r is checked, so both the
    // success and the failure path clear it.
    password.assign(password.size(), '\0');
    if (!r) return failed(r.error());
    return 0;
  }
  if (c.name == "folders") {
    std::vector<desktop::Folder> list;
    for (const auto& arg : a) {
      // checkArgs guarantees an '=' here. Splitting at the first one means "docs=/a=b" gives root
      // "docs" and path "/a=b".
      size_t eq = arg.find('=');
      list.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
    // Errors from the setting calls are reported as usage errors with exit 2, not as failures.
    if (auto r = app.SetFolders(list); !r) return usage(r.error().message());
    return 0;
  }
  if (c.name == "exclude") {
    if (auto r = app.SetExclude(a); !r) return usage(r.error().message());
    return 0;
  }
  if (c.name == "name") {
    if (auto r = app.SetDeviceName(a[0]); !r) return usage(r.error().message());
    return 0;
  }
  // status only reads the App's state: it needs no box and starts no engine.
  if (c.name == "status") {
    printJson(desktop::toJson(app.State()));
    return 0;
  }
  if (c.name == "devices" || c.name == "remove-device") {
    if (auto m = needBox(); !m.empty()) return usage(m);
    if (auto r = connected(); !r) return failed(r.error());
    if (c.name == "remove-device") {
      if (auto r = app.RemoveDevice(ctx, a[0]); !r) return failed(r.error());
      return 0;
    }
    auto list = app.Devices(ctx);
    if (!list) return failed(list.error());
    Json out = Json::array();
    for (const auto& d : *list) out.push_back(proto::toJson(d));
    printJson(out);
    return 0;
  }
  if (c.name == "sign-out") {
    if (app.settings().get().Box) {
      // A failed connection is only logged, and SignOut runs anyway, so signing out does not
      // depend on reaching the box.
      if (auto r = connected(); !r) defaultLogger()->warn("sign out", {{"err", r.error()}});
    }
    if (auto r = app.SignOut(ctx); !r) return failed(r.error());
    return 0;
  }
  // run
  if (auto m = needBox(); !m.empty()) return usage(m);
  bool once = false;
  std::vector<std::string> confirm;
  // checkArgs already verified this shape, so any word other than --once is --confirm and a[++i]
  // exists.
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "--once") {
      once = true;
    } else {
      confirm.push_back(a[++i]);
    }
  }
  if (once) {
    if (auto r = connected(); !r) return failed(r.error());
    // The confirmations are applied to the connected engine before the single SyncOnce run.
    for (const auto& root : confirm) app.ConfirmDeletes(root);
    auto st = app.SyncOnce(ctx);
    if (!st) return failed(st.error());
    printJson(syncer::toJson(*st));
    // A final state other than "idle" exits with 1 even when SyncOnce itself returned no error.
    return st->State == "idle" ? 0 : kExitFailed;
  }
  // In continuous mode the engine loops run until ctx ends, which only Interrupts does here, on
  // SIGINT or SIGTERM. The App is then stopped and the exit code is 0.
  app.Start();
  for (const auto& root : confirm) app.ConfirmDeletes(root);
  ctx.wait();
  app.Stop();
  return 0;
}

int main(int argc, char** argv) {
  Command c;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // Only --data, --help and -h are options. The first other word is the command, so options after
  // it go to the command, and a repeated --data keeps the last folder.
  for (; i < args.size(); i++) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (args[i] == "--data") {
      if (i + 1 >= args.size()) return usage("--data needs a folder");
      c.data = args[++i];
      continue;
    }
    break;
  }
  if (i >= args.size()) return usage("no command (see --help)");
  c.name = args[i];
  // long(i) converts the size_t index for iterator arithmetic.
  c.args.assign(args.begin() + long(i) + 1, args.end());
  for (const auto& a : c.args) {
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (auto m = checkArgs(c); !m.empty()) return usage(m);

  // A child context is needed because cancel() does nothing on the default context. Interrupts
  // must exist before any thread starts, so it is created before the log and the App.
  Context ctx = Context().child();
  Interrupts interrupts(ctx);

  desktop::Environment env = desktop::readEnvironment();
  std::string dir = c.data;
  if (!dir.empty()) {
    // An explicit folder is created if needed with owner-only permissions 0700; without one,
    // desktop::Dir() supplies the folder.
    if (auto r = desktop::makeDirs(dir, 0700); !r) return usage(r.error().message());
  } else {
    auto d = desktop::Dir();
    if (!d) return usage(d.error().message());
    dir = *d;
  }
  // The lock is held until main returns, so a second process on the same data folder stops here
  // with exit 2.
  auto lock = desktop::InstanceLock::take(dir);
  if (!lock) return usage(lock.error().message());

  auto log = desktop::startLog(dir, env.logLevel());
  auto app = desktop::App::New(dir, TARNWELL_VERSION, env.Server, log);
  if (!app) return usage(app.error().message());
  int code = runCommand(**app, c, ctx);
  // Destroys the App explicitly before returning the exit code, while the lock, the log and
  // Interrupts still live.
  app->reset();
  return code;
}

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::main(argc, argv); }
