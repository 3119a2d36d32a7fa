// A real Storage Box for tests: OpenSSH's sshd serving internal-sftp on a free loopback port,
// with its own configuration and host key in a temporary folder, and a local test account
// with a fresh random password whose home folder is the box.
//
// Starting needs root (the account is made with useradd and chpasswd). When sshd cannot be
// started, tests are skipped with the reason; when the environment variable CI is "true" they
// fail instead.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "box/sftp_store.h"

namespace tarnwell::testing {

struct Account;

class Sshd {
 public:
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The account's home folder: the box's starting folder.
  const std::string& home() const { return home_; }
  // The server's host key in authorized-keys form.
  const std::string& hostKey() const { return hostKey_; }
  // A dial configuration for the account: loopback address, port, user and password.
  box::SFTPConfig config() const;

  // Empties the home folder (keeps the folder itself).
  void resetHome() const;
  // Ends every running session of this server (as if the box dropped the connections); the
  // server keeps listening.
  void killSessions() const;
  // Number of sessions the server is running.
  int sessions() const;
  // The account's uid and gid, for files a test puts into the home folder.
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Plain: the test account with password and key authentication. Pam: the same account and
  // home folder through PAM, which also serves keyboard-interactive authentication (and opens
  // sessions more slowly); it refuses the plain password method. Root: root with key authentication only,
  // starting in a folder of its own, for tests that put files into the box as root.
  enum class Kind { Plain, Pam, Root };

  // The server of this kind shared by the tests of this process, started on first use; null
  // when it cannot be started, with the reason in `why`.
  static Sshd* shared(std::string* why, Kind kind = Kind::Plain);
  // A server of its own whose "sftp" subsystem is `subsystem` (a command line run as the
  // account; empty: internal-sftp). Null when it cannot be started, with the reason in `why`.
  static std::unique_ptr<Sshd> start(Kind kind, const std::string& subsystem, std::string* why);

 private:
  Sshd() = default;
  std::string dir_, home_, user_, password_, hostKey_, key_;
  std::shared_ptr<Account> account_;  // released after the server stopped
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// True when a test that cannot run must fail instead of being skipped (CI is "true").
bool mustRun();

// A test with one SFTP connection to the shared sshd, whose box home starts empty. Skips (fails
// on CI) when sshd cannot run.
class SshdConnTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Sshd* sshd = nullptr;
  Context ctx;
  std::shared_ptr<box::SFTP> conn;
};

}  // namespace tarnwell::testing

// Declares `var` as the shared sshd, or skips (fails on CI) the current test.
#define TW_SSHD_OR_SKIP(var)                                                      \
  std::string var##_why;                                                          \
  ::tarnwell::testing::Sshd* var = ::tarnwell::testing::Sshd::shared(&var##_why); \
  if (var == nullptr) {                                                           \
    if (::tarnwell::testing::mustRun()) FAIL() << var##_why;                      \
    GTEST_SKIP() << var##_why;                                                    \
  }
