/*
 * Routes log records to standard error and an append-only log file, and installs fatal-signal
 * handlers that write a crash report to both. startLog rotates the log and opens it through
 * logOutput, which falls back to the shared stderr output. When the file opened, setCrashOutput
 * publishes its descriptor in crashFd, and the output is wrapped in a Logger sink that becomes the
 * default logger. The handler reads crashFd atomically, and a LogFile clears it before closing.
 * The report helpers format into a fixed stack buffer because the handler must not allocate.
 */
#include "desktop/logfile.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tarnwell::desktop {

namespace {

// Writes everything, retrying after interruptions. Async-signal-safe.
bool writeFd(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      // An interrupted write is retried; any other error stops the loop with errno left for the
      // caller to report.
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances past the bytes written and loops for the rest.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

class StderrOutput final : public LogOutput {
 public:
  Result<void> write(std::string_view data) override {
    if (!writeFd(STDERR_FILENO, data.data(), data.size()))
      return fail(errnoError("write standard error", errno));
    return {};
  }
};

// ---- crash report ----

std::atomic<int> crashFd{-1};  // the log file's descriptor, or -1

// The signals that installCrashHandlers routes to onFatalSignal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
  }
  // Fallback name for a number outside kFatalSignals.
  return "signal";
}

// Appends the decimal digits of v to buf at *pos. Async-signal-safe.
void putNumber(char* buf, size_t cap, size_t* pos, long long v) {
  char digits[24];
  int n = 0;
  bool neg = v < 0;
  // Negation is done in unsigned arithmetic so the most negative long long converts without
  // overflow; e.g. v = -5 gives u = 5 and a '-' written first.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // Digits come out least significant first and are copied back in reverse; the do-while writes a
  // single '0' for zero.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Output stops at cap, so a full buffer truncates the text rather than overrunning it.
  if (neg && *pos < cap) buf[(*pos)++] = '-';
  while (n > 0 && *pos < cap) buf[(*pos)++] = digits[--n];
}

void putText(char* buf, size_t cap, size_t* pos, const char* s) {
  while (*s && *pos < cap) buf[(*pos)++] = *s++;
}

void putHex(char* buf, size_t cap, size_t* pos, uintptr_t v) {
  putText(buf, cap, pos, "0x");
  // 2 * sizeof v holds every nibble of v; e.g. 0x2a is produced as 'a' then '2' and emitted
  // reversed.
  char digits[2 * sizeof v];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v > 0);
  while (n > 0 && *pos < cap) buf[(*pos)++] = digits[--n];
}

// Writes the report to one descriptor. Only async-signal-safe calls: write, clock_gettime,
// getpid, backtrace (primed at install) and backtrace_symbols_fd.
void writeReport(int fd, int sig, const void* addr, void* const* frames, int nframes) {
  // The whole header shares one 256-byte buffer; anything past it is cut off by the put helpers.
  char line[256];
  size_t pos = 0;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  putText(line, sizeof line, &pos, "\nfatal signal ");
  putNumber(line, sizeof line, &pos, sig);
  putText(line, sizeof line, &pos, " (");
  putText(line, sizeof line, &pos, signalName(sig));
  putText(line, sizeof line, &pos, ") addr=");
  putHex(line, sizeof line, &pos, reinterpret_cast<uintptr_t>(addr));
  putText(line, sizeof line, &pos, " pid=");
  putNumber(line, sizeof line, &pos, ::getpid());
  putText(line, sizeof line, &pos, " unixtime=");
  putNumber(line, sizeof line, &pos, static_cast<long long>(ts.tv_sec));
  putText(line, sizeof line, &pos, "\nbacktrace:\n");
  writeFd(fd, line, pos);
  ::backtrace_symbols_fd(frames, nframes, fd);
  static const char end[] = "end of crash report\n";
  writeFd(fd, end, sizeof end - 1);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // errno is restored before returning, so the interrupted code keeps its own value despite the
  // writes here.
  int saved = errno;
  void* frames[64];
  // Captures up to 64 frames, including those of the handler itself.
  int n = ::backtrace(frames, 64);
  const void* addr = info ? info->si_addr : nullptr;
  // Standard error always gets the report; the log file gets it only when setCrashOutput stored a
  // descriptor.
  writeReport(STDERR_FILENO, sig, addr, frames, n);
  int fd = crashFd.load();
  if (fd >= 0) writeReport(fd, sig, addr, frames, n);
  errno = saved;
  // SA_RESETHAND restored the default action. A fault repeats when the handler returns; a signal
  // sent by kill or raise must be raised again (it stays blocked until the handler returns).
  ::raise(sig);
}

