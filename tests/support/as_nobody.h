// Taking permissions away in tests that may run as root: while an AsNobody lives, file access
// on the calling thread is checked as the unprivileged user and group 65534 ("nobody"), so a
// file or folder with mode 000 really cannot be read. When the test does not run as root it
// does nothing (the permissions already apply). The folders above the files under test must let
// others through (mode 0755; TempDir makes its folder 0700).
#pragma once

namespace tarnwell {

class AsNobody {
 public:
  AsNobody();
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool switched_ = false;
};

}  // namespace tarnwell
