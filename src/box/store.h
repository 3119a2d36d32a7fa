// The drive as the rest of the program sees it: a small file-system interface over
// slash-separated paths relative to the store's root. The SFTP connection, the reconnecting pool
// and the local-folder store implement it; Sub narrows any store to one folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwell::box {

// What a store reports about one file or folder.
struct Info {
  std::string Name;  // last element of the path
  int64_t Size = 0;
  TimePoint ModTime{};
  bool IsDir = false;
};

// A file opened for reading. Belongs to one thread; must be closed.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; returns 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Result<void> close() = 0;
};

// A file opened for writing. Belongs to one thread; the data is only certain to be stored when
// close() returned no error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> write(std::string_view data) = 0;
  virtual Result<void> close() = 0;
};

// Every path is cleaned by Clean first; its error is returned unchanged. Missing files give
// errors for which IsNotExist is true. Implementations are safe for concurrent use by multiple
// threads.
class Store {
 public:
  virtual ~Store() = default;

  // Releases the store's connections.
  virtual Result<void> Close() = 0;
  // The entries of a folder, in the server's order. A missing folder lists as empty.
  virtual Result<std::vector<Info>> List(const Context& ctx, std::string_view dir) = 0;
  // Creates the folder and its missing parents; "" does nothing.
  virtual Result<void> MkdirAll(const Context& ctx, std::string_view dir) = 0;
  // Opens a file for reading, positioned at `offset` when it is positive.
  virtual Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::string_view path, int64_t offset) = 0;
  // Creates the parents and writes `data` from the start of the file, creating it if missing.
  // Never shortens a longer file (used only for content-addressed objects).
  virtual Result<void> Overwrite(const Context& ctx, std::string_view path, std::string_view data) = 0;
  // Removes a file; a missing file is no error.
  virtual Result<void> Remove(const Context& ctx, std::string_view path) = 0;
  // Creates the parents of `to` and moves `from` there, replacing an existing `to`.
  virtual Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) = 0;
  virtual Result<Info> Stat(const Context& ctx, std::string_view path) = 0;
  // Sets the file's access and modification times to now.
  virtual Result<void> Touch(const Context& ctx, std::string_view path) = 0;
  // Creates the parents and opens the file for writing. Offset 0 creates or empties it; a
  // positive offset creates it if missing, cuts it to `offset` bytes and writes from there.
  virtual Result<std::unique_ptr<Writer>> Write(const Context& ctx, std::string_view path, int64_t offset) = 0;
};

}  // namespace tarnwell::box
