// Several computers syncing one drive in one process: each has its own folder, index and engine;
// they share one local-folder store as the box and one test coordinator.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "box/dirstore.h"
#include "support/tempdir.h"
#include "support/testcoord.h"
#include "syncer/engine.h"

namespace tarnwell {

class Computer {
 public:
  using CoordFor = std::function<std::shared_ptr<proto::Coordinator>(std::shared_ptr<syncer::Index>)>;
  Computer(const std::string& name, const std::string& dir, const std::string& dbPath,
           std::shared_ptr<box::Store> store, const CoordFor& coord, std::vector<std::string> exclude = {});

  // One sync run.
  Result<void> sync();
  syncer::Status status() { return engine->Status(); }

  // Files, by path relative to the synced folder. Written files get a modification time in
  // the past (each write a later one), so the scan never takes them for files being written.
  void write(const std::string& rel, const std::string& data);
  // Writes with the modification time "now" (a file still being written).
  void writeNow(const std::string& rel, const std::string& data);
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  void remove(const std::string& rel);
  // Every regular file below the folder, relative path → content.
  std::map<std::string, std::string> files() const;
  std::string logs();

  const std::string name;
  const std::string dir;  // the synced folder ("Docs" on the drive)
  FakeClock clock;
  std::shared_ptr<syncer::Index> index;
  std::shared_ptr<syncer::Engine> engine;

 private:
  std::mutex logMu_;
  std::string logs_;  // guarded by logMu_
};

class Drive {
 public:
  // With `journals`, every computer coordinates through its own box journal instead of the
  // shared test coordinator.
  explicit Drive(bool journals = false);
  std::unique_ptr<Computer> computer(const std::string& name, std::vector<std::string> exclude = {});
  std::string boxPath() const { return tmp.path() + "/box"; }

  TempDir tmp;
  std::shared_ptr<box::DirStore> store;
  std::shared_ptr<TestCoordinator> coord;
  const bool journals;

  // A number that grows with every accepted change: commit calls of the test coordinator, or
  // batch files of the journals.
  size_t changeCount();
};

// A modification time in the past, later on every call (Unix ns).
int64_t nextPastTime();

}  // namespace tarnwell
