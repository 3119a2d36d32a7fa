/*
 * Exercises the folder and exclude-list helpers of the desktop settings. checkFolders trims names,
 * cleans paths, creates missing directories and reports the first problem as the message shown to
 * the user. cleanPath, isDisk, within, syncOrder and folderName are checked as lexical path rules.
 * checkExcludes tidies pattern lists, and storeFolders and storeExclude are round-tripped through
 * loadSettings. mergeExcludeDefaults adds newer default patterns to edited lists, and knownFolder
 * resolves Desktop, Documents and Pictures from the user-dirs file.
 */
#include "desktop/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

// Each case must fail with exactly this user-facing text; names appear trimmed and quoted, with
// backslashes and quotes escaped, as the backslash and quote cases show.
TEST(CheckFolders, RefusesBadListsWithTheUsersMessage) {
  TempDir tmp;
  const std::string t = tmp.path();
  // This is a regular file, so a folder under t/file cannot be created, and the error carries the
  // system's "Not a directory" text.
  tmp.write("file", "x");
  // want is the whole message: it holds the trimmed name, or both names for an overlap with the
  // earlier folder first.
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    std::string want;
  } cases[] = {
      {"blank name", {{"  \t", t + "/a"}}, R"("" is not a valid folder name)"},
      {"slash in name", {{" a/b ", t + "/a"}}, R"("a/b" is not a valid folder name)"},
      {"backslash in name", {{"a\\b", t + "/a"}}, R"("a\\b" is not a valid folder name)"},
      {"quote in name", {{"a\"/", t + "/a"}}, R"("a\"/" is not a valid folder name)"},
      {"always ignored name", {{"Desktop.ini", t + "/a"}}, R"("Desktop.ini" is not a valid folder name)"},
      {"relative path", {{" Docs ", "docs"}}, "Docs: choose a full folder path"},
      {"empty path", {{"Docs", ""}}, "Docs: choose a full folder path"},
      {"same name ignoring case",
       {{"Documents", t + "/a"}, {"documents ", t + "/b"}},
       "two folders are named documents"},
      {"same name, non-ASCII case",
       {{"Ärger", t + "/a"}, {"ärger", t + "/b"}},
       "two folders are named ärger"},
      {"later folder inside earlier",
       {{"A", t + "/a"}, {"B", t + "/a/b"}},
       "A and B overlap; pick folders that are not inside each other"},
      {"later folder around earlier",
       {{"A", t + "/a/b"}, {"B", t + "/a"}},
       "A and B overlap; pick folders that are not inside each other"},
      {"same path after cleaning",
       {{"A", t + "/a"}, {"B", t + "/x/../a/"}},
       "A and B overlap; pick folders that are not inside each other"},
      {"the whole computer holds every folder",
       {{"A", t + "/a"}, {"Computer", "/"}},
       "A and Computer overlap; pick folders that are not inside each other"},
      {"cannot be created", {{"X", t + "/file/x"}}, "X: create " + t + "/file/x: Not a directory"},
      {"first failure wins", {{"a/", t + "/a"}, {"B", "rel"}}, R"("a/" is not a valid folder name)"},
  };
  // The cases cover names (blank after trimming, path separators, a quote, a name that is always
  // ignored), paths (relative or empty), names equal when case is ignored (non-ASCII letters
  // included), nesting in either direction after cleaning, "/" holding every folder, and a failed
  // creation; only the first failure is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkFolders(c.folders);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Names are trimmed, and paths lose trailing slashes, "." and "..". Missing directories are
