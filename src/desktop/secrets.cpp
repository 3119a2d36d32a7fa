/*
 * Provides the file-backed credential store, the choice between it and the Secret Service, and
 * helpers that turn a device id and secret kind into an account. getSecret and setSecret work over
 * any CredentialStore: the account is "<deviceId>:<kind>" under the fixed service, and an empty
 * value means removal. The file store keeps one file per service/account pair, named from the
 * escaped parts joined by ':'.
 */
#include "desktop/secrets.h"

#include <unistd.h>

#include <cerrno>

#include "desktop/datafile.h"

namespace tarnwell::desktop {

namespace {

// Keeps letters, digits, '-', '_' and ':'; everything else (also '.', '/' and '%') becomes %XX.
std::string escapeName(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Because '.' and '/' are escaped, e.g. "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == ':';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::string folder) : folder_(std::move(folder)) {}

  std::string describe() const override { return "files in " + folder_; }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    auto data = readWholeFile(fileOf(service, account));
    if (!data) {
      // A missing file means no secret stored, not an error.
      if (data.error().is(ErrorKind::NotExist)) return std::optional<std::string>();
      return fail(Error::wrap("read secret", data.error()));
    }
    return std::optional<std::string>(std::move(*data));
  }

  Result<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    // The folder is created on every set, with mode 0700, so the first write creates it.
    if (auto r = makeDirs(folder_, 0700); !r) return fail(Error::wrap("store secret", r.error()));
    if (auto r = replaceFile(fileOf(service, account), value, 0600); !r) {
      return fail(Error::wrap("store secret", r.error()));
    }
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    std::string path = fileOf(service, account);
    // ENOENT and ENOTDIR are treated as nothing to delete; other failures are reported with the
    // path.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return fail(errnoError("delete secret " + path, errno));
    }
    return {};
  }

 private:
  std::string fileOf(std::string_view service, std::string_view account) const {
    return folder_ + "/" + escapeName(service) + ":" + escapeName(account);
  }

  const std::string folder_;
};

}  // namespace

std::unique_ptr<CredentialStore> fileCredentialStore(std::string folder) {
  return std::make_unique<FileCredentialStore>(std::move(folder));
}

std::shared_ptr<CredentialStore> openCredentialStore(const std::string& dataDir, Logger& log) {
  auto keyring = secretServiceStore();
  if (keyring) {
    // The owned keyring store is converted to a shared one for the caller.
    std::shared_ptr<CredentialStore> s = std::move(*keyring);
    log.info("credential store", {{"store", s->describe()}});
    return s;
  }
  std::shared_ptr<CredentialStore> s = fileCredentialStore(dataDir + "/secrets");
  // The keyring's failure reason is logged next to the fallback choice.
  log.info("credential store", {{"store", s->describe()}, {"keyring", keyring.error()}});
  return s;
}

std::string secretAccount(std::string_view deviceId, std::string_view kind) {
  std::string a(deviceId);
  a += ':';
  a += kind;
  return a;
}

std::string getSecret(CredentialStore& store, std::string_view deviceId, std::string_view kind) {
  auto v = store.get(kSecretService, secretAccount(deviceId, kind));
  // A store failure and a missing entry both yield "", so callers cannot tell them apart.
  if (!v || !*v) return "";
  return **v;
}

Result<void> setSecret(CredentialStore& store, std::string_view deviceId, std::string_view kind,
                       std::string_view value) {
  std::string account = secretAccount(deviceId, kind);
  // An empty value deletes the entry instead of storing an empty secret.
  if (value.empty()) return store.remove(kSecretService, account);
  return store.set(kSecretService, account, value);
}

}  // namespace tarnwell::desktop
