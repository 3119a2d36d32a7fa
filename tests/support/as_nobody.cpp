#include "support/as_nobody.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwell {

namespace {
constexpr int kNobody = 65534;
}

AsNobody::AsNobody() {
  if (::geteuid() != 0) return;
  // The file-system ids are per thread; leaving 0 drops the capabilities that bypass permission
  // checks, and going back to 0 restores them.
  ::setfsgid(kNobody);
  ::setfsuid(kNobody);
  if (::setfsuid(-1) != kNobody) throw std::runtime_error("setfsuid(nobody) did not take effect");
  switched_ = true;
}

AsNobody::~AsNobody() {
  if (!switched_) return;
  ::setfsuid(0);
  ::setfsgid(0);
}

}  // namespace tarnwell
