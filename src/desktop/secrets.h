// The computer's two secrets (its device key and its account sign-in token) in a credential
// store, under the service "tarnwell" and the account "<deviceId>:<kind>". A secret never goes
// to the log or to the settings file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tarnwell::desktop {

inline constexpr std::string_view kSecretService = "tarnwell";
// The kinds of secret.
inline constexpr std::string_view kKeySecret = "key";      // the private SSH key in text form
inline constexpr std::string_view kTokenSecret = "token";  // the account service's sign-in token

// A store of secrets addressed by service and account name. Implementations are safe for
// concurrent use by multiple threads.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A short description of the store for the log ("secret service", "files in <folder>").
  virtual std::string describe() const = 0;
  // The stored value, nullopt when there is none, or the store's error.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Stores the value, replacing an older one.
  virtual Result<void> set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deletes the entry; an entry that does not exist is no error.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// One owner-only (0600) file per secret in `folder`, which is created with mode 0700 on the
// first write. File names are made from the service and account names with every character
// other than letters, digits, '-', '_' and ':' written as %XX, so no name can leave the folder.
std::unique_ptr<CredentialStore> fileCredentialStore(std::string folder);

// The Secret Service through libsecret, storing into the default collection. Fails (with the
// reason) when no session bus is known or no keyring with a default collection answers.
Result<std::unique_ptr<CredentialStore>> secretServiceStore();

// Chooses the store once at start: the Secret Service when a keyring answers, otherwise files
// under "secrets" in the data folder. Logs one INFO line "credential store" naming the choice.
std::shared_ptr<CredentialStore> openCredentialStore(const std::string& dataDir, Logger& log);

// "<deviceId>:<kind>".
std::string secretAccount(std::string_view deviceId, std::string_view kind);

// The stored secret, or an empty string when there is none or the store fails.
std::string getSecret(CredentialStore& store, std::string_view deviceId, std::string_view kind);

// Stores a non-empty value (replacing an older one); an empty value deletes the entry, and
// deleting an entry that does not exist is no error. Returns the store's error.
Result<void> setSecret(CredentialStore& store, std::string_view deviceId, std::string_view kind,
                       std::string_view value);

}  // namespace tarnwell::desktop
