#include "base/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/sha256.h"

namespace tarnwell {

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // OpenSSL could not seed itself; the kernel's source is the same one underneath.
    size_t got = 0;
    while (got < n) {
      ssize_t r = getrandom(p + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      got += static_cast<size_t>(r);
    }
  }
  return hexEncode(bytes);
}

}  // namespace tarnwell
