// The contract that every Store keeps, as tests that any implementation can run. A test file
// instantiates them with a factory that makes the store under test over a local folder (the
// folder of a local-folder store, or the home folder that a local SSH server serves):
//
//   INSTANTIATE_TEST_SUITE_P(DirStore, StoreContractTest,
//                            storeContract({"DirStore", [](const std::string& dir) { ... }}));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "box/store.h"
#include "support/tempdir.h"

namespace tarnwell {

struct StoreFactory {
  std::string name;
  // Makes a store whose root is the local folder `dir`.
  std::function<std::shared_ptr<box::Store>(const std::string& dir)> make;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// Each test gets a fresh folder and a store over it; tests may look at the folder directly.
class StoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file through the local file system, below the store's folder.
  void put(const std::string& rel, const std::string& data) { dir.write(rel, data); }
  std::string local(const std::string& rel) const { return dir.path() + "/" + rel; }

  TempDir dir;
  std::shared_ptr<box::Store> store;
  Context ctx;
};

// The parameter list for INSTANTIATE_TEST_SUITE_P; calling it also links the contract's tests in.
::testing::internal::ParamGenerator<StoreFactory> storeContract(StoreFactory factory);

}  // namespace tarnwell
