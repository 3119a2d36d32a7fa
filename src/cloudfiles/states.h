// File states, free space and OneDrive discovery: the small layer over the file system that the
// engine needs on every scan. It reads the cloud state of a file from its attribute word, tells
// whether an entry is to be treated as a file, asks the provider that owns a file to free its
// local copy, reports the free space of a disk and finds the user's OneDrive folders.
//
// On this platform the attribute word of a file lives in the extended attribute
// "user.tarnwell.attrs" as decimal text, written by the cloud-files layer or by a user's pin
// request; a file without it is a plain local file. Reading it costs a system call, so a stat
// reads it only where it can matter (see Lstat).
//
// Every operation here holds no state and may be called from any thread at any time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwell::cloudfiles {

// Bits of the attribute word, with the values the Windows file attributes have.
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;

// The extended attribute that holds the attribute word (decimal text).
inline constexpr const char* kAttrsAttribute = "user.tarnwell.attrs";
// The extended attribute that holds a placeholder's identity (its raw bytes).
inline constexpr const char* kIdentityAttribute = "user.tarnwell.identity";

// The cloud state of one file as read from its attribute word.
struct State {
  bool Placeholder = false;  // a placeholder of some provider (FILE_ATTRIBUTE_REPARSE_POINT)
  bool OnlineOnly = false;   // its content is not on the disk (either RECALL attribute)
  bool Pinned = false;       // the user asked to keep it on this device
  bool Unpinned = false;     // the user asked to free the space it takes
  bool operator==(const State&) const = default;
};

// What a directory entry is.
enum class FileType { Regular, Directory, Symlink, Device, Pipe, Socket, Irregular };

// What a directory listing or a stat tells about one entry.
struct FileInfo {
  FileType type = FileType::Regular;
  int64_t size = 0;    // bytes
  int64_t mtime = 0;   // modification time, Unix nanoseconds
  int64_t blocks = 0;  // 512-byte blocks allocated on the disk
  // The attribute word, when it was read and present. Without it the entry is a plain local
  // file.
  std::optional<uint32_t> attrs;
};

// The information of a stat record (type, size, modification time, allocated blocks); the
// attribute word is left unread.
FileInfo infoFromStat(const struct stat& st);

// Whether the attribute word of a file with this information is worth reading when the caller
// does not need the state of every file: only a regular file with no allocated blocks (a sparse
// placeholder) can be online only.
bool mayBeOnlineOnly(const FileInfo& info);

// Reads the attribute word of the file at `path` into `info` when `withAttrs` is set or
// mayBeOnlineOnly is true; a failure to read it counts as no attribute word.
void readAttrsWhereNeeded(const std::string& path, bool withAttrs, FileInfo& info);

// Stats `path` without following a symbolic link. The attribute word is read when `withAttrs`
// is set, or when mayBeOnlineOnly is true. A failure to read the attribute word counts as no
// attribute word. Fails with the stat's error ("lstat <path>: ...", NotExist when missing).
Result<FileInfo> Lstat(const std::string& path, bool withAttrs);

// The attribute word of a file: nullopt when it has none (or the file system keeps no extended
// attributes). Fails with the operating system's error.
Result<std::optional<uint32_t>> ReadAttrs(const std::string& path);
// Writes the attribute word of a file. Fails with the operating system's error.
Result<void> WriteAttrs(const std::string& path, uint32_t word);

// The state that the attribute word of `info` describes; all false without an attribute word.
State StateOf(const FileInfo& info);
// The OnlineOnly field of StateOf alone.
bool OnlineOnly(const FileInfo& info);

// True for a regular file, and for an irregular entry (another provider's placeholder) whose
// attribute word has FILE_ATTRIBUTE_REPARSE_POINT and not FILE_ATTRIBUTE_DIRECTORY. False for
// directories, symbolic links, devices, pipes and sockets.
bool FileLike(const FileInfo& info);

// Asks the provider that owns the file to free its local copy: clears the pinned bit and sets
// the unpinned bit of its attribute word. Does not wait for the space to be freed. Fails with
// the operating system's error of reading or writing the word.
Result<void> FreeUp(const std::string& path);

// The number of bytes free for the calling user on the disk that holds `path`. Fails with the
// operating system's error.
Result<uint64_t> DiskFree(const std::string& path);

// The user's OneDrive folders, from the environment variables "OneDrive", "OneDriveConsumer"
// and "OneDriveCommercial" in this order: each cleaned, kept when it exists and is a directory
// and no folder kept before equals it ignoring case. Never fails; may be empty.
std::vector<std::string> OneDriveFolders();

}  // namespace tarnwell::cloudfiles
