/*
 * Formats each record as one line of time=, level=, msg= and then key=value pairs, and hands it to
 * the logger's sink under the logger's mutex. A process-wide default logger that writes to
 * standard error is created on first use under its own mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwell {

namespace {

// A value is quoted when it is empty or holds a space, a control character, DEL, '"' or '=', since
// any of these would make the key=value line ambiguous to split; bytes above 0x7f pass unquoted.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v)) {
    out += quote(v);
  } else {
    out += v;
  }
}

std::string timeText(int64_t millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  int ms = static_cast<int>(millis % 1000);
  // Division truncates toward zero, so -1500 ms gives secs -1 and ms -500; moving to secs -2 and
  // ms 500 keeps the fraction in 0..999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is the local offset east of UTC in seconds: 7200 prints as +02:00 and -12600 as
  // -03:30.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf + n, sizeof buf - n, ".%03d%c%02ld:%02ld", ms, sign, off / 3600, (off % 3600) / 60);
  return buf;
}

std::mutex defaultMu;
std::shared_ptr<Logger> defaultLog;  // guarded by defaultMu

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Logger::Logger(Sink sink, Level level) : sink_(std::move(sink)), level_(level) {}

std::string Logger::format(int64_t millis, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + timeText(millis) + " level=" + std::string(levelName(level)) + " msg=";
  appendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(level)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The line is built before the lock is taken, so only the sink call is serialised between
  // threads.
  std::string line = format(ms, level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

std::shared_ptr<Logger> defaultLogger() {
  std::lock_guard lock(defaultMu);
  if (!defaultLog) {
    defaultLog = std::make_shared<Logger>([](std::string_view line) {
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    });
  }
  return defaultLog;
}

void setDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(defaultMu);
  defaultLog = std::move(logger);
}

}  // namespace tarnwell
