// Rescan of an unchanged tree: builds a tree of files (100,000 by default) in a temporary
// folder, records their rows in a real index, then times the scan against
// `find DIR -printf '%s %T@\n'` over the same warm tree, and checks that the scan read no file
// content (the process's read-byte count stays put and no file is hashed).
//
// Usage: bench_scan [files]
#include "syncer/scan.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloudfiles/states.h"
#include "syncer/index.h"

using namespace tarnwell;
using namespace tarnwell::syncer;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes this process has read through read() and friends.
long long readBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  std::string tmpl = (fs::temp_directory_path() / "tarnwell-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string base = tmpl, tree = base + "/tree";

  // 10 top folders, 100 folders in each, files spread evenly (100 each for 100,000 files).
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> rels;
  rels.reserve(files);
  for (int i = 0; i < files; ++i) {
    int folder = i % 1000;
    rels.push_back("top" + std::to_string(folder / 100) + "/sub" + std::to_string(folder % 100) + "/file" +
                   std::to_string(i) + ".txt");
  }
  for (const auto& rel : rels) {
    fs::path p = fs::path(tree) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of " << rel << "\n";
  }
  std::printf("tree: %d files written in %.1f s\n", files, seconds(std::chrono::steady_clock::now() - t0));

  // Their rows, as a first scan and its folder sync would have left them (written in one
  // transaction here; the index writes one row per statement).
  t0 = std::chrono::steady_clock::now();
  const std::string dbPath = base + "/drive-000000000000.db";
  if (auto index = OpenIndex(dbPath); !index) {
    std::fprintf(stderr, "index: %s\n", index.error().message().c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO local (root, path, size, mtime, hash) VALUES ('Bench', ?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "rows: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const std::string hash(64, 'a');
  for (const auto& rel : rels) {
    auto info = cloudfiles::Lstat(tree + "/" + rel, false).value();
    sqlite3_bind_text(insert, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, info.size);
    sqlite3_bind_int64(insert, 3, info.mtime);
    sqlite3_bind_text(insert, 4, hash.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "rows: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto index = OpenIndex(dbPath);
  if (!index) return 1;
  std::printf("rows: %d written in %.1f s\n", files, seconds(std::chrono::steady_clock::now() - t0));

  int forced = 0, ticks = 0;
  scanCallbacks cb;
  cb.isKnown = [](const std::string&) { return true; };  // any cache miss would be hashed
  cb.tick = [&](const std::string&, bool force) {
    ++ticks;
    forced += force;
  };
  std::string cmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;  // warms the tree

  // The three are timed in turns, so that a burst of load elsewhere hits them alike.
  const int runs = 5;
  size_t recorded = 0;
  long long read = 0;
  int scanTicks = 0, scanForced = 0;
  const auto rows = (*index)->locals("Bench").value();
  double find = 1e9, scanOnly = 1e9, withRows = 1e9;
  for (int i = 0; i < runs; ++i) {
    find = std::min(find, timed([&] { (void)std::system(cmd.c_str()); }));
    scanOnly = std::min(scanOnly, timed([&] {
                          ticks = forced = 0;
                          long long before = readBytes();
                          auto r = scan(Context(), tree, rows, Excludes(), false, cb);
                          read = readBytes() - before;
                          recorded = r ? r->files.size() : 0;
                          scanTicks = ticks;
                          scanForced = forced;
                        }));
    withRows = std::min(withRows, timed([&] {
                          auto locals = (*index)->locals("Bench").value();
                          (void)scan(Context(), tree, locals, Excludes(), false, cb);
                        }));
  }

  std::printf("find -printf:           %.3f s (best of %d)\n", find, runs);
  std::printf("scan:                   %.3f s (best of %d), %.2f x find\n", scanOnly, runs, scanOnly / find);
  std::printf("index rows + scan:      %.3f s (best of %d), %.2f x find\n", withRows, runs, withRows / find);
  std::printf("files recorded:         %zu of %d; ticks %d, files hashed %d\n", recorded, files, scanTicks,
              scanForced);
  std::printf("bytes read during scan: %lld (the read-byte count includes one read of /proc/self/io)\n",
              read);
  std::printf("removing the tree (slow on a busy disk)\n");
  fs::remove_all(base);
  return recorded == size_t(files) && scanForced == 0 ? 0 : 1;
}
