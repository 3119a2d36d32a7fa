/*
 * Creates a uniquely named folder under the system temp folder with mkdtemp, and writes and reads
 * files below it as raw bytes. On destruction it gives the owner full rights on every subfolder
 * again, then removes the whole tree, reporting no errors.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwell {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place through tmpl.data(), so tmpl holds the created
  // folder's path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped so that permissions are only added inside the tree, never on a
    // link's target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // Errors land in ec instead of being thrown, so a folder that cannot be fully removed does not
  // throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view rel, std::string_view data) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  // trunc replaces an existing file's content, and binary keeps the bytes exactly as given.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
  std::ostringstream s;
  // When the file cannot be opened nothing is copied, so the result is the empty string.
  s << f.rdbuf();
  return s.str();
}

}  // namespace tarnwell
