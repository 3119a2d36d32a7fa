/*
 * Builds and inspects error chains: wrap and withCause keep the earlier error behind a shared
 * pointer, and join keeps a list of errors. is() and code() follow those links. errnoError turns
 * an errno value into an error, and quote formats text for messages.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwell {

Error Error::wrap(std::string_view step, Error cause) {
  // Example: wrap("open", Error("no such file")) gives the message "open: no such file" and keeps
  // the inner error for is() and code().
  Error e(std::string(step) + ": " + cause.message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withCause(std::string message, Error cause, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
    // Joined errors are searched recursively, each through its own cause chain.
    if (e->joined_) {
      for (const auto& j : *e->joined_) {
        if (j.is(kind)) return true;
      }
    }
  }
  return false;
}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

Error join(const std::vector<Error>& errors) {
  // A single error is returned unchanged; an empty list gives an error with an empty message.
  if (errors.size() == 1) return errors.front();
  std::string msg;
  for (const auto& e : errors) {
    if (!msg.empty()) msg += '\n';
    msg += e.message();
  }
  Error out(std::move(msg));
  out.joined_ = std::make_shared<const std::vector<Error>>(errors);
  return out;
}

Error errnoError(std::string_view step, int err) {
  ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::NotExist : ErrorKind::None;
  // The raw errno is stored as the code, so code() still finds it through later wraps.
  Error cause(std::strerror(err), kind, err);
  if (step.empty()) return cause;
  return Error::wrap(step, std::move(cause));
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xNN, so byte 0x01 prints as \x01. Bytes from 0x80 up
        // are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnwell
