/*
 * Decides which file and folder names are left out of syncing: a fixed list of system, lock and
 * temporary names, plus user glob patterns that are compiled once. Text is lower-cased and decoded
 * into code points; bytes that are not UTF-8 are mapped above the Unicode range, so they still
 * compare byte for byte. compile turns a pattern into tokens, and match walks those tokens over a
 * name, backtracking to the last star. Excludes keeps the raw and the compiled patterns in one
 * shared const block, and Path applies Name to every slash-separated component.
 */
#include "syncer/exclude.h"

#include <utf8proc.h>

#include <array>
#include <optional>

namespace tarnwell::syncer {

namespace {

using namespace std::string_view_literals;

// Entries must stay lower case, because ignoredLower compares them only against names already
// passed through lowerText.
constexpr std::array kIgnoredNames = {
    "icon\r"sv,     ".trashes"sv,    ".ds_store"sv,    "thumbs.db"sv,       ".fseventsd"sv,
    ".localized"sv, "desktop.ini"sv, "$recycle.bin"sv, ".spotlight-v100"sv, "system volume information"sv,
};
// Tested with starts_with, so a name equal to a prefix is also ignored.
constexpr std::array kIgnoredPrefixes = {"~$"sv, ".~lock."sv, ".tarnwell-"sv};
// Tested with ends_with, so ".tmp" alone and "a.tmp" are both ignored.
constexpr std::array kIgnoredSuffixes = {".tmp"sv,     ".crdownload"sv, ".part"sv,
                                         ".partial"sv, ".download"sv,   ".lnk"sv};

// Code points of a text; a byte that is not UTF-8 becomes a value above Unicode that equals
// only the same byte.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    // ASCII bytes are taken directly without calling the library; utf8proc_iterate returns the
    // number of bytes consumed, or a negative value for bad input.
    utf8proc_ssize_t n = *p < 0x80 ? (cp = *p, 1) : utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // For example, a stray byte 0xFF becomes 0x1100FF, and lowerText turns it back into the same
      // byte.
      cp = 0x110000 + *p;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

// One element of a compiled pattern.
struct token {
  // A Star token never holds a character; match handles it, not matchOne.
  enum Kind { Literal, One, Star, Class } kind;
  char32_t ch = 0;                                    // Literal
  bool negated = false;                               // Class
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
};

// Reads one class character at s[i] (a backslash takes the next one literally).
std::optional<char32_t> classChar(const std::u32string& s, size_t& i) {
  if (i >= s.size()) return std::nullopt;
  char32_t c = s[i];
  // An unescaped '-' or ']' cannot start a class member, so "[]" and "[-a]" fail to compile; a
  // backslash admits them.
  if (c == U'-' || c == U']') return std::nullopt;
  if (c == U'\\') {
    if (++i >= s.size()) return std::nullopt;
    c = s[i];
  }
  ++i;
  return c;
}

// Compiles a lower-cased pattern; nullopt when it is not well formed.
std::optional<std::vector<token>> compile(std::string_view pattern) {
  std::u32string p = codePoints(pattern);
  std::vector<token> out;
  for (size_t i = 0; i < p.size();) {
    char32_t c = p[i];
    if (c == U'*') {
      // Consecutive stars collapse into one, so "a**b" compiles the same as "a*b".
      if (out.empty() || out.back().kind != token::Star) out.push_back({token::Star});
      ++i;
    } else if (c == U'?') {
      out.push_back({token::One});
      ++i;
    } else if (c == U'\\') {
      // A trailing lone backslash makes the pattern malformed.
      if (i + 1 >= p.size()) return std::nullopt;
      out.push_back({token::Literal, p[i + 1]});
      i += 2;
    } else if (c == U'[') {
      token t{token::Class};
      ++i;
      if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
        t.negated = true;
        ++i;
      }
      // At least one member is required. A reversed range such as "[z-a]" is kept and matches
      // nothing, because no c satisfies lo <= c <= hi.
      do {
        auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < p.size() && p[i] == U'-') {
          ++i;
          auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      } while (i < p.size() && p[i] != U']');
      // Reaching the end without ']' fails the whole pattern.
      if (i >= p.size()) return std::nullopt;  // no closing bracket
      ++i;
      out.push_back(std::move(t));
    } else {
      out.push_back({token::Literal, c});
      ++i;
    }
  }
  return out;
}

bool matchOne(const token& t, char32_t c) {
  switch (t.kind) {
    case token::Literal:
      return t.ch == c;
    case token::One:
      return true;
    case token::Class: {
      bool in = false;
      // The character is inside the class if any range holds it; XOR with negated inverts that for
      // "[!...]".
      for (auto [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
      return in != t.negated;
    }
    case token::Star:
      break;
  }
  return false;
}

// Whole-name match with backtracking to the last star.
bool match(const std::vector<token>& pat, const std::u32string& name) {
  // Only the most recent star is remembered, which is enough for whole-name globbing. Example:
  // "*.iso" against "a.iso": the star is recorded at n=0, '.' fails on 'a', the star absorbs 'a',
  // and ".iso" then matches.
  size_t p = 0, n = 0;
  size_t starP = std::u32string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p].kind == token::Star) {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && matchOne(pat[p], name[n])) {
      ++p;
      ++n;
    } else if (starP != std::u32string::npos) {
      p = starP + 1;
      // Backtracking: the star swallows one more name character and the pattern restarts just
      // after it.
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p].kind == token::Star) ++p;
  return p == pat.size();
}

}  // namespace

