// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the folder (creating parents); `rel` is "/"-separated.
  void write(std::string_view rel, std::string_view data) const;
  // Reads a whole file below the folder; empty when it does not exist.
  std::string read(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace tarnwell
