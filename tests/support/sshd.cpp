/*
 * Starts real sshd processes for SFTP tests. start makes a host key (and for Root a client key
 * pair), writes an sshd_config into a temporary folder, forks sshd in the foreground and polls its
 * port until it accepts. shared keeps one server per Kind for the process under a mutex and tries
 * to start it only once, even when that fails. Plain and Pam servers use one local account made
 * with useradd and chpasswd once per process; each server holds it through a shared_ptr, so it is
 * removed only after the servers are gone. Sessions are found as child processes of sshd through
 * /proc and killed together with their descendants.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/random.h"

namespace fs = std::filesystem;

namespace tarnwell::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Runs a program (no shell) with `input` on its standard input; returns its exit status.
int run(const std::vector<std::string>& argv, const std::string& input = "", std::string* output = nullptr) {
  // in feeds the child's standard input; out carries both its standard output and its standard
  // error.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path; 127 is the exit status when exec
    // fails.
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty()) [[maybe_unused]]
    auto n = write(in[1], input.data(), input.size());
  // Closing the write end gives the child end-of-file on its input, so programs that read to the
  // end (chpasswd) can finish.
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  // -1 stands for a failed pipe or fork and for a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose a free loopback port, which is read back and returned
// after the socket is closed; 0 when the bind fails.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True when a TCP connection to the loopback port succeeds; start uses it to wait until sshd
// listens.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The processes whose parent is `pid`.
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only numeric entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readAll("/proc/" + name + "/stat");
    // The command name in stat sits in parentheses and may itself contain spaces or ')', so
    // parsing starts after the last ')': for "123 (sshd) S 45 ..." the state is S and the parent
    // pid 45.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

void killTree(pid_t pid) {
  // Descendants are killed before the process itself, because once it dies its children get a new
  // parent and can no longer be found by this parent pid.
  for (pid_t c : children(pid)) killTree(c);
  kill(pid, SIGKILL);
}

}  // namespace

bool mustRun() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; "1" or "TRUE" do not.
  return ci != nullptr && std::string(ci) == "true";
}

box::SFTPConfig Sshd::config() const {
  box::SFTPConfig c;
  c.Host = "127.0.0.1";
  c.Port = port_;
  c.User = user_;
  c.Password = password_;
  c.Key = key_;
  return c;
}

void Sshd::resetHome() const {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable entry from throwing; the home folder
  // itself stays.
  for (const auto& e : fs::directory_iterator(home_, ec)) fs::remove_all(e.path(), ec);
}

void Sshd::killSessions() const {
  // The second pass reaps, without blocking, the killed processes that are still listed as
  // children.
  for (pid_t c : children(pid_)) killTree(c);
  for (pid_t c : children(pid_)) waitpid(c, nullptr, WNOHANG);
}

int Sshd::sessions() const { return int(children(pid_).size()); }

Sshd::~Sshd() {
  if (pid_ > 0) {
    // Sessions go first, then the listening daemon gets SIGTERM and is waited for before its
    // folder is removed.
    for (pid_t c : children(pid_)) killTree(c);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The local account that plays the box user, made once per process and removed at its end.
struct Account {
  std::string name, password, dir, home;
  uid_t uid = 0;
  gid_t gid = 0;
  ~Account() {
    // name is set only after useradd succeeded, so userdel runs only for an account that was made.
    if (!name.empty()) run({"/usr/sbin/userdel", name});
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

namespace {

std::string makeTempDir() {
  char tmpl[] = "/tmp/tw-sshd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  // mkdtemp makes the folder readable by its owner only; 0755 lets other users, such as the test
  // account, reach the home folder inside it.
  chmod(tmpl, 0755);
  return tmpl;
}

// The account, or null with the reason. Servers keep it alive while they run.
std::shared_ptr<Account> account(std::string* why) {
  // These statics make the account a once-per-process attempt: later calls get the same account,
  // or null with the same reason, without retrying.
  static std::shared_ptr<Account> acct;
  static std::string reason;
  static bool tried = false;
  if (tried) {
    *why = reason;
    return acct;
  }
  tried = true;
  auto a = std::make_shared<Account>();
  a->dir = makeTempDir();
  if (a->dir.empty()) {
    reason = "cannot make a temporary folder";
    *why = reason;
    return nullptr;
  }
  a->home = a->dir + "/home";
  std::string name = "twbox" + randomHex(4);
  a->password = randomHex(16);
  std::string out;
  // -M makes no home folder (it is made and handed over below) and -N makes no group of the same
  // name.
  if (run({"/usr/sbin/useradd", "-M", "-N", "-d", a->home, "-s", "/bin/sh", name}, "", &out) != 0) {
    reason = "useradd failed: " + out;
    *why = reason;
    return nullptr;
  }
  a->name = name;
  // chpasswd reads "name:password" lines from its standard input.
  if (run({"/usr/sbin/chpasswd"}, name + ":" + a->password + "\n", &out) != 0) {
    reason = "chpasswd failed: " + out;
    *why = reason;
    return nullptr;
  }
  passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) {
    reason = "the new account is not found";
    *why = reason;
    return nullptr;
  }
  a->uid = pw->pw_uid;
  a->gid = pw->pw_gid;
  mkdir(a->home.c_str(), 0755);
  if (chown(a->home.c_str(), a->uid, a->gid) != 0) {
    reason = "cannot give the home folder to the account";
    *why = reason;
    return nullptr;
  }
  acct = std::move(a);
  return acct;
}

}  // namespace

Sshd* Sshd::shared(std::string* why, Kind kind) {
  static std::mutex mu;
  // Each array is indexed by the Kind's value: Plain 0, Pam 1, Root 2.
  static std::unique_ptr<Sshd> servers[3];
  static std::string reasons[3];
  static bool tried[3] = {false, false, false};
  std::lock_guard l(mu);
  int k = int(kind);
  // A failed start is not retried; its reason is kept and handed to every later caller of that
  // kind.
  if (!tried[k]) {
    tried[k] = true;
    servers[k] = start(kind, "", &reasons[k]);
  }
  *why = reasons[k];
  return servers[k].get();
}

std::unique_ptr<Sshd> Sshd::start(Kind kind, const std::string& subsystem, std::string* why) {
  auto fail = [&](std::string r) -> std::unique_ptr<Sshd> {
    *why = "sshd test server: " + r;
    return nullptr;
  };
  if (access(kSshd, X_OK) != 0)
    return fail(std::string(kSshd) + " is not installed (package openssh-server)");
  if (geteuid() != 0) return fail("needs root to create the test account");
  // The folder sshd needs for privilege separation; an existing one is kept, since mkdir's result
  // is ignored.
  mkdir("/run/sshd", 0755);

  std::unique_ptr<Sshd> s(new Sshd());
  s->dir_ = makeTempDir();
  if (s->dir_.empty()) return fail("cannot make a temporary folder");
  std::string out;
  if (kind == Kind::Root) {
    s->user_ = "root";
    s->home_ = s->dir_ + "/box";
    mkdir(s->home_.c_str(), 0755);
    // For Root, the client private key goes into key_ for config() to dial with, and its public
    // key becomes the only authorized key.
    std::string client = s->dir_ + "/client_ed25519";
    if (run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", client}, "", &out) != 0) {
      return fail("ssh-keygen failed: " + out);
    }
    s->key_ = readAll(client);
    std::ofstream(s->dir_ + "/root_keys") << readAll(client + ".pub");
  } else {
    auto a = account(why);
    // account has put its reason into why; fail prefixes it and writes it back.
    if (a == nullptr) return fail(*why);
    s->user_ = a->name;
    s->password_ = a->password;
    s->home_ = a->home;
    s->uid_ = a->uid;
    s->gid_ = a->gid;
    // Holding the account keeps it alive while this server runs; the destructor releases it after
    // stopping sshd.
    s->account_ = a;
  }

  std::string key = s->dir_ + "/host_ed25519";
  if (run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", key}, "", &out) != 0) {
    return fail("ssh-keygen failed: " + out);
  }
  {
    // A .pub file reads "type data comment"; only the first two words form the host key.
    std::istringstream f(readAll(key + ".pub"));
    std::string type, data;
    f >> type >> data;
    s->hostKey_ = type + " " + data;
  }

  s->port_ = freePort();
  std::string cfg = s->dir_ + "/sshd_config";
  {
    std::ofstream f(cfg);
    f << "Port " << s->port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << key << "\n"
      << "PidFile " << s->dir_ << "/sshd.pid\n"
      << "PubkeyAuthentication yes\n"
      // keyboard-interactive with a password is served through PAM only; PAM sessions are
      // slow to open, so the other servers go without.
      << "UsePAM " << (kind == Kind::Pam ? "yes" : "no") << "\n"
      << "KbdInteractiveAuthentication yes\n"
      << "StrictModes no\n"
      << "AllowUsers " << s->user_ << "\n"
      << "MaxStartups 200\n"
      << "MaxSessions 200\n"
      << "MaxAuthTries 20\n"
      << "LogLevel ERROR\n";
    if (kind == Kind::Root) {
      f << "AuthorizedKeysFile " << s->dir_ << "/root_keys\n"
        << "PasswordAuthentication no\n"
        << "PermitRootLogin prohibit-password\n"
        << "Subsystem sftp internal-sftp -d " << s->home_ << "\n";
    } else {
      f << "AuthorizedKeysFile .ssh/authorized_keys\n"
        // The PAM server takes passwords only through keyboard-interactive.
        << "PasswordAuthentication " << (kind == Kind::Pam ? "no" : "yes") << "\n"
        << "PermitRootLogin no\n"
        << "Subsystem sftp " << (subsystem.empty() ? "internal-sftp" : subsystem) << "\n";
    }
  }
  std::string log = s->dir_ + "/sshd.log";
  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // -D keeps sshd in the foreground, so pid is sshd itself, and -e sends its log to standard
    // error, which goes into sshd.log.
    FILE* lf = fopen(log.c_str(), "w");
    if (lf != nullptr) dup2(fileno(lf), 2);
    execl(kSshd, kSshd, "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  s->pid_ = pid;
  // Up to 500 polls 20 ms apart, about ten seconds; if sshd exits meanwhile, its log is the
  // reason.
  for (int i = 0; i < 500 && !accepts(s->port_); i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      s->pid_ = -1;
      return fail("sshd exited: " + readAll(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!accepts(s->port_)) return fail("sshd does not accept connections: " + readAll(log));
  *why = "";
  return s;
}

void SshdConnTest::SetUp() {
  std::string why;
  // Uses the shared Plain server, so every test of this fixture talks to the same sshd.
  sshd = Sshd::shared(&why);
  if (sshd == nullptr) {
    // FAIL and GTEST_SKIP both return from SetUp, so the lines below run only with a server.
    if (mustRun()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // The home folder is emptied before dialing, so each test starts with an empty box on a new
  // connection.
  sshd->resetHome();
  auto c = box::DialSFTP(ctx, sshd->config());
  ASSERT_TRUE(c) << c.error().message();
  conn = *c;
}

void SshdConnTest::TearDown() {
  if (conn) (void)conn->Close();
}

}  // namespace tarnwell::testing
