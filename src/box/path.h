// The path rules that every store applies, the narrowing of a store to one folder, and the two
// functions that read and write a whole small file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "box/store.h"

namespace tarnwell::box {

// The error of a path that a store refuses. Tested by identity: err.is(ErrorKind::InvalidName).
inline const Error ErrInvalidName{"box: invalid name", ErrorKind::InvalidName};

// Cleans a store path: backslashes become slashes; a ".." element anywhere fails with
// ErrInvalidName (message: box: invalid name: "the path"); repeated slashes, "." elements and
// leading or trailing slashes are dropped. "", "/" and "." give "", the store's root.
Result<std::string> Clean(std::string_view path);

// The store seen through folder `dir` of `store`. `dir` is cleaned (an error is ignored); when
// it comes out empty, `store` itself is returned. Otherwise every path given to the result is
// cleaned (its error returned unchanged) and joined below `dir`, so it never reaches outside
// that folder. The result owns `store`: closing it closes `store`.
std::shared_ptr<Store> Sub(std::shared_ptr<Store> store, std::string_view dir);

// Opens `path` at offset 0, reads everything and closes the reader. Errors of opening and of
// reading are returned unchanged; a cancelled ctx ends the read with its error.
Result<std::string> ReadFile(const Context& ctx, Store& store, std::string_view path);

// Replaces `path` with `data` in one step: writes a temporary file beside it ("<path>.tmp-" and
// 12 random hexadecimal characters), then renames it over `path`. On any failure the temporary
// file is removed (best effort) and the old file stays as it was.
Result<void> WriteFile(const Context& ctx, Store& store, std::string_view path, std::string_view data);

// True when `err` or an error it wraps says that a file or folder does not exist.
inline bool IsNotExist(const Error& err) { return err.is(ErrorKind::NotExist); }

}  // namespace tarnwell::box
