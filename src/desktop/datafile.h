// Small files of the data folder (settings, secrets, markers): whole-file reads and atomic
// replacement.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tarnwell::desktop {

// The whole content of a file. A missing file is an error with the identity NotExist.
Result<std::string> readWholeFile(const std::string& path);

// Replaces `path` atomically: writes `data` to `path` + ".tmp" (created or truncated, then given
// `mode`), flushes it to disk and renames it over `path`. On failure `path` stays as it was; a
// temporary file left by an earlier crash is simply overwritten.
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its missing parents with `mode`. An existing folder is left as it is.
Result<void> makeDirs(const std::string& path, mode_t mode);

}  // namespace tarnwell::desktop
