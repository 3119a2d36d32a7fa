#include "syncer/localfile.h"

#include <vector>

#include "base/sha256.h"

namespace tarnwell::syncer {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

// Length in UTF-16 units of a UTF-8 text, as Windows counts path lengths.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte or an ASCII byte starts a character
    if (c >= 0xF0) ++n;           // four-byte sequences need a surrogate pair
  }
  return n;
}

// Length of the volume part of a Windows path: "C:" or "\\server\share"; 0 when none.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() < 5 || !isSlash(p[0]) || !isSlash(p[1]) || isSlash(p[2])) return 0;
  size_t i = 3;
  while (i < p.size() && !isSlash(p[i])) ++i;  // server
  if (i + 1 >= p.size() || isSlash(p[i + 1])) return 0;
  ++i;
  while (i < p.size() && !isSlash(p[i])) ++i;  // share
  return i;
}

bool isAbsWindows(std::string_view p) {
  size_t v = volumeLength(p);
  if (v == 0) return false;
  if (v > 2) return true;  // a network path is always absolute
  return p.size() > 2 && isSlash(p[2]);
}

// A rooted Windows path cleaned: separators as backslashes, no doubled separators, no "."
// components, ".." resolved without climbing above the root, no trailing separator.
std::string cleanWindows(std::string_view p) {
  size_t v = volumeLength(p);
  std::string out(p.substr(0, v));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string_view> parts;
  size_t i = v;
  while (i < p.size()) {
    size_t j = i;
    while (j < p.size() && !isSlash(p[j])) ++j;
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return out + "\\";
  for (auto part : parts) {
    out += '\\';
    out += part;
  }
  return out;
}

}  // namespace

std::string longPath(std::string_view path) {
  if (utf16Length(path) <= 247 || path.starts_with("\\\\?\\") || !isAbsWindows(path))
    return std::string(path);
  std::string clean = cleanWindows(path);
  if (clean.starts_with("\\")) return "\\\\?\\UNC\\" + clean.substr(2);
  return "\\\\?\\" + clean;
}

std::pair<std::string, std::string> filepathSplit(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

Result<std::string> readShared(const std::string& path) {
  auto f = TRY(openShared(path));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    size_t n = TRY(f.read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<fileHash> hashFile(const Context& ctx, const std::string& path) {
  auto f = TRY(openShared(path));
  std::vector<char> buf(256 * 1024);
  Sha256 sha;
  fileHash out;
  while (true) {
    TRY(ctx.check());
    size_t n = TRY(f.read(buf));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
    out.bytes += static_cast<int64_t>(n);
  }
  out.hash = sha.hexFinal();
  return out;
}

bool inUseCode(int windowsCode) { return windowsCode == 32 || windowsCode == 33; }

bool blockedCode(int windowsCode) { return windowsCode == 225 || windowsCode == 226 || windowsCode == 383; }

}  // namespace tarnwell::syncer
