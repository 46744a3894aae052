/*
 * Reads, stores and deletes one secret at a time through libsecret's blocking calls and turns each
 * outcome into a Result or Status. The three operations share one path: the arguments are copied
 * into strings, the item is named by the two schema attributes, and the GError gets an owner
 * before the outcome is judged. The store class holds no state of its own, so no call depends on
 * an earlier one.
 */
#include "api/credential_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace pelmar::core {
namespace {

// Items are found by these two attributes; the schema name keeps them apart from
// other programs' items with the same attribute names.
const SecretSchema kSchema = {"com.pelmar.Credential",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Lookup and deletion go by the attributes alone, so changing this label would not orphan items
// already stored.
constexpr const char* kItemLabel = "pelmar sign-in";

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct SecretDeleter {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};

// Accepts a null error, because write_secret also comes here when the call returns false without
// setting one.
CoreError store_error(const ErrorPtr& error) {
  return CoreError::other(std::string("credential store: ") +
                          (error ? error->message : "unknown failure"));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::string> read_secret(std::string_view service, std::string_view user) override {
    // A string_view need not end in a zero byte, while libsecret reads C strings, hence the
    // copies.
    const std::string service_text(service);
    const std::string user_text(user);
    GError* raw_error = nullptr;
    // The attribute names must match the schema, and the closing nullptr ends the variadic list;
    // without it the call would read past its arguments.
    std::unique_ptr<gchar, SecretDeleter> secret(
        secret_password_lookup_sync(&kSchema, nullptr, &raw_error, "service", service_text.c_str(),
                                    "user", user_text.c_str(), nullptr));
    // Takes ownership only after the call has filled raw_error; built earlier, it would hold null
    // and the error would leak.
    const ErrorPtr error(raw_error);
    if (error) return store_error(error);
    // A missing item gives null with no error set, so the error has to be tested first to tell the
    // two apart.
    if (!secret) return CoreError::other("credential store: no such item");
    return std::string(secret.get());
  }

  Status write_secret(std::string_view service, std::string_view user,
                      std::string_view secret) override {
    const std::string service_text(service);
    const std::string user_text(user);
    const std::string secret_text(secret);
    GError* raw_error = nullptr;
    const bool stored = secret_password_store_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, kItemLabel, secret_text.c_str(), nullptr, &raw_error,
        "service", service_text.c_str(), "user", user_text.c_str(), nullptr);
    const ErrorPtr error(raw_error);
    if (!stored || error) return store_error(error);
    return ok_status();
  }

  Status delete_secret(std::string_view service, std::string_view user) override {
    const std::string service_text(service);
    const std::string user_text(user);
    GError* raw_error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(&kSchema, nullptr, &raw_error, "service", service_text.c_str(),
                               "user", user_text.c_str(), nullptr);
    const ErrorPtr error(raw_error);
    if (error) return store_error(error);
    return ok_status();
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace pelmar::core
