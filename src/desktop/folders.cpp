/*
 * Implements the checks and defaults behind the folder and exclusion settings as functions over
 * strings and Settings records, plus the lookup of the XDG known folders. Path comparison is
 * purely lexical: cleanPath folds "." and "..", elements splits on "/", and isDisk, within and
 * checkFolders build on these two. Default patterns carry a list version, so mergeExcludeDefaults
 * appends only the patterns newer than the version a settings record last saw.
 */
#include "desktop/folders.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "desktop/environment.h"
#include "syncer/exclude.h"

namespace tarnwell::desktop {

namespace {

// Casts to unsigned char because isspace on a negative char, such as a byte of UTF-8, is
// undefined.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool validFolderName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\") == std::string::npos && !syncer::Ignored(name);
}

// Creates the folder and its missing parents with mode 0755 (before the umask).
Result<void> makeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(errnoError("create " + path, ec.value()));
  // create_directories succeeds on an existing path only when it is a directory.
  return {};
}

// The elements of a cleaned path, without the leading "/".
std::vector<std::string_view> elements(std::string_view cleaned) {
  // Runs of slashes and a leading "/" yield no element, so "//a///b" gives "a" and "b".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t slash = cleaned.find('/', i);
    if (slash == std::string_view::npos) slash = cleaned.size();
    if (slash > i) out.push_back(cleaned.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// A default pattern and the version of the list it was added in.
struct DefaultPattern {
  std::string pattern;
  int version;
};

const std::vector<DefaultPattern>& defaultPatterns() {
  // Each number is the list version that added the pattern; mergeExcludeDefaults appends only
  // those newer than a record's stored version, for example only the five version-2 entries for a
  // record at version 1.
  static const std::vector<DefaultPattern> list = {
      {"node_modules", 1}, {".git", 1},       {"__pycache__", 1}, {".venv", 1},         {"tmp", 1},
      {"temp", 1},         {"cache", 1},      {".cache", 1},      {"logs", 1},          {"EBWebView", 2},
      {"GPUCache", 2},     {"Code Cache", 2}, {"ShaderCache", 2}, {"GrShaderCache", 2},
  };
  return list;
}

// The value of one "XDG_<KEY>_DIR=..." line of user-dirs.dirs, with "$HOME" expanded. Empty when
// the line is not there or its value is neither absolute nor "$HOME"-relative.
std::string userDirEntry(const std::string& file, const std::string& key, const std::string& home) {
  std::ifstream in(file);
  if (!in) return "";
  const std::string prefix = "XDG_" + key + "_DIR=";
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::string t = trimmed(line);
    if (!t.starts_with(prefix)) continue;
    std::string_view v = std::string_view(t).substr(prefix.size());
    // The value is a shell word: double quotes around it, backslash escapes inside.
    std::string value;
    bool quoted = false;
    // Quotes toggle without being kept, a backslash keeps the next character as is, and an
    // unquoted blank or "#" ends the value: "$HOME/My Docs" inside quotes stays whole, while
    // unquoted it stops at "$HOME/My".
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '"') {
        quoted = !quoted;
      } else if (v[i] == '\\' && i + 1 < v.size()) {
        value += v[++i];
      } else if (!quoted && (v[i] == ' ' || v[i] == '\t' || v[i] == '#')) {
        break;
      } else {
        value += v[i];
      }
    }
    found = value;  // the shell keeps the last assignment
  }
  // A value such as "$HOMEX" is rejected, while "$HOME" alone becomes the home folder itself,
  // which knownFolder then treats as turned off.
  if (found.starts_with("$HOME")) {
    std::string_view rest = std::string_view(found).substr(5);
    if (!rest.empty() && rest.front() != '/') return "";
    return home + std::string(rest);
  }
  if (found.starts_with("/")) return found;
  return "";
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // Tracing "/a/../../b": the first ".." drops "a", the second finds nothing to pop and a
      // rooted path cannot climb, so the result is "/b"; for "a/../../b" that ".." is kept and
      // gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

bool isDisk(std::string_view path) {
  std::string c = cleanPath(path);
  // Only "/" passes: "/" + "/.." cleans back to "/", while "/home" gives "/" and "." gives "..".
  return c == cleanPath(c + "/..");
}

bool within(std::string_view parent, std::string_view child) {
  std::string p = cleanPath(parent), c = cleanPath(child);
  if ((p.front() == '/') != (c.front() == '/')) return false;
  // A "." is cleared so it has no elements and, as a parent, holds every relative child that does
  // not climb.
  if (p == ".") p.clear();
  if (c == ".") c.clear();
  // Comparing whole elements rather than string prefixes keeps "/ab" out of "/a".
  auto pe = elements(p), ce = elements(c);
  // A relative parent that climbs ("..") cannot be compared lexically beyond what it names.
  if (pe.size() > ce.size() || !std::equal(pe.begin(), pe.end(), ce.begin())) return false;
  // What is left must not climb out of the parent (only a relative path can start with "..").
  return ce.size() == pe.size() || ce[pe.size()] != "..";
}

