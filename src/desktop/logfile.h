// The program's log: `tarnwell.log` in the data folder with one older generation beside it
// ("tarnwell.log.1"). Every record goes to standard error first and then to the file. A fatal
// crash leaves a short report with a backtrace at the end of the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tarnwell::desktop {

inline constexpr std::string_view kLogFile = "tarnwell.log";
// A log larger than this at start becomes the older generation.
inline constexpr int64_t kLogRotateBytes = 5'242'880;

// Where log records go. Implementations are safe for concurrent use by multiple threads.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes one record. Returns the error of the final destination.
  virtual Result<void> write(std::string_view data) = 0;
};

// The standard error stream as a log output (the log when the file cannot be opened).
std::shared_ptr<LogOutput> stderrOutput();

// The open log file. Each write is copied to standard error first (its result ignored); the
// result of the file write is returned. Non-copyable; closes the file when destroyed.
class LogFile final : public LogOutput {
 public:
  // Opens `path` for appending, creating it with mode 0600 if missing.
  static Result<std::shared_ptr<LogFile>> open(const std::string& path);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  Result<void> write(std::string_view data) override;
  const std::string& path() const { return path_; }

  // Makes this file the destination of the process's fatal crash report: on a fatal signal
  // (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) a short report with the signal and
  // a backtrace is appended to the file and to standard error, written async-signal-safely, and
  // the signal then takes its default action. The destination is cleared when this file is
  // destroyed. Call from the main thread at start.
  void setCrashOutput();

 private:
  LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// If `dir`/tarnwell.log exists and is larger than kLogRotateBytes, renames it to
// "tarnwell.log.1", replacing an older generation; a failed rename is ignored. The log is
// rotated only at start.
void rotateLog(const std::string& dir);

// Rotates the log and opens it. Returns the LogFile, or the standard error stream when the file
// cannot be opened.
std::shared_ptr<LogOutput> logOutput(const std::string& dir);

// A logger sink that writes each line to `out`.
Logger::Sink logSink(std::shared_ptr<LogOutput> out);

// The log as the program starts it: logOutput(dir); when that is the file, it also becomes the
// crash-report destination; a logger at `level` over it becomes the process-wide default logger,
// so that every component's records end up in the same file. Returns that logger. Call once, from
// the main thread.
std::shared_ptr<Logger> startLog(const std::string& dir, Level level);

}  // namespace tarnwell::desktop
