/*
 * Reads a file's cloud state from its optional attribute word, decides which entries count as
 * files, asks a provider to free a local copy, and finds the user's OneDrive folders. StateOf
 * turns the word into four flags, and OnlineOnly reads one of them. FreeUp changes only the pin
 * bits: it reads the word through ReadAttrs, edits it, and stores it with WriteAttrs.
 * OneDriveFolders cleans each environment path with cleanFolder, then compares case-folded copies
 * from folded to drop duplicates.
 */
#include "cloudfiles/states.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tarnwell::cloudfiles {

State StateOf(const FileInfo& info) {
  // An entry whose attribute word was never read, or has none, counts as a plain local file, so
  // every flag stays false.
  if (!info.attrs) return {};
  uint32_t a = *info.attrs;
  State s;
  s.Placeholder = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  s.OnlineOnly = (a & (FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)) != 0;
  s.Pinned = (a & FILE_ATTRIBUTE_PINNED) != 0;
  s.Unpinned = (a & FILE_ATTRIBUTE_UNPINNED) != 0;
  return s;
}

bool OnlineOnly(const FileInfo& info) { return StateOf(info).OnlineOnly; }

bool FileLike(const FileInfo& info) {
  if (info.type == FileType::Regular) return true;
  // An irregular entry needs its attribute word: without one it is not file-like, even if it is a
  // placeholder.
  if (info.type != FileType::Irregular || !info.attrs) return false;
  return (*info.attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (*info.attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool mayBeOnlineOnly(const FileInfo& info) {
  // A file with blocks allocated on the disk has its content locally, so reading its attribute
  // word is skipped.
  return (info.type == FileType::Regular || info.type == FileType::Irregular) && info.blocks == 0;
}

Result<void> FreeUp(const std::string& path) {
  // A file without an attribute word starts from 0; for example, a word of 0x80000 (pinned)
  // becomes 0x100000 (unpinned).
  auto word = TRY(ReadAttrs(path)).value_or(0);
  word &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
  word |= FILE_ATTRIBUTE_UNPINNED;
  return WriteAttrs(path, word);
}

namespace {

// The path without doubled separators, "." components, resolvable ".." components or a
// trailing separator.
std::string cleanFolder(const std::string& p) {
  // lexically_normal keeps a trailing separator (it reads as an empty file name), which the loop
  // strips, but a lone "/" is kept.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The text with every code point in lower case (invalid UTF-8 bytes are kept as they are).
std::u32string folded(const std::string& s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Each bad byte maps to its own value above the Unicode range, so two keys match only if
      // their bad bytes are the same.
      cp = 0x110000 + *p;  // outside Unicode: equal only to the same byte
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp < 0x110000 ? utf8proc_tolower(cp) : cp));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::vector<std::string> OneDriveFolders() {
  std::vector<std::string> kept;
  std::vector<std::u32string> keys;
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) continue;
    std::string c = value;
    std::string clean = cleanFolder(c);
    std::error_code ec;
    // The error_code form means a path that cannot be examined is skipped instead of throwing.
    if (!std::filesystem::is_directory(clean, ec)) continue;
    auto key = folded(clean);
    // Matching ignores case, so "C:/Users/a/OneDrive" and "c:/users/a/onedrive" count once, under
    // the spelling that came first.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(clean));
  }
  return kept;
}

}  // namespace tarnwell::cloudfiles
