// The rules of the folder choice and of the exclusion list: which folders may be synced and under
// which names, the order they are synced in, which patterns are stored, the default exclusion
// list and the known folders (Desktop, Documents, Pictures) offered at setup.
//
// These are free functions over values: they check a list and return the list to store, or the
// message for the user. The App stores what they return through its settings store and hands it
// to the running engine and watcher. All functions are safe for concurrent use by multiple
// threads (they read the environment and the disk, and checkFolders creates folders).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/settings.h"

namespace tarnwell::desktop {

// ---- Folders ----------------------------------------------------------------------------------

// Checks the user's folder list, entry by entry in the given order, and returns the list to
// store: names trimmed of white space, paths cleaned, in sync order (syncOrder). For each entry:
//   1. the trimmed name must not be empty, hold "/" or "\", or be a name the engine always
//      ignores (syncer::Ignored): "<name quoted> is not a valid folder name";
//   2. the path must be absolute: "<name>: choose a full folder path";
//   3. the folder and its missing parents are created (mode 0755); on failure "<name>: <cause>";
//   4. against every entry accepted before it: the same name ignoring case gives
//      "two folders are named <name>" (this entry's name); one path inside the other, either way
//      or equal, gives "<earlier name> and <name> overlap; pick folders that are not inside each
//      other".
// The first failing check ends the call with its error; folders that step 3 created for earlier
// entries stay on disk. An empty list is valid and gives an empty list.
//
// The App's SetFolders stores the result with storeFolders, then hands it to the engine
// (Engine::SetFolders) and re-arms the watcher (Watcher::set) when a runner exists.
Result<std::vector<Folder>> checkFolders(const std::vector<Folder>& folders);

// Puts a checked folder list into the settings record: `Folders` = the list, `SetupDone` = true.
// For use inside SettingsStore::update.
void storeFolders(Settings& s, std::vector<Folder> folders);

// A copy of the list in sync order: folders that are not a whole disk (isDisk) first, whole-disk
// folders last; otherwise the given order stays (a stable sort). The App applies it to the stored
// list at every start (failure of that settings update is logged as "folder order").
std::vector<Folder> syncOrder(std::vector<Folder> folders);

// True when the cleaned path equals its own parent: the root of a file system ("/" here).
bool isDisk(std::string_view path);

// True when `child` is `parent` or lies inside it, compared by the cleaned paths (case matters
// on this platform; symbolic links are not followed). An absolute path is never inside a
// relative one, nor the other way round.
bool within(std::string_view parent, std::string_view child);

// The path in its simplest lexical form: "." and empty elements removed, "x/.." folded, no
// trailing "/" (except for "/" itself); "." for an empty path.
std::string cleanPath(std::string_view path);

// ---- Exclusions -------------------------------------------------------------------------------

// Checks the user's exclusion patterns and returns the list to store: each pattern trimmed of
// white space; empty ones and ones equal to an earlier accepted pattern ignoring case are
// dropped; every remaining one must pass syncer::CheckExclude, whose error is returned as it is
// for the first that fails. The result may be empty (then no pattern applies at all).
//
// The App's SetExclude stores the result with storeExclude, then hands it to the engine
// (Engine::SetExclude) and the watcher (Watcher::setExclude, then Watcher::set with the
// engine's folders) when a runner exists.
Result<std::vector<std::string>> checkExcludes(const std::vector<std::string>& patterns);

// Puts a checked pattern list into the settings record: `Exclude` = the list (never null, even
// when empty), `ExcludeDefaults` = the current version, since the user's list replaces the
// default one. For use inside SettingsStore::update.
void storeExclude(Settings& s, std::vector<std::string> patterns);

// The default exclusion list, in order: the patterns that apply while the user has never edited
// the list (settings `Exclude` null).
const std::vector<std::string>& defaultExcludes();

// The patterns in force for these settings: `Exclude`, or defaultExcludes() when it is null.
// The engine, the watcher and the state shown to the user all use this list.
std::vector<std::string> excludesOf(const Settings& s);

// Merges the default patterns added in newer versions of the default list into an edited list
// (an update function for SettingsStore::update, run at every start):
//   - `ExcludeDefaults` at the current version or above: nothing changes;
//   - otherwise `ExcludeDefaults` becomes the current version and, when `Exclude` is not null,
//     every default pattern newer than the old version is appended unless the list already
//     holds it ignoring case.
// A pattern the user removed after the merge is therefore never added back.
void mergeExcludeDefaults(Settings& s);

// ---- Known folders ----------------------------------------------------------------------------

// The names of the known folders offered at setup, in order: "Desktop", "Documents", "Pictures".
const std::vector<std::string>& knownFolderNames();

// The location of a known folder: the XDG user directory (XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR,
// XDG_PICTURES_DIR in user-dirs.dirs of $XDG_CONFIG_HOME, else ~/.config), falling back to
// $HOME/Desktop, $HOME/Documents or $HOME/Pictures when the file or the entry is missing or the
// entry is not an absolute or "$HOME/..." path. Empty for any other name, without $HOME, or when
// the entry points at the home folder itself (the user turned that folder off).
std::string knownFolder(std::string_view name);

// The name offered for a folder picked by the user: the last element of the cleaned path;
// "Folder" when that element is a name the engine always ignores; "Computer" for "/".
std::string folderName(std::string_view path);

}  // namespace tarnwell::desktop
