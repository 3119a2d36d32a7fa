// Benchmark of the SFTP store against a local OpenSSH sshd: one large upload and download on one
// connection, and many small files through the pool of four connections, on plain loopback and
// through a user-space proxy that delays every byte by a fixed time in each direction. OpenSSH's
// own sftp client (put/get of the same file) and, when installed, rclone (copy of the same tree)
// run beside it for comparison.
//
//   bench_sftp [--size-mib 1024] [--files 10000] [--file-kib 4] [--delay-ms 10] [--workers 64]
//
// Needs root (sshd serves root with a key of the run) and /usr/sbin/sshd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "box/pool.h"
#include "box/sftp_store.h"

namespace fs = std::filesystem;
using namespace tarnwell;
using Steady = std::chrono::steady_clock;

namespace {

// Seconds elapsed on the steady clock since `since`.
double seconds(Steady::time_point since) {
  return std::chrono::duration<double>(Steady::now() - since).count();
}

// Forks and execs argv through a PATH search, optionally sending stdout and stderr to /dev/null,
// and waits. Returns the exit code: 127 when exec failed, -1 when the child did not exit normally,
// for example when a signal killed it.
int runProgram(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 256) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected socket with Nagle's algorithm off, so small packets are sent at once.
// Returns -1 while nothing listens, which Server::start relies on while it polls.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A TCP proxy on loopback that holds every chunk of bytes for `delay` before passing it on,
// in both directions: a round trip through it takes twice `delay` more.
class DelayProxy {
 public:
  // The detached accept thread reads fd_ and target_ through this, so the proxy has to live until
  // the process exits, as it does in main.
  DelayProxy(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    fd_ = listenLoopback(&port_);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }

 private:
  // One direction of one connection. The reader queues chunks stamped with the time they are due,
  // the writer sends each chunk once it is due, and eof marks the source as closed.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Steady::time_point, std::string>> q;
    bool eof = false;
  };

  // For each client, opens a fresh connection to the target and starts one pump per direction. A
  // failed accept or connect is skipped.
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int s = connectLoopback(target_);
      if (s < 0) {
        close(c);
        continue;
      }
      pump(c, s);
      pump(s, c);
    }
  }

  // Two detached threads share the Pipe through shared_ptr, so it lives until both have ended.
  // Each chunk is due `delay` after it was read, so order is kept and delays do not add up: with a
  // 10 ms delay, chunks read 1 ms apart leave 10 ms after each was read.
  void pump(int from, int to) {
    auto p = std::make_shared<Pipe>();
    auto delay = delay_;
    std::thread([p, from, delay] {
      std::vector<char> buf(256 << 10);
      for (;;) {
        ssize_t n = read(from, buf.data(), buf.size());
        std::lock_guard l(p->mu);
        // A read returning 0 or an error ends the reader. The writer still sends everything queued
        // before it acts on eof.
        if (n <= 0) {
          p->eof = true;
          p->cv.notify_all();
          return;
        }
        p->q.emplace_back(Steady::now() + delay, std::string(buf.data(), size_t(n)));
        p->cv.notify_all();
      }
    }).detach();
    std::thread([p, to] {
      for (;;) {
        std::unique_lock l(p->mu);
        p->cv.wait(l, [&] { return !p->q.empty() || p->eof; });
        // The queue is empty and eof is set, so the far side is half-closed and its peer sees the
        // end of the stream as the source did.
        if (p->q.empty()) {
          shutdown(to, SHUT_WR);
          return;
        }
        auto [due, data] = std::move(p->q.front());
        p->q.pop_front();
        // The lock is released before sleeping so the reader can keep queuing in the meantime.
        l.unlock();
        std::this_thread::sleep_until(due);
        for (size_t off = 0; off < data.size();) {
          ssize_t w = write(to, data.data() + off, data.size() - off);
          if (w <= 0) return;
          off += size_t(w);
        }
      }
    }).detach();
  }

  int target_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
};

