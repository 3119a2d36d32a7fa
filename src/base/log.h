// The structured logger: one line per record with time, level, message and key=value
// attributes. A record never carries a secret: callers log names, paths and errors, never
// passwords, tokens or keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tarnwell {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute, its value already in text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
};

// Safe for concurrent use by multiple threads.
class Logger {
 public:
  // Receives each finished line, with its final line break.
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(Sink sink, Level level = Level::Info);

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  bool enabled(Level level) const { return level >= level_; }
  void setLevel(Level level) { level_ = level; }

  // The text of one record (without the final line break); `millis` is Unix time in ms.
  static std::string format(int64_t millis, Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  Sink sink_;
  std::atomic<Level> level_;
  std::mutex mu_;  // serialises calls of sink_
};

// The process-wide default logger; at first it writes to standard error at INFO.
std::shared_ptr<Logger> defaultLogger();
void setDefaultLogger(std::shared_ptr<Logger> logger);

std::string_view levelName(Level level);

}  // namespace tarnwell