// created along with all their parents, and folders that already exist keep their contents.
TEST(CheckFolders, AcceptsTrimmedCleanedFoldersAndCreatesThem) {
  TempDir tmp;
  const std::string t = tmp.path();
  tmp.write("have/file.txt", "kept");
  auto got = checkFolders({
      {"  Documents ", t + "/new/deep/docs/"},
      {"Have", t + "/have"},
      {"Sibling", t + "/./new/deep/docs2"},  // a name that starts like another is not inside it
      {"Pictures", t + "/x/../pics"},
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<Folder> want = {
      {"Documents", t + "/new/deep/docs"},
      {"Have", t + "/have"},
      {"Sibling", t + "/new/deep/docs2"},
      {"Pictures", t + "/pics"},
  };
  // The result keeps the order of the input.
  EXPECT_EQ(*got, want);
  for (const auto& f : want) EXPECT_TRUE(fs::is_directory(f.Path)) << f.Path;
  // Paths are cleaned before anything is created, so the x in x/../pics is never made on disk.
  EXPECT_FALSE(fs::exists(t + "/x"));
  EXPECT_EQ(tmp.read("have/file.txt"), "kept");

  // An empty list is valid and gives an empty result.
  auto none = checkFolders({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Folders are handled one at a time. The third is created before its name is found to clash,
// ignoring case, with the first, and the fourth is never reached. Directories already created are
// not removed.
TEST(CheckFolders, StopsAtTheFirstFailureButKeepsFoldersAlreadyCreated) {
  TempDir tmp;
  const std::string t = tmp.path();
  auto got = checkFolders({{"A", t + "/a"}, {"B", t + "/b"}, {"a", t + "/c"}, {"D", t + "/d"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "two folders are named a");
  EXPECT_TRUE(fs::is_directory(t + "/a"));
  EXPECT_TRUE(fs::is_directory(t + "/b"));
  EXPECT_TRUE(fs::is_directory(t + "/c"));  // created before its name was compared
  EXPECT_FALSE(fs::exists(t + "/d"));
}

// Paths that clean to "/" move to the end in their original order, and the rest keep theirs. Paths
// come back exactly as given, so "//" and "/c/.." are not cleaned.
TEST(SyncOrder, PutsWholeDisksLastAndKeepsTheRest) {
  std::vector<Folder> in = {{"Disk", "/"}, {"B", "/b"}, {"Root2", "//"}, {"A", "/a"}, {"C", "/c/.."}};
  std::vector<Folder> want = {{"B", "/b"}, {"A", "/a"}, {"Disk", "/"}, {"Root2", "//"}, {"C", "/c/.."}};
  EXPECT_EQ(syncOrder(in), want);
  EXPECT_EQ(syncOrder({}), std::vector<Folder>{});
}

// cleanPath works on text only: it drops repeated and trailing slashes and ".", and ".." removes
// the component before it. A ".." above "/" is dropped, but one at the front of a relative path is
// kept, and an empty path becomes ".".
TEST(Paths, CleanIsDiskAndWithin) {
  struct Clean {
    std::string in, want;
  } cleans[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  struct Disk {
    std::string path;
    bool want;
  } disks[] = {{"/", true}, {"/./", true}, {"/a/..", true}, {"/a", false}, {".", false}, {"a", false}};
  // isDisk is true only for a path that cleans to "/".
  for (const auto& d : disks) EXPECT_EQ(isDisk(d.path), d.want) << d.path;

  struct Within {
    std::string parent, child;
    bool want;
  } withins[] = {
      {"/a", "/a", true},   {"/a", "/a/", true},       {"/a", "/a/b/c", true},    {"/a/b", "/a", false},
      {"/a", "/ab", false}, {"/a", "/b/../a/x", true}, {"/", "/x", true},         {"/A", "/a/x", false},
      {"/a", "a/x", false}, {"a", "/a/x", false},      {"a", "a/x", true},        {".", "x", true},
      {".", "../x", false}, {"..", "../x", true},      {"/a/x/..", "/a/y", true},
  };
  // within compares cleaned paths whole component by component, with case counting: "/a" holds
  // "/a/b/c" but not "/ab". An absolute path and a relative one never hold each other, and "."
  // holds any relative path that does not start with "..".
  for (const auto& w : withins) EXPECT_EQ(within(w.parent, w.child), w.want) << w.parent << " " << w.child;
}

// Patterns are trimmed and blank ones dropped. Later duplicates that differ only in case are
// dropped, keeping the first spelling, and order is kept. A pattern containing a slash, or one
// that does not parse, such as "[abc", fails with the message shown.
TEST(CheckExcludes, TrimsDropsDuplicatesAndRefusesBadPatterns) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> want;  // nullopt: the error below
    std::string err;
  } cases[] = {
      {"trim and case duplicates", {"  *.iso ", "*.ISO", "", " \t"}, std::vector<std::string>{"*.iso"}, ""},
      {"empty list stays empty", {}, std::vector<std::string>{}, ""},
      {"order kept", {"b", "A", "node_modules", "a"}, std::vector<std::string>{"b", "A", "node_modules"}, ""},
      {"a path is refused",
       {"ok", " a/b "},
       std::nullopt,
       R"("a/b": use a file or folder name, like node_modules or *.iso)"},
      {"a bad pattern is refused", {"[abc"}, std::nullopt, R"("[abc" is not a valid pattern)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkExcludes(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Settings never edited give the default excludes; after storing, a second loadSettings must read
// the stored values back from the file.
TEST(StoreLists, ReachTheSettingsFileAndSurviveAReload) {
  TempDir tmp;
  {
    auto st = loadSettings(tmp.path());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(excludesOf((*st)->get()), defaultExcludes());
    auto folders = checkFolders({{"Docs", tmp.path() + "/docs"}});
    ASSERT_TRUE(folders.has_value());
    // Every entry is blank, so the checked list is empty.
    auto patterns = checkExcludes({" ", ""});
    ASSERT_TRUE(patterns.has_value());
    ASSERT_TRUE((*st)->update([&](Settings& s) {
      storeFolders(s, *folders);
      storeExclude(s, *patterns);
    }));
  }
  auto st = loadSettings(tmp.path());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  Settings s = (*st)->get();
  EXPECT_TRUE(s.SetupDone);
  EXPECT_EQ(s.Folders, (std::vector<Folder>{{"Docs", tmp.path() + "/docs"}}));
  ASSERT_TRUE(s.Exclude.has_value());  // an empty list, not null: the default list no longer applies
  EXPECT_TRUE(s.Exclude->empty());
  EXPECT_TRUE(excludesOf(s).empty());
  // The recorded defaults version is 2, the version at which mergeExcludeDefaults leaves a list
  // unchanged.
  EXPECT_EQ(s.ExcludeDefaults, 2);

  // An empty folder list still marks setup as done.
  Settings fresh = defaultSettings();
  storeFolders(fresh, {});
  EXPECT_TRUE(fresh.SetupDone);
  EXPECT_TRUE(fresh.Folders.empty());
}

// defaultExcludes is version 1's patterns followed by version 2's. A null list means the defaults
// apply, and it stays null. An edited list recorded at an older version gains each later default
// it lacks, compared ignoring case, and the recorded version rises to 2 but never falls.
TEST(MergeExcludeDefaults, AddsNewerDefaultsOnceToEditedLists) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::string> v1 = {"node_modules", ".git",  "__pycache__", ".venv", "tmp",
                                       "temp",         "cache", ".cache",      "logs"};
  const std::vector<std::string> v2 = {"EBWebView", "GPUCache", "Code Cache", "ShaderCache", "GrShaderCache"};
  std::vector<std::string> all = v1;
  all.insert(all.end(), v2.begin(), v2.end());
  EXPECT_EQ(defaultExcludes(), all);

  struct Case {
    const char* name;
    int version;
    List in;
    List want;
  } cases[] = {
      {"never edited stays null", 0, std::nullopt, std::nullopt},
      {"never edited at version 1 stays null", 1, std::nullopt, std::nullopt},
      {"edited at version 1 gains version 2 once, case-insensitively", 1,
       std::vector<std::string>{"foo", "gpucache"},
       std::vector<std::string>{"foo", "gpucache", "EBWebView", "Code Cache", "ShaderCache",
                                "GrShaderCache"}},
      {"edited before versions gains all", 0, std::vector<std::string>{"NODE_MODULES"},
       [&] {
         std::vector<std::string> w = {"NODE_MODULES"};
         // Starting at all.begin() + 1 skips node_modules, which is already present as
         // NODE_MODULES.
         w.insert(w.end(), all.begin() + 1, all.end());
         return w;
       }()},
      {"current version unchanged", 2, std::vector<std::string>{"a"}, std::vector<std::string>{"a"}},
      {"newer version unchanged", 3, std::vector<std::string>{}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = defaultSettings();
    s.ExcludeDefaults = c.version;
    s.Exclude = c.in;
    mergeExcludeDefaults(s);
    EXPECT_EQ(s.Exclude, c.want);
    EXPECT_EQ(s.ExcludeDefaults, std::max(c.version, 2));
    // A second merge (the next start) changes nothing, so a pattern removed later stays removed.
    Settings again = s;
    mergeExcludeDefaults(again);
    EXPECT_EQ(again, s);
  }
}

// user-dirs.dirs is read from XDG_CONFIG_HOME when that is set, otherwise from HOME/.config. $HOME
// is expanded, escaped quotes are undone and trailing slashes are cleaned.
TEST(KnownFolders, FollowTheUserDirectories) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  const std::string config = tmp.path() + "/cfg";
  tmp.write("cfg/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Schreib tisch\"\n"
            "XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"/\"\n"
            "XDG_PICTURES_DIR=\"$HOME/\"\n"
            "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
  // This second file, under HOME/.config, is read only in the cases where XDG_CONFIG_HOME is
  // unset.
  tmp.write("home/.config/user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"relative/desk\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");

  struct Case {
    const char* name;
    std::optional<std::string> configHome;
    std::string folder, want;
  } cases[] = {
      {"$HOME entry", config, "Desktop", home + "/Schreib tisch"},
      {"absolute entry with escapes", config, "Documents", "/data/My \"Docs\""},
      {"turned off: the home folder itself", config, "Pictures", ""},
      {"not a known folder", config, "Music", ""},
      {"default config folder", std::nullopt, "Pictures", home + "/Bilder"},
      {"relative entry falls back", std::nullopt, "Desktop", home + "/Desktop"},
      {"missing entry falls back", std::nullopt, "Documents", home + "/Documents"},
      {"missing file falls back", tmp.path() + "/none", "Pictures", home + "/Pictures"},
  };
  // An entry naming the home folder itself means the folder is turned off and gives "". A relative
  // or missing entry, or a missing file, falls back to HOME/<name>, and names other than Desktop,
  // Documents and Pictures give "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", home).set("XDG_CONFIG_HOME", c.configHome);
    EXPECT_EQ(knownFolder(c.folder), c.want);
  }
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  // Without HOME there is nothing to fall back to, so the result is "".
  EXPECT_EQ(knownFolder("Desktop"), "");
  EXPECT_EQ(knownFolderNames(), (std::vector<std::string>{"Desktop", "Documents", "Pictures"}));
}

// folderName uses the last component of the cleaned path, gives "Computer" for a path that cleans
// to "/", and gives "Folder" when that component would be refused as a folder name; dotted names
// such as "..." and ".hidden" are kept.
TEST(FolderName, NamesAPickedFolder) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/ann/Projects", "Projects"},
      {"/home/ann/Projects/", "Projects"},
      {"/", "Computer"},
      {"/a/..", "Computer"},
      {"/x/Desktop.ini", "Folder"},
      {"/x/my\\dir", "Folder"},
      {"/x/...", "..."},
      {"/x/.hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(folderName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tarnwell::desktop