// Fast path lowers ASCII in place. At the first byte >= 0x80 it stops, discards the partly lowered
// copy and rebuilds from s code point by code point.
std::string lowerText(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  out.clear();
  for (char32_t cp : codePoints(s)) {
    // Restores an invalid byte unchanged.
    if (cp >= 0x110000) {
      out.push_back(static_cast<char>(cp - 0x110000));
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lower-case form may encode to a different number of bytes than the original.
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Ignored for a name already in lower case.
bool ignoredLower(std::string_view n) {
  for (auto x : kIgnoredNames) {
    if (n == x) return true;
  }
  for (auto x : kIgnoredPrefixes) {
    if (n.starts_with(x)) return true;
  }
  for (auto x : kIgnoredSuffixes) {
    if (n.ends_with(x)) return true;
  }
  return false;
}

}  // namespace

bool Ignored(std::string_view name) { return ignoredLower(lowerText(name)); }

struct Excludes::compiled {
  std::vector<std::string> patterns;
  std::vector<std::vector<token>> valid;  // the well-formed patterns, lower-cased
};

Excludes::Excludes() : Excludes(std::vector<std::string>{}) {}

// Malformed patterns are left out of valid but stay in patterns, so patterns() returns the user's
// list and empty() counts them too.
Excludes::Excludes(std::vector<std::string> patterns) {
  auto c = std::make_shared<compiled>();
  for (const auto& p : patterns) {
    if (auto t = compile(lowerText(p))) c->valid.push_back(std::move(*t));
  }
  c->patterns = std::move(patterns);
  c_ = std::move(c);
}

const std::vector<std::string>& Excludes::patterns() const { return c_->patterns; }

bool Excludes::Name(std::string_view name) const {
  std::string lower = lowerText(name);
  // Built-in names are checked first and apply even with no patterns.
  if (ignoredLower(lower)) return true;
  // Skips decoding when there is nothing to match against.
  if (c_->valid.empty()) return false;
  std::u32string points = codePoints(lower);
  for (const auto& p : c_->valid) {
    if (match(p, points)) return true;
  }
  return false;
}

bool Excludes::Path(std::string_view path) const {
  // empty() looks at the raw patterns, so when only malformed patterns exist, built-in names still
  // exclude by path.
  if (empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When slash is npos, slash - start wraps, and substr takes the rest. "a/b/c" tests "a", "b",
    // "c"; "a//b" also tests an empty name.
    if (Name(path.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Result<void> CheckExclude(std::string_view pattern) {
  // Patterns are single names only, so any separator is rejected before compilation is tried.
  if (pattern.empty() || pattern.find_first_of("/\\") != std::string_view::npos) {
    return fail(quote(pattern) + ": use a file or folder name, like node_modules or *.iso");
  }
  if (!compile(lowerText(pattern))) return fail(quote(pattern) + " is not a valid pattern");
  return {};
}

}  // namespace tarnwell::syncer