// sshd serving root with a key made for this run, internal-sftp starting in `box`.
struct Server {
  // dir holds the keys, config and pid file; box is where the SFTP subsystem starts; key is the
  // path of the client's private key.
  std::string dir, box, key;
  int port = 0;
  pid_t pid = -1;

  // Creates the folder, then a client key and a host key, both without a passphrase. It authorizes
  // the client key, picks a port, writes an sshd config, starts sshd and polls until sshd accepts
  // connections.
  bool start() {
    char tmpl[] = "/tmp/tw-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    box = dir + "/box";
    key = dir + "/client";
    fs::create_directories(box);
    // mkdir's result is ignored, so a folder that already exists is fine.
    mkdir("/run/sshd", 0755);
    if (runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0) return false;
    if (runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"}) != 0) return false;
    fs::copy_file(key + ".pub", dir + "/keys");
    // Borrows a free port from the kernel, then closes the socket so that sshd can bind the port.
    int fd = listenLoopback(&port);
    close(fd);
    // StrictModes no skips sshd's ownership and mode checks on the user's files. MaxStartups and
    // MaxSessions at 200 leave room for many parallel connections in the small-file runs.
    std::ofstream(dir + "/config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                   << "/host\nPidFile " << dir << "/pid\nAuthorizedKeysFile " << dir
                                   << "/keys\nPasswordAuthentication no\nPermitRootLogin prohibit-password\n"
                                   << "UsePAM no\nStrictModes no\nMaxStartups 200\nMaxSessions 200\n"
                                   << "LogLevel ERROR\nSubsystem sftp internal-sftp -d " << box << "\n";
    pid = fork();
    if (pid == 0) {
      // -D keeps sshd in the foreground, so pid is sshd itself and the destructor can stop it. -e
      // sends the logs to stderr.
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/config").c_str(), nullptr);
      _exit(127);
    }
    // Up to 500 tries 20 ms apart, which is about ten seconds.
    for (int i = 0; i < 500; i++) {
      int c = connectLoopback(port);
      if (c >= 0) {
        close(c);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Stops sshd, waits for it, and removes the whole temporary folder while ignoring errors.
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Client settings for a given port, either sshd's own port or the proxy's. They carry the
  // contents of the key file, not its path.
  box::SFTPConfig config(int viaPort) const {
    box::SFTPConfig c;
    c.Host = "127.0.0.1";
    c.Port = viaPort;
    c.User = "root";
    std::ifstream f(key);
    c.Key = std::string(std::istreambuf_iterator<char>(f), {});
    return c;
  }

  // OpenSSH's sftp client running one batch command.
  double openssh(int viaPort, const std::string& command) const {
    // The single command goes through a batch file. A nonzero exit from sftp gives -1 instead of a
    // time.
    std::string batch = dir + "/batch";
    std::ofstream(batch) << command << "\n";
    auto t0 = Steady::now();
    // Host key checking is turned off because the host key is new on every run.
    int rc = runProgram({"sftp", "-q", "-b", batch, "-P", std::to_string(viaPort), "-i", key, "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                         "BatchMode=yes", "root@127.0.0.1"});
    double s = seconds(t0);
    return rc == 0 ? s : -1;
  }

  // rclone copying a local tree into the box; -1 when rclone is missing or fails.
  double rclone(int viaPort, const std::string& local, const std::string& remote, int transfers) const {
    // The remote is set up through RCLONE_CONFIG_ environment variables, so no config file is
    // written. The variables stay set for the rest of the process.
    if (runProgram({"rclone", "version"}) != 0) return -1;
    setenv("RCLONE_CONFIG_BENCHBOX_TYPE", "sftp", 1);
    setenv("RCLONE_CONFIG_BENCHBOX_HOST", "127.0.0.1", 1);
    setenv("RCLONE_CONFIG_BENCHBOX_PORT", std::to_string(viaPort).c_str(), 1);
    setenv("RCLONE_CONFIG_BENCHBOX_USER", "root", 1);
    setenv("RCLONE_CONFIG_BENCHBOX_KEY_FILE", key.c_str(), 1);
    setenv("RCLONE_CONFIG_BENCHBOX_SHELL_TYPE", "none", 1);
    auto t0 = Steady::now();
    int rc = runProgram({"rclone", "copy", "--transfers", std::to_string(transfers), "--checkers",
                         std::to_string(transfers), local, "benchbox:" + remote});
    double s = seconds(t0);
    return rc == 0 ? s : -1;
  }
};

// Prints the step and the error, and returns false so a caller can return it directly.
bool fail(const char* step, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.message().c_str());
  return false;
}

// Throughput of one run, in MiB/s for transfers and files/s for small files. -1 marks a tool that
// failed or is missing.
struct Figures {
  double upOurs = 0, downOurs = 0, upSsh = 0, downSsh = 0, filesOurs = 0, filesRclone = 0;
};

// Times an upload of the local file over one connection and then its download into local.back, as
// MiB/s. Then it times OpenSSH's put and get of the same file.
bool bigTransfer(const Server& srv, int port, const std::string& local, int64_t size, Figures& f) {
  Context ctx;
  auto conn = box::DialSFTP(ctx, srv.config(port));
  if (!conn) return fail("dial", conn.error());
  std::vector<char> buf(1 << 20);

  auto t0 = Steady::now();
  {
    int in = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    auto w = (*conn)->Write(ctx, "big-ours", 0);
    if (!w) return fail("open for writing", w.error());
    // readFrom is reached by casting to SFTPWriter, and the callback fills its buffer from the
    // local file.
    auto* sw = static_cast<box::SFTPWriter*>(w->get());
    auto n = sw->readFrom([&](char* b, size_t len) -> Result<size_t> {
      ssize_t r = read(in, b, len);
      if (r < 0) return fail(errnoError("read", errno));
      return size_t(r);
    });
    close(in);
    if (!n) return fail("upload", n.error());
    if (auto c = (*w)->close(); !c) return fail("close", c.error());
  }
  // The time covers opening, sending and closing the remote file but not dialing. For example,
  // 1024 MiB in 4 s gives 256 MiB/s.
  f.upOurs = double(size) / seconds(t0) / (1 << 20);

  t0 = Steady::now();
  {
    int out = open((local + ".back").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto r = (*conn)->Open(ctx, "big-ours", 0);
    if (!r) return fail("open", r.error());
    int64_t total = 0;
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n) return fail("download", n.error());
      if (*n == 0) break;
      if (write(out, buf.data(), *n) != ssize_t(*n)) return false;
      total += int64_t(*n);
    }
    close(out);
    (void)(*r)->close();
    // A download shorter or longer than the file counts as a failure.
    if (total != size) return false;
  }
  f.downOurs = double(size) / seconds(t0) / (1 << 20);
  (void)(*conn)->Close();

  // OpenSSH's client opens its own connection on each run, so its times include connection setup,
  // which ours leave out.
  double up = srv.openssh(port, "put " + local + " big-openssh");
  double down = srv.openssh(port, "get big-openssh " + local + ".back");
  // A failed run leaves -1, which is printed as n/a.
  f.upSsh = up > 0 ? double(size) / up / (1 << 20) : -1;
  f.downSsh = down > 0 ? double(size) / down / (1 << 20) : -1;
  fs::remove(local + ".back");
  return true;
}

// Workers take file numbers from a shared counter until every file is written, each through the
// pool's Overwrite. Files go into 256 folders named by the number's low byte in hex, so file 300
// goes to name/2c/300.
bool smallFiles(const Server& srv, int port, const std::string& tree, int files, size_t fileSize, int workers,
                const std::string& name, Figures& f) {
  Context ctx;
  auto pool = box::NewRedial([&](const Context& c) { return box::DialSFTP(c, srv.config(port)); });
  std::string data(fileSize, 'f');
  std::atomic<int> next = 0, failures = 0;
  auto t0 = Steady::now();
  {
    TaskGroup g;
    for (int w = 0; w < workers; w++) {
      g.spawn([&] {
        for (int i; (i = next.fetch_add(1)) < files;) {
          char path[64];
          std::snprintf(path, sizeof path, "%s/%02x/%d", name.c_str(), i % 256, i);
          if (!pool->Overwrite(ctx, path, data)) failures++;
        }
      });
    }
  }
  double s = seconds(t0);
  (void)pool->Close();
  if (failures > 0) {
    std::fprintf(stderr, "%d small files failed\n", failures.load());
    return false;
  }
  // rclone copies the local tree made in main, with as many transfers and checkers as there are
  // workers, into a folder separate from ours.
  f.filesOurs = files / s;
  double r = srv.rclone(port, tree, name + "-rclone", workers);
  f.filesRclone = r > 0 ? files / r : -1;
  return true;
}

// Formats the value with no decimals, or gives n/a for a negative value.
std::string figure(double v, const char* unit) {
  if (v < 0) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.0f %s", v, unit);
  return b;
}

}  // namespace

// Flags come in name and value pairs. An unknown name is ignored, and a trailing name without a
// value is dropped.
int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int files = 10000, fileKiB = 4, delayMs = 10, workers = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--size-mib") sizeMiB = v;
    if (a == "--files") files = v;
    if (a == "--file-kib") fileKiB = v;
    if (a == "--delay-ms") delayMs = v;
    if (a == "--workers") workers = v;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_sftp: run as root (sshd serves root with a key of this run)\n");
    return 2;
  }
  // A write to a socket the peer has closed then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Server srv;
  if (!srv.start()) {
    std::fprintf(stderr, "bench_sftp: cannot start sshd\n");
    return 2;
  }
  // Each connection through the proxy adds delayMs in each direction on top of loopback.
  DelayProxy proxy(srv.port, std::chrono::milliseconds(delayMs));

  // The large file and the tree of small files, made once.
  std::string local = srv.dir + "/big";
  {
    std::ofstream f(local, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // A fixed xorshift seed, so every run writes the same data and that data is not a repeated
    // pattern.
    uint64_t x = 88172645463325252ull;
    for (int64_t m = 0; m < sizeMiB; m++) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
      f.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
  std::string tree = srv.dir + "/tree";
  for (int i = 0; i < files; i++) {
    std::string d = tree + "/" + std::to_string(i % 256);
    // The first 256 files create the 256 folders, and later files reuse them as i % 256 repeats.
    if (i < 256) fs::create_directories(d);
    std::ofstream(d + "/" + std::to_string(i)) << std::string(size_t(fileKiB) << 10, 'f');
  }

  struct Run {
    std::string label;
    int port;
  };
  std::printf("%-12s %14s %14s %14s %14s %14s %14s\n", "link", "up ours", "up sftp", "down ours", "down sftp",
              "files ours", "files rclone");
  int n = 0;
  // Two runs: one straight to sshd and one through the proxy, labeled by round-trip time, so a 10
  // ms delay gives 20 ms rtt.
  for (const Run& r :
       {Run{"loopback", srv.port}, Run{std::to_string(2 * delayMs) + " ms rtt", proxy.port()}}) {
    Figures f;
    if (!bigTransfer(srv, r.port, local, sizeMiB << 20, f)) return 1;
    // Each run writes its small files under its own name, small0 and then small1, so the second
    // run does not overwrite the first.
    if (!smallFiles(srv, r.port, tree, files, size_t(fileKiB) << 10, workers, "small" + std::to_string(n++),
                    f)) {
      return 1;
    }
    std::printf("%-12s %14s %14s %14s %14s %14s %14s\n", r.label.c_str(), figure(f.upOurs, "MiB/s").c_str(),
                figure(f.upSsh, "MiB/s").c_str(), figure(f.downOurs, "MiB/s").c_str(),
                figure(f.downSsh, "MiB/s").c_str(), figure(f.filesOurs, "files/s").c_str(),
                figure(f.filesRclone, "files/s").c_str());
    // Flushed after each row so the result shows while the next, slower run is going.
    std::fflush(stdout);
  }
  return 0;
}
