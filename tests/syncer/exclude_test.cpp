/*
 * Tests the rules that decide which file and folder names the syncer leaves out. There are three
 * parts: a built-in list of names checked by both the free function Ignored and Excludes::Name,
 * user patterns matched against whole names without regard to case, and Path, which must flag a
 * path when any one of its components matches. CheckExclude is the check a pattern goes through
 * before use, and it must explain each rejection in a fixed message.
 */
#include "syncer/exclude.h"

#include <gtest/gtest.h>

namespace tarnwell::syncer {
namespace {

TEST(ExcludeTest, BuiltInNamesAreAlwaysIgnored) {
  // The list shows that the built-in names ignore case (THUMBS.DB, a.PARTIAL, Link.LNK) and that
  // some are prefix or suffix rules rather than exact names (~$, .~lock, .tarnwell-, .part,
  // .crdownload). "Icon\r" counts only with its trailing carriage return.
  const char* ignored[] = {
      "Desktop.ini",        "THUMBS.DB",
      "~$Report.docx",      "photo.JPG.part",
      ".tarnwell-3f2a.tmp", "Icon\r",
      ".DS_Store",          "$RECYCLE.BIN",
      ".~lock.a.odt#",      "x.crdownload",
      "a.PARTIAL",          "b.download",
      "Link.LNK",           "System Volume Information",
      ".Spotlight-V100",    ".fseventsd",
      ".Trashes",           ".localized",
      ".tarnwell-upload",
  };
  // Every built-in name must be rejected both by Ignored and by an Excludes holding no patterns,
  // so the two checks agree.
  for (const char* name : ignored) {
    EXPECT_TRUE(Ignored(name)) << name;
    EXPECT_TRUE(Excludes().Name(name)) << name;
  }
  // Near misses that must be kept: the bare word without its marker, a known suffix that is not at
  // the end (my.tmp.txt, desktop.ini.txt), a prefix that is not at the start (a~$b) and tarnwell-x
  // without the leading dot.
  const char* kept[] = {"Icon",       "report.docx",     "part", "tmp",
                        "my.tmp.txt", "desktop.ini.txt", "a~$b", "tarnwell-x"};
  for (const char* name : kept) {
    EXPECT_FALSE(Ignored(name)) << name;
    EXPECT_FALSE(Excludes().Name(name)) << name;
  }
}

TEST(ExcludeTest, PatternsMatchWholeNamesIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // In these glob patterns, * spans any run of characters, and ? matches one character counted in
  // UTF-8, so the two-byte é matches. Brackets take ranges and negate with either ! or ^, and a
  // backslash escapes the next character. Case folding also covers non-ASCII letters (ÉTÉ against
  // été). The pattern must cover the whole name, so Disk.ISO.bak fails *.iso.
  const Case cases[] = {
      {"node_modules", "Node_Modules", true},
      {"node_modules", "node_modules2", false},
      {"*.iso", "Disk.ISO", true},
      {"*.iso", "Disk.ISO.bak", false},
      {"*", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"[abc]x", "Bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[A-Z]*", "zebra", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"[\\]]", "]", true},
      {"ÉTÉ*", "été 2024", true},
      {"[", "[", false},      // malformed: matches nothing
      {"a\\", "a\\", false},  // malformed
      {"[]", "]", false},     // malformed
      {"[a-]", "a", false},   // malformed
  };
  // Each case builds an Excludes from that one pattern alone, and none of the names is built-in,
  // so the answer comes from the pattern only.
  for (const auto& c : cases) {
    EXPECT_EQ(Excludes({c.pattern}).Name(c.name), c.want) << c.pattern << " vs " << c.name;
  }
  // A malformed pattern does not spoil the others.
  EXPECT_TRUE(Excludes({"[", "*.iso"}).Name("x.iso"));
}

TEST(ExcludeTest, PathLooksAtEveryComponent) {
  // A match on any component excludes the whole path, as with a node_modules folder in the middle.
  // disk.iso.txt is kept because *.iso must match a whole component.
  Excludes ex({"node_modules", "*.iso"});
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"src/Node_Modules/lib/index.js", true},
      {"node_modules", true},
      {"images/Disk.ISO", true},
      {"images/disk.iso.txt", false},
      {"docs/Desktop.ini", true},  // built-in names count once there are patterns
      {"docs/~$Report.docx", true},
      {"docs/report.docx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ex.Path(c.path), c.want) << c.path;

  // With no patterns nothing is excluded by path, not even a built-in name; the name test still
  // leaves the built-in names out.
  Excludes none;
  EXPECT_FALSE(none.Path("docs/Desktop.ini"));
  EXPECT_FALSE(none.Path("src/node_modules/x.js"));
  EXPECT_TRUE(none.Name("Desktop.ini"));
}

TEST(ExcludeTest, CheckExcludeExplainsWhatIsWrong) {
  struct Case {
    const char* pattern;
    const char* want;  // empty: accepted
  };
  // A slash, a backslash or an empty string gets the "use a file or folder name" message. An
  // unclosed bracket, a range with no end or an empty bracket gets "is not a valid pattern". The
  // pattern is quoted in the message with its backslashes and quotes escaped, so a\b shows as
  // "a\\b".
  const Case cases[] = {
      {"node_modules", ""},
      {"*.iso", ""},
      {"[a-z]*.tmp", ""},
      {"a/b", "\"a/b\": use a file or folder name, like node_modules or *.iso"},
      {"", "\"\": use a file or folder name, like node_modules or *.iso"},
      {"a\\b", "\"a\\\\b\": use a file or folder name, like node_modules or *.iso"},
      {"[", "\"[\" is not a valid pattern"},
      {"[a-", "\"[a-\" is not a valid pattern"},
      {"x[]", "\"x[]\" is not a valid pattern"},
      {"say \"hi\"[", "\"say \\\"hi\\\"[\" is not a valid pattern"},
  };
  for (const auto& c : cases) {
    auto r = CheckExclude(c.pattern);
    // An empty want string marks a pattern that must be accepted. In the other branch ASSERT_FALSE
    // leaves the test before error() is read on a success.
    if (*c.want == 0) {
      EXPECT_TRUE(r) << c.pattern << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarnwell::syncer
