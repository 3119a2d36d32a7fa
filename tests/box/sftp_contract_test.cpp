// The SFTP store keeps the contract of every Store. The store under test is a connection to a
// local sshd (as root, so that the test's own files and the store's agree on ownership) seen
// through a link in the box to the contract's folder.
#include <unistd.h>

#include "base/random.h"
#include "box/path.h"
#include "box/sftp_store.h"
#include "support/sshd.h"
#include "support/store_contract.h"

namespace tarnwell::box {
namespace {

using testing::Sshd;

testing::Sshd* rootServer(std::string* why) { return Sshd::shared(why, Sshd::Kind::Root); }

std::shared_ptr<Store> sftpOver(const std::string& dir) {
  std::string why;
  Sshd* s = rootServer(&why);
  if (s == nullptr) return nullptr;
  std::string link = "contract-" + randomHex(6);
  if (symlink(dir.c_str(), (s->home() + "/" + link).c_str()) != 0) return nullptr;
  auto c = DialSFTP(Context(), s->config());
  if (!c) return nullptr;
  return Sub(*c, link);
}

TEST(SFTPContract, ServerIsAvailable) {
  std::string why;
  if (rootServer(&why) == nullptr) {
    if (testing::mustRun()) FAIL() << why;
    GTEST_SKIP() << why;
  }
}

// Without a server the contract runs for no store; the test above says why.
INSTANTIATE_TEST_SUITE_P(SFTP, StoreContractTest, [] {
  std::string why;
  return rootServer(&why) != nullptr ? storeContract({"SFTP", sftpOver})
                                     : ::testing::ValuesIn(std::vector<StoreFactory>{});
}());

}  // namespace
}  // namespace tarnwell::box
