// Exclusions: the built-in names that are never synced and the user's patterns.
//
// A pattern is a single file or folder name pattern: `*` matches any run of characters, `?` one
// character, `[...]` one character of a class (ranges like a-z; `!` or `^` right after the
// opening bracket negates it) and a backslash takes the next character literally. A pattern must
// match the whole name; case is ignored. A pattern that is not well formed matches nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell::syncer {

// True for names that are never synced, whatever the patterns: system and desktop files
// ("desktop.ini", "thumbs.db", ".ds_store", ...), office lock files ("~$..."), partial downloads
// and temporary files ("*.tmp", "*.part", ...), shortcuts and the engine's own temporary files
// (".tarnwell-..."). Compared in lower case.
bool Ignored(std::string_view name);

// A list of exclusion patterns, compiled once. Immutable after construction, so safe for
// concurrent use by multiple threads. Cheap to copy.
class Excludes {
 public:
  Excludes();
  explicit Excludes(std::vector<std::string> patterns);

  const std::vector<std::string>& patterns() const;
  bool empty() const { return patterns().empty(); }

  // True when the file or folder name is Ignored or matches one of the patterns.
  bool Name(std::string_view name) const;
  // True when Name is true for any "/"-separated component of the drive path. With no
  // patterns at all nothing is excluded by path, not even a built-in name.
  bool Path(std::string_view path) const;

 private:
  struct compiled;
  std::shared_ptr<const compiled> c_;
};

// Checks a user's pattern before it is stored. Fails with
// "<pattern quoted>: use a file or folder name, like node_modules or *.iso" for an empty
// pattern or one holding "/" or a backslash, and with "<pattern quoted> is not a valid pattern"
// for one that is not well formed.
Result<void> CheckExclude(std::string_view pattern);

// The text with every character in lower case (bytes that are not UTF-8 are kept).
std::string lowerText(std::string_view s);

}  // namespace tarnwell::syncer