std::vector<Folder> syncOrder(std::vector<Folder> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return !isDisk(a.Path) && isDisk(b.Path); });
  return folders;
}

Result<std::vector<Folder>> checkFolders(const std::vector<Folder>& folders) {
  std::vector<Folder> accepted;
  for (const Folder& f : folders) {
    std::string name = trimmed(f.Root);
    if (!validFolderName(name)) return fail(quote(name) + " is not a valid folder name");
    // The check looks at the raw path, so a path with leading white space is rejected rather than
    // trimmed.
    if (!f.Path.starts_with("/")) return fail(name + ": choose a full folder path");
    std::string path = cleanPath(f.Path);
    // The folder is created before the comparison with earlier entries, which is why a later
    // failure leaves it on disk.
    if (auto made = makeFolder(path); !made) return fail(Error::wrap(name, made.error()));
    for (const Folder& earlier : accepted) {
      if (syncer::lowerText(earlier.Root) == syncer::lowerText(name)) {
        return fail("two folders are named " + name);
      }
      // Testing both directions catches nesting either way, and equal paths fail both tests.
      if (within(earlier.Path, path) || within(path, earlier.Path)) {
        return fail(earlier.Root + " and " + name + " overlap; pick folders that are not inside each other");
      }
    }
    accepted.push_back(Folder{name, path});
  }
  return syncOrder(std::move(accepted));
}

void storeFolders(Settings& s, std::vector<Folder> folders) {
  s.Folders = std::move(folders);
  s.SetupDone = true;
}

Result<std::vector<std::string>> checkExcludes(const std::vector<std::string>& patterns) {
  std::vector<std::string> accepted;
  std::vector<std::string> lowered;  // accepted, in lower case
  for (const std::string& raw : patterns) {
    std::string p = trimmed(raw);
    if (p.empty()) continue;
    std::string low = syncer::lowerText(p);
    // Blank entries are skipped and duplicates are found by lower-cased text, keeping the first
    // spelling: "Tmp" then "tmp" stores only "Tmp".
    if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
    accepted.push_back(std::move(p));
    lowered.push_back(std::move(low));
  }
  // Validation runs after deduplication, so the error names the first failing pattern in the
  // stored order.
  for (const std::string& p : accepted) TRY(syncer::CheckExclude(p));
  return accepted;
}

void storeExclude(Settings& s, std::vector<std::string> patterns) {
  s.Exclude = std::move(patterns);
  s.ExcludeDefaults = kExcludeDefaultsVersion;
}

const std::vector<std::string>& defaultExcludes() {
  // The list is built once; a function-local static is initialised only once even with concurrent
  // first callers.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const auto& d : defaultPatterns()) out.push_back(d.pattern);
    return out;
  }();
  return list;
}

std::vector<std::string> excludesOf(const Settings& s) { return s.Exclude ? *s.Exclude : defaultExcludes(); }

void mergeExcludeDefaults(Settings& s) {
  if (s.ExcludeDefaults >= kExcludeDefaultsVersion) return;
  // The old version is saved before it is overwritten, because it decides which defaults count as
  // new.
  const int old = s.ExcludeDefaults;
  s.ExcludeDefaults = kExcludeDefaultsVersion;
  // A null list already means the full default list through excludesOf, so only the version needs
  // raising.
  if (!s.Exclude) return;
  std::vector<std::string> lowered;
  for (const auto& p : *s.Exclude) lowered.push_back(syncer::lowerText(p));
  for (const auto& d : defaultPatterns()) {
    if (d.version <= old) continue;
    std::string low = syncer::lowerText(d.pattern);
    if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
    s.Exclude->push_back(d.pattern);
    lowered.push_back(std::move(low));
  }
}

const std::vector<std::string>& knownFolderNames() {
  static const std::vector<std::string> names = {"Desktop", "Documents", "Pictures"};
  return names;
}

std::string knownFolder(std::string_view name) {
  std::string key;
  if (name == "Desktop") {
    key = "DESKTOP";
  } else if (name == "Documents") {
    key = "DOCUMENTS";
  } else if (name == "Pictures") {
    key = "PICTURES";
  } else {
    return "";
  }
  std::string home = getEnv("HOME");
  // A missing or relative $HOME gives no known folder at all.
  if (home.empty() || home.front() != '/') return "";
  home = cleanPath(home);
  std::string config = getEnv("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string dir = userDirEntry(config + "/user-dirs.dirs", key, home);
  if (dir.empty()) return home + "/" + std::string(name);
  dir = cleanPath(dir);
  // Both sides are cleaned, so an entry of "$HOME/" also equals the home folder and yields an
  // empty result.
  return dir == home ? "" : dir;
}

std::string folderName(std::string_view path) {
  std::string c = cleanPath(path);
  // The root of the file system (this platform has no volume names) is the whole computer.
  if (c.find_first_not_of("./\\") == std::string::npos) return "Computer";
  std::string last(elements(c).back());
  // An element holding a backslash is replaced as well, since checkFolders refuses such names.
  if (last.find('\\') != std::string::npos || syncer::Ignored(last)) return "Folder";
  return last;
}

}  // namespace tarnwell::desktop
