/*
 * Keeps one TreeWatch per synced folder and decides, for each path a reading thread reports,
 * whether it counts as a change. set() and close() replace or empty the list under setMu_. skip()
 * copies exclude_ under mu_ and then matches without the lock, and setExclude builds the new
 * Excludes before taking it, so reading threads never wait on pattern parsing.
 */
#include "desktop/watcher.h"

#include <utility>

namespace tarnwell::desktop {

Watcher::Watcher(const Context& ctx, std::shared_ptr<Logger> log, Kick kick, std::vector<std::string> exclude)
    : ctx_(ctx),
      log_(log ? std::move(log) : defaultLogger()),
      kick_(std::move(kick)),
      exclude_(std::move(exclude)) {}

Watcher::~Watcher() { close(); }

void Watcher::set(const std::vector<Folder>& folders) {
  std::lock_guard set(setMu_);
  // Clearing before opening means old and new watches never overlap.
  watches_.clear();  // stops and joins every reading thread
  for (const Folder& f : folders) {
    auto w = openTree(f);
    if (!w) {
      log_->warn("watch folder", {{"path", f.Path}, {"err", w.error()}});
      continue;
    }
    watches_.push_back(std::move(*w));
  }
}

void Watcher::close() {
  std::lock_guard set(setMu_);
  watches_.clear();
}

void Watcher::setExclude(const std::vector<std::string>& patterns) {
  syncer::Excludes e(patterns);
  std::lock_guard lock(mu_);
  exclude_ = std::move(e);
}

bool Watcher::skip(std::string_view path) const {
  syncer::Excludes e;
  {
    std::lock_guard lock(mu_);
    e = exclude_;
  }
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    // Splitting "a//b\c" checks "a", "b" and "c"; the empty piece between the slashes is never
    // passed to Name.
    if (end > i && e.Name(path.substr(i, end - i))) return true;
    i = end + 1;
  }
  return false;
}

}  // namespace tarnwell::desktop