void installCrashHandlers() {
  // The plain static flag makes repeated calls install once; it is not atomic, so calls must come
  // from one thread.
  static bool installed = false;
  if (installed) return;
  installed = true;
  // backtrace loads its unwinder on first use, which allocates: do that now, not in the handler.
  void* frames[4];
  ::backtrace(frames, 4);
  // An alternate stack lets the report run after a stack overflow of this thread.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  // SA_SIGINFO supplies si_addr, SA_ONSTACK runs the handler on the alternate stack, and
  // SA_RESETHAND restores the default action so the final raise terminates the process.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  // The results of sigaction are not checked.
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::shared_ptr<LogOutput> stderrOutput() {
  // One shared instance is created on the first call; initialisation of a function-local static is
  // thread-safe.
  static auto out = std::make_shared<StderrOutput>();
  return out;
}

Result<std::shared_ptr<LogFile>> LogFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<LogFile>(new LogFile(path, fd));
}

LogFile::~LogFile() {
  int fd = fd_;
  // crashFd is cleared only if it still names this file, and that happens before close so the
  // handler is not left pointing at a released number.
  crashFd.compare_exchange_strong(fd, -1);
  ::close(fd_);
}

Result<void> LogFile::write(std::string_view data) {
  // The stderr copy's result is ignored; only the file's error is returned.
  writeFd(STDERR_FILENO, data.data(), data.size());
  if (!writeFd(fd_, data.data(), data.size())) return fail(errnoError("write " + path_, errno));
  return {};
}

void LogFile::setCrashOutput() {
  installCrashHandlers();
  // Handlers are installed before the descriptor is published.
  crashFd.store(fd_);
}

void rotateLog(const std::string& dir) {
  std::string path = dir + "/" + std::string(kLogFile);
  struct stat st;
  // A missing file, or one of at most kLogRotateBytes, is kept; e.g. a file of 5'242'881 bytes is
  // rotated.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateBytes) return;
  std::string older = path + ".1";
  // rename replaces any existing ".1" generation.
  [[maybe_unused]] int rc = ::rename(path.c_str(), older.c_str());
}

std::shared_ptr<LogOutput> logOutput(const std::string& dir) {
  rotateLog(dir);
  auto f = LogFile::open(dir + "/" + std::string(kLogFile));
  // Any open error falls back to standard error; the error itself is dropped.
  if (!f) return stderrOutput();
  return *f;
}

Logger::Sink logSink(std::shared_ptr<LogOutput> out) {
  // The lambda owns the output, so the file stays open as long as the sink lives; write errors are
  // discarded.
  return [out = std::move(out)](std::string_view line) { (void)out->write(line); };
}

std::shared_ptr<Logger> startLog(const std::string& dir, Level level) {
  auto out = logOutput(dir);
  // Only a real LogFile takes the crash role; the stderr fallback already receives every report.
  if (auto file = std::dynamic_pointer_cast<LogFile>(out)) file->setCrashOutput();
  auto logger = std::make_shared<Logger>(logSink(std::move(out)), level);
  setDefaultLogger(logger);
  return logger;
}

}  // namespace tarnwell::desktop
