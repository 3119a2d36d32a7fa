// Errors as values: a message, an optional wrapped cause, an optional identity and an optional
// platform code. Operations return Result<T>; TRY returns early with the error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

// Identities that callers test for through the chain of wrapped errors.
enum class ErrorKind {
  None,
  NotExist,          // a file or folder does not exist
  InvalidName,       // a path the store refuses
  FileChanged,       // a file changed while it was read
  SignedOut,         // the account service no longer accepts this computer
  ManyDeletes,       // local deletions wait for the user's confirmation
  Canceled,          // the cancellation context was cancelled
  DeadlineExceeded,  // the cancellation context's deadline passed
};

// An error value. Copies are cheap (the cause is shared). Safe to read from several threads.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "step: cause", keeping the cause in the chain.
  static Error wrap(std::string_view step, Error cause);
  // An error with its own message, own identity and a wrapped cause (for "%w: %q" forms where
  // the message is built by the caller).
  static Error withCause(std::string message, Error cause, ErrorKind kind = ErrorKind::None);

  // The whole message, including the causes' messages where they were folded into it.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity.
  bool is(ErrorKind kind) const;
  // The first platform code (errno or a Windows code) found through the chain, or 0.
  int code() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;  // set by join()

  friend Error join(const std::vector<Error>& errors);
};

// Several errors as one: their messages one per line. Identities are looked up in each.
Error join(const std::vector<Error>& errors);

// An error from errno: "step: strerror", identity NotExist for ENOENT/ENOTDIR, code = errno.
Error errnoError(std::string_view step, int err);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& tw_try_result_ = (expr);                                \
    if (!tw_try_result_) return ::tarnwell::fail(std::move(tw_try_result_).error()); \
    std::move(tw_try_result_).value();                             \
  })

// Quotes a text the way messages print %q: double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quote(std::string_view s);

}  // namespace tarnwell
