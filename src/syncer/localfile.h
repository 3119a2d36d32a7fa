// Local file access for the engine: mapping drive paths to local paths, long Windows paths,
// opening files so that other applications are disturbed as little as possible, hashing, and
// the two classes of errors that make the engine leave a file for later: in use by another
// application, and blocked (refused by an on-access scanner or the system).
//
// Every function here holds no shared state and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::syncer {

// The local path of a drive path ("/"-separated) inside the folder `dir`: the two joined and
// cleaned (no doubled or trailing separators, no "." components). ".." components of the drive
// path never climb above `dir`. The root (the folder's name on the drive) is not used.
std::string localPath(std::string_view root, std::string_view dir, std::string_view path);

// A Windows path in the form Windows accepts beyond the classic length limit: unchanged when at
// most 247 characters (UTF-16 units) long, already starting with "\\?\", or not absolute;
// otherwise cleaned and prefixed with "\\?\UNC\" (a network path, without its two leading
// backslashes) or "\\?\". A pure function; this platform needs no prefix and never calls it on
// its own paths.
std::string longPath(std::string_view path);

// True when the file exists and its size and modification time (Unix ns) are still these.
// The content and `hash` are not looked at.
bool unchanged(const std::string& full, int64_t size, int64_t mtime, std::string_view hash);

// Splits a drive path after its last "/": the directory part with its trailing "/" (empty when
// there is none) and the last component.
std::pair<std::string, std::string> filepathSplit(std::string_view path);

// A file open for reading. Move-only; closes the file when destroyed. One thread at a time.
class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  SharedFile(SharedFile&& o) noexcept;
  SharedFile& operator=(SharedFile&& o) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile() { close(); }

  // Reads up to buf.size() bytes at the current position; 0 at the end of the file. Fails with
  // "read <path>: <cause>".
  Result<size_t> read(std::span<char> buf);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens an existing file for reading only, letting other applications go on writing, renaming
// or deleting it meanwhile. Fails with "open <path>: <cause>", keeping the system's code so
// that inUse and blocked can see it (NotExist when the file is missing).
Result<SharedFile> openShared(const std::string& path);

// The whole content of a file, read through openShared. Fails with the open or read error.
Result<std::string> readShared(const std::string& path);

// The SHA-256 of a file's content as 64 lower-case hexadecimal characters, and the number of
// bytes read. Streams the file in pieces (memory use does not grow with its size) and stops
// with the context's error when `ctx` ends. The file is closed on every path out.
struct fileHash {
  std::string hash;
  int64_t bytes = 0;
};
Result<fileHash> hashFile(const Context& ctx, const std::string& path);

// True when the error, or any error it wraps, says that another application holds the file
// (EBUSY, ETXTBSY). The Windows codes of this class are inUseCode.
bool inUse(const Error& err);
// True when the error, or any error it wraps, says that the system refused to let the file be
// read: Windows 225, 226 or 383, or EPERM/EACCES from opening it for reading (how on-access
// scanners refuse here).
bool blocked(const Error& err);

// The Windows error codes of the two classes: 32 (sharing violation) and 33 (lock violation)
// are in use; 225 (virus or unwanted software), 226 (removed as infected) and 383 are blocked.
bool inUseCode(int windowsCode);
bool blockedCode(int windowsCode);

// The content hash that a placeholder carries as its identity: the identity when it is exactly
// 64 hexadecimal characters, else (also when it cannot be read) the empty text.
std::string placeholderHash(const std::string& path);

}  // namespace tarnwell::syncer
