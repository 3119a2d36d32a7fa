// Content objects on the drive. Every distinct content is one file, "objects/ab/cd/<hash>",
// named by the SHA-256 of its bytes; large uploads pass through "tmp/" and can be resumed;
// downloads land in a verified temporary file; objects gathered into packs ("packs/<folder>/
// <name>.idx" and ".pack") are found through the index. Paths are relative to the store of the
// product folder. This program reads packs but never writes them, and never deletes objects.
//
// Every function here is safe to call from several threads at once with the same store and
// index; transfers add their bytes to the process-wide counter `transferred`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "box/store.h"
#include "syncer/index.h"

namespace tarnwell::syncer {

// A local file changed while it was uploaded (its length or hash is not what the scan saw).
// Tested by identity: err.is(ErrorKind::FileChanged).
inline const Error ErrFileChanged{"file changed during transfer", ErrorKind::FileChanged};

// Contents up to this size are uploaded with one Overwrite, without a temporary file.
inline constexpr int64_t smallObjectMax = 1048576;
// Only streamed contents above this size look for an existing object or a partial upload.
inline constexpr int64_t resumeMin = 8388608;
// Transfers and hashing move data in pieces of this size.
inline constexpr size_t transferChunk = 1048576;

// Puts the content of the local file `path` on the drive and returns the hash of what was
// uploaded. `size` and `hash` are what the scan recorded; `hash` may be empty when unknown.
// Contents above 1 MiB are streamed through "tmp/<hash>.<device>.part" (or
// "tmp/new-<random>.<device>.part" without a hash); above 8 MiB, with a known hash, an object
// already on the drive costs one Stat and one Touch, and a part left by an earlier attempt is
// resumed. Fails with ErrFileChanged when the bytes read differ from `size` or a known hash;
// with the context's error when `ctx` ends (a part of known content is kept for a resume).
Result<std::string> upload(const Context& ctx, box::Store& store, const std::string& device,
                           const std::string& path, int64_t size, const std::string& hash);

// The path of upload for contents of at most 1 MiB: reads the file whole, checks it and writes
// the object with one Overwrite (even when it already exists).
Result<std::string> uploadSmall(const Context& ctx, box::Store& store, const std::string& path,
                                const std::string& hash, int64_t size);

// Fetches the object `hash` into a new temporary file ".tarnwell-<random>.tmp" in the local
// folder `dir` (created when missing) and returns its path; the caller moves it into place. An
// object whose length is not `size` or whose bytes do not hash to `hash` fails with "object
// <first 12 hash characters> is damaged on the box"; on every failure the temporary file is
// removed.
Result<std::string> download(const Context& ctx, box::Store& store, Index& index, const std::string& hash,
                             int64_t size, const std::string& dir);

// Reads the object `hash` from `offset` on, wherever it lies: in a pack the index knows, as a
// loose object, or in a pack found by refreshing the pack indexes when the loose object is
// missing. A missing object fails with a not-exist error (naming also a failed refresh).
Result<std::unique_ptr<box::Reader>> openObject(const Context& ctx, box::Store& store, Index& index,
                                                const std::string& hash, int64_t offset);

// Reads the object at `loc` from `offset` on; an offset beyond the object yields no bytes.
Result<std::unique_ptr<box::Reader>> openPacked(const Context& ctx, box::Store& store, const packLoc& loc,
                                                int64_t offset);

// Reads the pack indexes "packs/<folder>/<name>.idx" that the index has not seen yet and
// records their objects. One refresh runs at a time in the whole process. Indexes that cannot
// be read or parsed are reported together, one per line, after all others were read; an error
// of the index ends the refresh at once.
Result<void> refreshPacks(const Context& ctx, box::Store& store, Index& index);

// Whether the object `hash` is on the drive with `size` bytes (loose or packed). A loose object
// found has its modification time renewed.
bool onBox(const Context& ctx, box::Store& store, Index& index, const std::string& hash, int64_t size);

// `n` bytes from the cryptographic random source as 2n lower-case hexadecimal characters.
std::string randHex(size_t n);

// Wraps a reader and fails every read with the context's error once `ctx` has ended. Does not
// own the inner reader; close() closes it.
class cancelReader final : public box::Reader {
 public:
  cancelReader(const Context& ctx, box::Reader& inner) : ctx_(ctx), inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<void> close() override { return inner_.close(); }

 private:
  Context ctx_;
  box::Reader& inner_;
};

// Wraps a reader and adds the bytes of every read to `transferred`. Does not own the inner
// reader; close() closes it.
class countingReader final : public box::Reader {
 public:
  explicit countingReader(box::Reader& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<void> close() override { return inner_.close(); }

 private:
  box::Reader& inner_;
};

}  // namespace tarnwell::syncer
