// The quiet-relaunch marker and the uninstall clean-up of the data folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tarnwell::syncer {
struct Folder;
}  // namespace tarnwell::syncer

namespace tarnwell::desktop {

// The marker's file name in the data folder.
inline constexpr std::string_view kRelaunchMarker = "relaunch-background";
// A marker younger than this makes the start quiet.
inline constexpr Duration kQuietRelaunchWindow = std::chrono::seconds(600);

// The time in RFC 3339 form with seconds and the zone offset of local time ("Z" for a zero
// offset), e.g. "2026-03-01T14:05:09+01:00".
std::string rfc3339Local(TimePoint t);

// Writes the marker with clock.now() as its content and its modification time, mode 0600.
// Errors are ignored. Called just before an automatic restart for an update while the window is
// hidden.
void MarkQuietRelaunch(const std::string& dir, Clock& clock = systemClock());

// If the marker exists, removes it and returns whether its modification time is less than
// kQuietRelaunchWindow before clock.now(); otherwise (also when it cannot be read) returns false.
// Called once at start; a true result makes the start behave as with --background.
bool TakeQuietRelaunch(const std::string& dir, Clock& clock = systemClock());

// True for the index databases and their companions: names matching "drive-*.db*".
bool isIndexFile(std::string_view name);

// The uninstall clean-up: loads the settings (which also writes them back) and, when that works,
// calls `unregisterRoot` for every configured folder; then deletes every file in `dir` whose name
// matches "drive-*.db*". Errors are ignored. The settings file, the log, the secrets and the
// login entry are left alone.
void Uninstall(const std::string& dir,
               const std::function<void(const syncer::Folder&)>& unregisterRoot = nullptr);

}  // namespace tarnwell::desktop
