/*
 * Builds simulated computers for the convergence tests. Each Computer runs a sync Engine over its
 * own folder and index, while a Drive gives them all one directory-backed store. Depending on the
 * journals flag, the computers either share the Drive's test coordinator or each get their own
 * journal on that store. Tests write, remove and read files relative to the "Docs" folder, call
 * sync(), and compare files() across computers. nextPastTime hands out distinct past timestamps to
 * every computer.
 */
#include "support/computers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "syncer/journal.h"

namespace tarnwell {

namespace fs = std::filesystem;

// Returns file times in nanoseconds from one counter shared by every Computer. It starts a day
// before the first call and steps one second per call, with 123456789 ns added so each time has a
// sub-second part; from a start S it gives S+123456789, then S+1123456789.
int64_t nextPastTime() {
  static std::atomic<int64_t> next{
      (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
           .count() -
       86400) *
      1'000'000'000};
  return next.fetch_add(1'000'000'000) + 123'456'789;
}

Computer::Computer(const std::string& name, const std::string& dir, const std::string& dbPath,
                   std::shared_ptr<box::Store> store, const CoordFor& coord, std::vector<std::string> exclude)
    : name(name), dir(dir), index(syncer::OpenIndex(dbPath).value()) {
  fs::create_directories(dir);
  syncer::Options o;
  o.Device = name;
  o.DeviceName = name;
  o.Store = std::move(store);
  // The coordinator is built from this computer's index, so a journal coordinator works on the
  // same index as the engine.
  o.Coord = coord(index);
  o.Index = index;
  o.Folders = {{"Docs", dir}};
  o.Exclude = std::move(exclude);
  o.Workers = 8;
  o.clock = &clock;
  // The lock keeps concurrent log lines whole and lets logs() read while the engine is running.
  o.Log = std::make_shared<Logger>([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    logs_ += line;
  });
  engine = std::make_shared<syncer::Engine>(std::move(o));
}

Result<void> Computer::sync() { return engine->SyncOnce(Context()); }

namespace {
void writeAt(const std::string& full, const std::string& data, int64_t mtime) {
  fs::create_directories(fs::path(full).parent_path());
  {
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // Zero keeps the time the write left behind; otherwise both access and modification time become
  // mtime, split into seconds and nanoseconds.
  if (mtime != 0) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = mtime / 1'000'000'000;
    t[0].tv_nsec = t[1].tv_nsec = mtime % 1'000'000'000;
    ::utimensat(AT_FDCWD, full.c_str(), t, 0);
  }
}
}  // namespace

void Computer::write(const std::string& rel, const std::string& data) {
  writeAt(dir + "/" + rel, data, nextPastTime());
}
void Computer::writeNow(const std::string& rel, const std::string& data) {
  writeAt(dir + "/" + rel, data, 0);
}

std::string Computer::read(const std::string& rel) const {
  std::ifstream f(dir + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Computer::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status counts a dangling link as present, and any error reads as absent.
  return fs::symlink_status(dir + "/" + rel, ec).type() != fs::file_type::not_found;
}

void Computer::remove(const std::string& rel) { fs::remove(dir + "/" + rel); }

std::map<std::string, std::string> Computer::files() const {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = read(rel);
  }
  return out;
}

std::string Computer::logs() {
  std::lock_guard lock(logMu_);
  return logs_;
}

Drive::Drive(bool journals) : journals(journals) {
  fs::create_directories(boxPath());
  store = std::make_shared<box::DirStore>(boxPath());
  coord = std::make_shared<TestCoordinator>();
}

std::unique_ptr<Computer> Drive::computer(const std::string& name, std::vector<std::string> exclude) {
  Computer::CoordFor coordFor =
      [this, name](std::shared_ptr<syncer::Index> idx) -> std::shared_ptr<proto::Coordinator> {
    // Without journals every computer shares the Drive's one coordinator; with them each gets its
    // own journal on the shared store, using its name as both device id and name.
    if (!journals) return coord;
    return syncer::NewJournal(store, std::move(idx), name, name, "Windows");
  };
  return std::make_unique<Computer>(name, tmp.path() + "/" + name + "/Docs", tmp.path() + "/" + name + ".db",
                                    store, coordFor, std::move(exclude));
}

size_t Drive::changeCount() {
  if (!journals) return coord->commits().size();
  size_t n = 0;
  std::error_code ec;
  // Counts the journal files under meta/journal; the error_code form yields 0 while that folder
  // does not exist yet.
  for (auto it = fs::recursive_directory_iterator(boxPath() + "/meta/journal", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

}  // namespace tarnwell
