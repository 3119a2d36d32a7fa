// Object transfer speed: hashes a file (1 GiB by default) with the program's SHA-256 and with
// `openssl dgst -sha256` in the same run, then uploads it to and downloads it from a DirStore
// and compares that with `cp` there and back. Each figure is the best of three runs over a warm
// page cache. Goals: hashing at least 0.95 of openssl's rate; upload plus download at least 0.8
// of cp's. The peak resident size shows that memory does not grow with the file.
//
// Usage: bench_objects [MiB] [folder]
#include "syncer/objects.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "box/dirstore.h"
#include "syncer/index.h"

using namespace tarnwell;
namespace fs = std::filesystem;

extern char** environ;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double best(int runs, F&& f) {
  double out = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out = std::min(out, seconds(std::chrono::steady_clock::now() - t0));
  }
  return out;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_objects: %s\n", what.c_str());
  std::exit(1);
}

// Runs a program without a shell, its output thrown away, and waits for it.
void run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
}

std::string hashFileHere(const std::string& path) {
  box::FileReader r(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(syncer::transferChunk, '\0');
  Sha256 h;
  while (true) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) die(n.error().message());
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
  }
  return h.hexFinal();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::string base = argc > 2 ? argv[2] : (fs::temp_directory_path() / "tarnwell-bench-XXXXXX").string();
  if (argc <= 2 && mkdtemp(base.data()) == nullptr) die("mkdtemp");
  const int64_t size = mib << 20;
  const std::string src = base + "/source.bin";

  {
    box::FileWriter w(::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int64_t i = 0; i < mib; i++) {
      for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(chunk.data() + j, &x, 8);
      }
      if (!w.write(chunk)) die("write source");
    }
    if (!w.close()) die("close source");
  }

  std::string hash;
  double ours = best(3, [&] { hash = hashFileHere(src); });
  double openssl = best(3, [&] { run({"openssl", "dgst", "-sha256", src}); });

  auto store = std::make_shared<box::DirStore>(base + "/box");
  auto index = syncer::OpenIndex(base + "/index.db");
  if (!index) die(index.error().message());
  Context ctx;
  double up = best(3, [&] {
    fs::remove_all(base + "/box");
    fs::create_directories(base + "/box");
    auto r = syncer::upload(ctx, *store, "bench", src, size, "");
    if (!r) die(r.error().message());
    if (*r != hash) die("upload gave another hash");
  });
  double down = best(3, [&] {
    fs::remove_all(base + "/down");
    auto r = syncer::download(ctx, *store, **index, hash, size, base + "/down");
    if (!r) die(r.error().message());
  });
  fs::create_directories(base + "/cpbox");
  fs::create_directories(base + "/cpdown");
  double cpThere = best(3, [&] {
    fs::remove(base + "/cpbox/object");
    run({"cp", src, base + "/cpbox/object"});
  });
  double cpBack = best(3, [&] {
    fs::remove(base + "/cpdown/copy");
    run({"cp", base + "/cpbox/object", base + "/cpdown/copy"});
  });

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double mb = static_cast<double>(size) / 1e6;
  std::printf("file: %lld MiB\n", static_cast<long long>(mib));
  std::printf("hash   ours %8.0f MB/s   openssl dgst %8.0f MB/s   ratio %.2f (goal >= 0.95)\n", mb / ours,
              mb / openssl, openssl / ours);
  std::printf("upload %8.0f MB/s   download %8.0f MB/s\n", mb / up, mb / down);
  std::printf("cp     there %8.0f MB/s   back %8.0f MB/s\n", mb / cpThere, mb / cpBack);
  std::printf("there and back: ours %.3f s, cp %.3f s, ratio %.2f (goal >= 0.8)\n", up + down,
              cpThere + cpBack, (cpThere + cpBack) / (up + down));
  std::printf("peak resident size: %ld MiB\n", ru.ru_maxrss / 1024);
  if (argc <= 2) fs::remove_all(base);
  return 0;
}
