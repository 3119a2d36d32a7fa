// A Store over a folder of the local file system: the drive of a user whose drive is a mounted
// disk or network share, and the engine's tests. It keeps exactly the contract of the SFTP
// store, and no path it is given reaches outside its folder: paths are cleaned (".." is
// refused) and walked one element at a time without following symbolic links, so a link inside
// the folder is never a way out of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "box/store.h"

namespace tarnwell::box {

// A Reader over an open local file; owns the descriptor.
class FileReader final : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Result<void> close() override;
  // Moves the read position to `offset` bytes from the start.
  Result<void> seek(int64_t offset);

 private:
  int fd_;
};

// A Writer over an open local file; owns the descriptor. write() writes everything or fails.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Result<void> write(std::string_view data) override;
  Result<void> close() override;

 private:
  int fd_;
};

// Safe for concurrent use by multiple threads. The folder is opened afresh by every operation,
// so a share that is mounted again is seen at once. Symbolic links below the folder are not
// followed: a link on the way to a path makes the path missing, and opening, writing or
// overwriting a link fails; Stat, List, Touch, Rename and Remove see the link itself. Error
// messages name the operation and the store path ("open objects/ab: No such file or
// directory").
class DirStore final : public Store {
 public:
  // `root` is the folder's local path; it is not created. A link in `root` itself is followed.
  explicit DirStore(std::string root);

  // After Close every operation fails.
  Result<void> Close() override;
  Result<std::vector<Info>> List(const Context& ctx, std::string_view dir) override;
  Result<void> MkdirAll(const Context& ctx, std::string_view dir) override;
  Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::string_view path, int64_t offset) override;
  Result<void> Overwrite(const Context& ctx, std::string_view path, std::string_view data) override;
  Result<void> Remove(const Context& ctx, std::string_view path) override;
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override;
  Result<Info> Stat(const Context& ctx, std::string_view path) override;
  Result<void> Touch(const Context& ctx, std::string_view path) override;
  Result<std::unique_ptr<Writer>> Write(const Context& ctx, std::string_view path, int64_t offset) override;

  const std::string& root() const { return root_; }

 private:
  const std::string root_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarnwell::box
