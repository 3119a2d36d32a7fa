// The Secret Service (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "desktop/environment.h"
#include "desktop/secrets.h"

namespace tarnwell::desktop {

namespace {

const SecretSchema* credentialSchema() {
  // Every lookup, store and delete matches on both the service and account attributes, so one pair
  // always addresses the same item. The nullptr entry ends the attribute list as libsecret
  // requires.
  static const SecretSchema schema = {
      "pro.tarnwell.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Takes ownership of a GError and turns it into an Error.
Error takeError(std::string_view step, GError* err) {
  // A null error, as from a store that returned false without one, becomes "unknown error".
  std::string msg = err && err->message ? err->message : "unknown error";
  // The GError is freed here, so callers must not touch it afterwards.
  if (err) g_error_free(err);
  return Error::wrap(step, Error(msg));
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::string describe() const override { return "secret service"; }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* err = nullptr;
    // The attribute varargs end with nullptr; a missing item returns null without setting err.
    gchar* value = secret_password_lookup_sync(credentialSchema(), nullptr, &err, "service", svc.c_str(),
                                               "account", acc.c_str(), nullptr);
    if (err) return fail(takeError("read secret", err));
    if (!value) return std::optional<std::string>();
    std::string out(value);
    // secret_password_free clears the returned password before freeing it, so it is used instead
    // of g_free.
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  Result<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    std::string svc(service), acc(account), val(value);
    // The label "service:account" is the item's display name in the keyring.
    std::string label = svc + ":" + acc;
    GError* err = nullptr;
    gboolean ok =
        secret_password_store_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), val.c_str(),
                                   nullptr, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    // A false result without an error still fails, through takeError's "unknown error".
    if (err || !ok) return fail(takeError("store secret", err));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* err = nullptr;
    // Returns false without an error when there was nothing to delete.
    secret_password_clear_sync(credentialSchema(), nullptr, &err, "service", svc.c_str(), "account",
                               acc.c_str(), nullptr);
    if (err) return fail(takeError("delete secret", err));
    return {};
  }
};

// True when a session bus can be reached without starting one: its address is set, or the
// user's runtime folder holds its socket. (Without either, D-Bus would try to launch a bus.)
bool sessionBusKnown() {
  // An explicit bus address is accepted without further checks.
  if (!getEnv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = getEnv("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  struct stat st;
  // The runtime path counts only when it is a socket; e.g. a plain file named "bus" gives false.
  return ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<std::unique_ptr<CredentialStore>> secretServiceStore() {
  // Checked before any libsecret call, so no attempt is made to launch a bus.
  if (!sessionBusKnown()) return fail("secret service: no session bus");
  GError* err = nullptr;
  // Returns a reference that must be released with g_object_unref.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return fail(takeError("secret service", err));
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &err);
  // The service reference is released before the error check because nothing below needs it.
  g_object_unref(service);
  if (err) return fail(takeError("secret service", err));
  // A null collection without an error means the default alias names no collection.
  if (!collection) return fail("secret service: no default collection");
  // The collection is only probed; SecretServiceStore keeps no state and each call goes through
  // libsecret's sync functions.
  g_object_unref(collection);
  return std::unique_ptr<CredentialStore>(std::make_unique<SecretServiceStore>());
}

}  // namespace tarnwell::desktop
